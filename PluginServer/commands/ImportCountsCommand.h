#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

// `pluginserver import-counts`: imports each file on its own into the event database of the site
// file's "eventDatabase" server, or without one (or without a site file) into that of dataDir;
// rows of cameras and rule keys the site (the demo site without a site file) does not have are
// refused unless keepUnknown. Reports on out and err, and returns the exit status (0 when every
// file was imported). progressFd: the descriptor err writes to, where each file's progress shows
// when it is a terminal; -1 shows none.
int runImportCounts(const QString& dataDir, const QString& siteFile, const QStringList& files, QTextStream& out,
                    QTextStream& err, bool keepUnknown = false, int progressFd = -1);
