#pragma once

#include <QString>
#include <QTextStream>

// `pluginserver console`: asks the host serving dataDir for a one-time sign-in code and prints
// the console's address with it. Exit status 0, 1 when the host refuses, 2 when no host answers.
int runConsoleCommand(const QString& dataDir, QTextStream& out, QTextStream& err);

// The console's sign-in address for a code: the code rides in the fragment, which browsers never
// send to a server, so it shows up in no request line or log.
QString consoleSignInAddress(const QString& baseUrl, const QByteArray& code);
