#pragma once

#include <QString>
#include <QTextStream>

// `pluginserver report ID --day|--week|--month DATE`: asks the host serving dataDir to run now the
// window subscription ID's daily, weekly or monthly schedule reports for the day, week or month
// holding DATE (yyyy-MM-dd), then prints the run. Exit status 0 when the run delivered, 1 when it
// did not or the host refused (no such subscription or schedule, a window not over), 2 when no
// host answers.
int runPastWindowCommand(const QString& dataDir, const QString& subscriptionId, const QString& schedule,
                         const QString& date, QTextStream& out, QTextStream& err);
