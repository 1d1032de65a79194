#pragma once

#include <QString>
#include <QTextStream>

// `pluginserver check`: tries once, each within a time limit, every outside part the host of
// dataDir would use with siteFile (empty: the demo site): the site file, the data folder, the
// export folder of each stored subscription, the SMTP server, the event database, the other
// stations, the chart program and the heatmap page of installRoot. Prints one line per check on
// out, with what to do when it failed; never a secret. Returns 0 when every check passed, else 1.
int runCheck(const QString& dataDir, const QString& siteFile, const QString& installRoot, QTextStream& out);
