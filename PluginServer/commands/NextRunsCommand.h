#pragma once

#include <QString>
#include <QTextStream>

// `pluginserver next-runs ID [--count N]`: asks the host serving dataDir when each schedule of a
// subscription runs next and prints a table (schedule, due time, data window). count 0 leaves the
// number to the host. Exit status 0 on an answer, 1 when the host refuses (no such subscription, a
// bad count), 2 when no host answers.
int runNextRunsCommand(const QString& dataDir, const QString& subscriptionId, int count, QTextStream& out,
                       QTextStream& err);
