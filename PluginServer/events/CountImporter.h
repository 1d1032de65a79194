#pragma once

#include <QHash>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class EventDatabase;
class SiteConfig;
class QDate;
class QTime;

// Reads per-minute counter rows from CSV files into the event database. A line holds
// "camera id,rule key,yyyy-MM-dd hh:mm,value" with the minute in local time; fields may be
// quoted; the first line may be a header. A value is 0 to 100,000 (one camera in one minute);
// a line is at most 64 KB. The fields are read by CountRows.
class CountImporter
{
public:
    explicit CountImporter(EventDatabase& database);

    // Called with the number of rows and bytes read so far and the file's size, every interval
    // rows of a file.
    using ProgressHandler = std::function<void(qint64 rows, qint64 bytesRead, qint64 bytesTotal)>;
    void setProgressHandler(ProgressHandler handler, qint64 interval = 100000);

    // Checks every row against the cameras of the site's areas whose counts this database holds
    // (this station's, or every station's when the database is a server) and their rule keys
    // (<rule>_1min_in, _out, _stay): no report reads a row of any other camera or key. A file
    // with such rows is refused, naming them, unless keepUnknown; then they are named and kept.
    // Without a site every row is taken.
    void setSite(const SiteConfig& site, bool keepUnknown);

    // Imports one file in one transaction. On failure nothing of the file is kept and error
    // reads "FILE:LINE: what is wrong", or "FILE: what is wrong" when the file itself fails (one
    // line per unknown camera or rule key, then the reason).
    bool importFile(const QString& filePath, QString* error, qint64* rowCount = nullptr);
    // The cameras and rule keys of the last file that the site does not have, with their row
    // counts: "FILE: 2 rows of camera cam-99, ...". Kept rows when keepUnknown, else refused.
    QStringList unknownSeries() const { return m_unknownLines; }

private:
    // The epoch second of a local minute of a series, or -1 with error set.
    qint64 minuteOf(const QDate& date, const QTime& time, const QString& seriesKey, QString* error);
    qint64 resolveIrregular(const QDate& date, const QTime& time, const QString& seriesKey, QString* error);
    // Counts the row when the site lacks its camera or rule key; true when the row is known.
    bool checkSeries(const QString& cameraId, const QString& ruleKey);
    QStringList describeUnknown(const QString& filePath) const;

    EventDatabase& m_database;
    ProgressHandler m_progress;
    qint64 m_progressInterval = 100000;
    // Local hour (julian day * 24 + hour) -> epoch second of its first minute, or -1 for the
    // hours near a daylight-saving change, which are resolved minute by minute.
    QHash<qint64, qint64> m_hourStarts;
    // Per series, the last instant given to a row near a daylight-saving change in this file.
    QHash<QString, qint64> m_lastIrregular;

    bool m_checkSeries = false;
    bool m_keepUnknown = false;
    bool m_allStations = false;
    QString m_stationName;
    QHash<QString, QSet<QString>> m_ruleKeysOfCamera;
    // The last series checked, so that a run of rows of one series is looked up once.
    QString m_lastCamera;
    QString m_lastRuleKey;
    bool m_lastCameraKnown = false;
    bool m_lastKnown = false;
    QMap<QString, qint64> m_unknownCameras;
    QMap<QPair<QString, QString>, qint64> m_unknownRuleKeys; // (camera, rule key)
    QStringList m_unknownLines;
};
