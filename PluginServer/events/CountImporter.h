#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

class EventDatabase;
class QDate;
class QTextStream;
class QTime;

// Reads per-minute counter rows from CSV files into the event database. A line holds
// "camera id,rule key,yyyy-MM-dd hh:mm,value" with the minute in local time; fields may be
// quoted; the first line may be a header. A value is 0 to 100,000 (one camera in one minute);
// a line is at most 64 KB. The fields are read by CountRows.
class CountImporter
{
public:
    explicit CountImporter(EventDatabase& database);

    // Called with the number of rows read so far, every interval rows of a file.
    void setProgressHandler(std::function<void(qint64 rows)> handler, qint64 interval = 100000);

    // Imports one file in one transaction. On failure nothing of the file is kept and error
    // reads "FILE:LINE: what is wrong", or "FILE: what is wrong" when the file itself fails.
    bool importFile(const QString& filePath, QString* error, qint64* rowCount = nullptr);

private:
    // The epoch second of a local minute of a series, or -1 with error set.
    qint64 minuteOf(const QDate& date, const QTime& time, const QString& seriesKey, QString* error);
    qint64 resolveIrregular(const QDate& date, const QTime& time, const QString& seriesKey, QString* error);

    EventDatabase& m_database;
    std::function<void(qint64)> m_progress;
    qint64 m_progressInterval = 100000;
    // Local hour (julian day * 24 + hour) -> epoch second of its first minute, or -1 for the
    // hours near a daylight-saving change, which are resolved minute by minute.
    QHash<qint64, qint64> m_hourStarts;
    // Per series, the last instant given to a row near a daylight-saving change in this file.
    QHash<QString, qint64> m_lastIrregular;
};

// The import-counts command: imports each file on its own into the event database of the site
// file's "eventDatabase" server, or without one (or without a site file) into that of dataDir;
// reports on out and err, and returns the exit status (0 when every file was imported).
int runImportCounts(const QString& dataDir, const QString& siteFile, const QStringList& files, QTextStream& out,
                    QTextStream& err);
