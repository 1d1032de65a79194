#include "ImportCountsCommand.h"

#include "CountImporter.h"
#include "EventDatabase.h"
#include "SiteConfig.h"

int runImportCounts(const QString& dataDir, const QString& siteFile, const QStringList& files, QTextStream& out,
                    QTextStream& err, bool keepUnknown)
{
    if (files.isEmpty()) {
        err << "pluginserver: import-counts needs at least one CSV file" << Qt::endl;
        return 2;
    }
    SiteConfig site = SiteConfig::demo();
    QString error;
    if (!siteFile.isEmpty() && !SiteConfig::load(siteFile, &site, &error)) {
        err << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    EventDatabase database;
    if (!database.openFor(site, dataDir, &error)) {
        err << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    CountImporter importer(database);
    importer.setSite(site, keepUnknown);
    bool allImported = true;
    for (const QString& file : files) {
        importer.setProgressHandler(
            [&err, &file](qint64 rows) { err << file << ": " << rows << " rows read" << Qt::endl; }, 500000);
        qint64 rows = 0;
        if (importer.importFile(file, &error, &rows)) {
            for (const QString& line : importer.unknownSeries())
                err << line << " (kept)" << Qt::endl;
            out << file << ": " << rows << " rows imported" << Qt::endl;
        } else {
            err << error << Qt::endl;
            allImported = false;
        }
    }
    return allImported ? 0 : 1;
}
