#pragma once

#include <QString>
#include <QTextStream>

// `pluginserver backup`: writes one archive of the data folder dataDir into archivePath, readable
// by its owner only (it holds the client API's token), while a host may be serving the folder:
// SQLite databases through SQLite's online backup, every other file as it stands, the logs and
// the public folder left out. An event database on a server (siteFile's "eventDatabase") is left
// to its own tools, which the output names. progressFd: the descriptor err writes to, where the
// progress shows when it is a terminal; -1 shows none. Returns the exit status.
int runBackup(const QString& dataDir, const QString& archivePath, const QString& siteFile, QTextStream& out,
              QTextStream& err, int progressFd = -1);

// `pluginserver restore`: checks the whole archive first, then makes dataDir from it. Refuses a
// damaged archive and a data folder that exists and is not empty, before writing anything.
int runRestore(const QString& archivePath, const QString& dataDir, QTextStream& out, QTextStream& err,
               int progressFd = -1);
