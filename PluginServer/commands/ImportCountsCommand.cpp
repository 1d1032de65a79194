/*
 * Imports CSV count files into one event database, opened once for the site (or the folder) and
 * shared by a single CountImporter across all files. Each file gets its own terminal progress
 * line, its own result line, and failing one does not stop the rest.
 */
#include "ImportCountsCommand.h"

#include "CommandSite.h"
#include "CountImporter.h"
#include "EventDatabase.h"
#include "TerminalProgress.h"

int runImportCounts(const QString& dataDir, const QString& siteFile, const QStringList& files, QTextStream& out,
                    QTextStream& err, bool keepUnknown, int progressFd)
{
    if (files.isEmpty()) {
        err << "pluginserver: import-counts needs at least one CSV file" << Qt::endl;
        // Exit status 2 for a usage error, before any site or database is touched.
        return 2;
    }
    SiteConfig site;
    if (!loadCommandSite(siteFile, &site, err))
        return 1;
    QString error;
    EventDatabase database;
    if (!database.openFor(site, dataDir, &error)) {
        err << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    CountImporter importer(database);
    importer.setSite(site, keepUnknown);
    bool allImported = true;
    for (const QString& file : files) {
        // A new progress line for each file, so each bar starts empty and carries its file's
        // label.
        TerminalProgress progress(err, progressFd);
        progress.setLabel(file);
        // The handler is only hooked up when the progress line shows, so the importer does no
        // reporting work otherwise.
        if (progress.isShown())
            importer.setProgressHandler(
                [&progress](qint64 rows, qint64 bytesRead, qint64 bytesTotal) {
                    progress.update(bytesRead, bytesTotal, rows);
                },
                5000);
        qint64 rows = 0;
        const bool imported = importer.importFile(file, &error, &rows);
        // On success the bar is forced to full (1 of 1) with the final row count, whatever the
        // last periodic update said.
        if (imported)
            progress.update(1, 1, rows);
        progress.finish();
        if (imported) {
            for (const QString& line : importer.unknownSeries())
                err << line << " (kept)" << Qt::endl;
            out << file << ": " << rows << " rows imported" << Qt::endl;
        } else {
            err << error << Qt::endl;
            // A failed file marks the whole command as failed (exit 1) but the loop goes on to the
            // next file.
            allImported = false;
        }
    }
    return allImported ? 0 : 1;
}
