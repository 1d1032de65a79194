#pragma once

#include <QString>
#include <QTextStream>

// `pluginserver resend ID`: asks the host serving dataDir to send run ID's failed deliveries again
// from its kept files, then prints the run the host answers with. Exit status 0 when every target
// tried took it, 1 when one did not or the host refused (no such run, nothing failed, files gone),
// 2 when no host answers.
int runResendCommand(const QString& dataDir, const QString& runId, QTextStream& out, QTextStream& err);
