#pragma once

#include <QString>
#include <QTextStream>

// `pluginserver request NAME [JSON | @FILE]`: sends one request to the host serving dataDir and
// prints its reply. Exit status 0 when the last reply's code is "0", 1 otherwise, 2 when the
// host cannot be reached.
int runRequestCommand(const QString& dataDir, const QString& name, const QString& params, QTextStream& out,
                      QTextStream& err);
