#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

// `pluginserver runs`: the run ledger of a data folder as a table, newest first, or one run whole
// (`runs show ID`). Reads DIR/runs.sqlite itself, so it works whether or not a host is running.
// Exit status 0, 1 when the ledger cannot be read or the run is unknown.
int runRunsCommand(const QString& dataDir, const QStringList& arguments, const QString& subscriptionId,
                   bool failedOnly, QTextStream& out, QTextStream& err);
