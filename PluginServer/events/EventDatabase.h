#pragma once

#include "EventConnections.h"
#include "IEventDatabaseControl.h"

#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

#include <atomic>
#include <vector>

class QSqlDatabase;
class QSqlQuery;
class SiteConfig;
struct SiteEventDatabaseSettings;

// The host's event database: the per-minute counter rows of the site's cameras, in a SQLite file
// (the default) or on a PostgreSQL server, aggregated into time buckets for the plug-ins. A row's
// minute is the epoch second (UTC) at which that minute starts, so local days with a
// daylight-saving change keep every minute once.
//
// Beside its value every row holds the running totals of its camera and rule key up to and with
// it (sum of values, number of rows, and where the unbroken run of minutes it belongs to began).
// A bucket's sum is then the difference of two running totals, read with one index lookup per
// bucket boundary, so a report costs what it shows whatever minutes its buckets cover. The totals
// at the half hours of a series (a slice row, from its first minute to its last, at most a day
// after a row) are kept apart as well, so that half-hourly and hourly buckets starting on the half
// hour, the common reports, read their boundaries as consecutive rows instead of looking each one
// up. Writes keep both, at a cost that follows the rows written and never the time between them:
// rows after a series' last one extend them as they go in; a late or replaced row makes the
// series recomputed from that minute on when the write commits.
//
// Writing belongs to the thread that began it; QuerySumList may be called from any thread, each
// on a connection of its own, and sees only committed rows there.
class EventDatabase : public IEventDatabaseControl
{
public:
    struct CounterRow
    {
        QString cameraId;
        QString ruleKey; // Door_1min_in, Door_1min_out, Door_1min_stay, ...
        qint64 minute = 0; // epoch seconds of the minute's start, a multiple of 60
        qint64 value = 0;
    };

    // The one category of counters this database keeps.
    static constexpr char Category[] = "VCA";
    // Of the tables this host makes; 1 had the minute rows without running totals, 2 a slice row
    // at every half hour of a series, which a host of 2 still expects.
    static constexpr int SchemaVersion = 3;

    EventDatabase();
    ~EventDatabase() override;
    Q_DISABLE_COPY(EventDatabase)

    static QString filePathIn(const QString& dataDir);

    // The SQLite file, created with its tables on first use and upgraded from an older schema.
    bool open(const QString& filePath, QString* error);
    // The PostgreSQL server of settings. False only for what trying again cannot mend (no driver);
    // a server that cannot be reached now is logged, and tried again as queries come.
    bool openServer(const SiteEventDatabaseSettings& settings, const QString& password, QString* error);
    // The site's choice: its "eventDatabase" server, else the SQLite file of dataDir.
    bool openFor(const SiteConfig& site, const QString& dataDir, QString* error);
    void close();
    // Open and ready for queries, which may still fail while a server cannot be reached.
    bool isOpen() const;
    // The SQLite file; empty on a server.
    QString filePath() const;
    // The file or the server's URL, for messages.
    QString description() const;
    bool isServer() const;

    // Buckets are intervalMinutes of elapsed time from start, so a 25-hour local day has 25
    // hourly buckets; their times keep start's time zone. A row counts when its minute starts
    // in [start, end). Occupancy (mode 1): per minute the sum over the filter's cameras and
    // keys, then the mean over the bucket's minutes that have rows, rounded half away from
    // zero. reserved and flag change nothing here.
    bool QuerySumList(const QString& category, const RuleFilter& filter, int mode, const QDateTime& start,
                      const QDateTime& end, int intervalMinutes, int reserved, SumListResult& result,
                      bool flag) override;

    // Rows are written inside one transaction; a row for a minute that is already stored
    // replaces the stored value.
    bool beginWrite(QString* error);
    bool writeRows(const QVector<CounterRow>& rows, QString* error);
    bool commitWrite(QString* error);
    void rollbackWrite();
    bool isWriting() const { return m_writing; }

private:
    struct PairState
    {
        qint64 lastMinute = 0;
        qint64 runValue = 0;
        qint64 runCount = 0;
        qint64 runStart = 0;
        qint64 dirtyFrom = 0; // the earliest minute whose totals must be recomputed, when dirty
        bool hasRows = false;
        bool dirty = false;
    };
    struct PendingRow
    {
        QString cameraId;
        QString ruleKey;
        qint64 minute;
        qint64 value;
        qint64 runValue;
        qint64 runCount;
        qint64 runStart;
    };
    struct PendingSlice
    {
        QString cameraId;
        QString ruleKey;
        qint64 slice; // the half hour, in epoch seconds
        qint64 minute; // the series' last row before it, and that row's totals
        qint64 runValue;
        qint64 runCount;
        qint64 runStart;
    };
    struct Boundary
    {
        qint64 minute = 0; // of the last row before the boundary
        qint64 runValue = 0;
        qint64 runCount = 0;
        qint64 runStart = 0;
        bool found = false;
    };

    void openWith(const EventConnections::Target& target);
    bool setUpConnection(QSqlDatabase& db, QString* error);
    bool ensureSchema(QSqlDatabase& db, QString* error);
    // From the slice rows when every boundary is a half hour and the buckets are at most an hour
    // wide: the totals of all series per half hour, in the first series' slots (for levels also the
    // latest last row and run start); false in answered, without error, when some series has no
    // slice row at some boundary, or for levels when a run begins inside a bucket.
    bool readSliceSums(int mode, const QString& pairsParameter, const std::vector<qint64>& bounds, int pairCount,
                       std::vector<Boundary>* boundaries, bool* answered, QString* error);
    // Each series' slice rows, and its last row before the range's end for the boundaries past it.
    bool readSliceBoundaries(const QString& pairsParameter, const std::vector<qint64>& bounds, int pairCount,
                             std::vector<Boundary>* boundaries, QString* error);
    bool readBoundaries(int mode, const QString& pairsParameter, const QString& boundsParameter, int pairCount,
                        int boundCount, std::vector<Boundary>* boundaries, QString* error);
    bool countDistinctMinutes(const QString& pairsParameter, qint64 from, qint64 to, qint64* count, QString* error);
    bool lastRowBefore(const QPair<QString, QString>& series, qint64 minute, PairState* state, QString* error);
    PairState* seriesState(const QString& cameraId, const QString& ruleKey, QString* error);
    template <typename Row, typename Bind>
    bool insertRows(std::vector<Row>* rows, int chunkStatement, QString (*statementFor)(int), Bind bind,
                    QString* error);
    bool flushPending(QString* error);
    bool recompute(const QPair<QString, QString>& series, qint64 from, QString* error);
    bool flushSlices(QString* error);
    bool execOwn(const QString& sql, QString* error);

    EventConnections m_connections;
    std::atomic<bool> m_schemaReady { false };
    int m_queryTimeoutMs = 0;
    // The write under way: the series it touched and the rows not yet sent.
    bool m_writing = false;
    QHash<QPair<QString, QString>, PairState> m_series;
    std::vector<PendingRow> m_pending;
    std::vector<PendingSlice> m_pendingSlices;
};
