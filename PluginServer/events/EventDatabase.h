#pragma once

#include "EventConnections.h"
#include "EventReports.h"
#include "EventWriter.h"
#include "IEventDatabaseControl.h"

#include <QString>
#include <QVector>

#include <atomic>

class QSqlDatabase;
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
//
// This front opens the database and hands on the rest: the SQL of both dialects is in
// EventStatements, the tables and their upgrades in EventSchema, the report reads in EventReports,
// the bucket arithmetic in EventBuckets and the writes in EventWriter.
class EventDatabase : public IEventDatabaseControl
{
public:
    using CounterRow = EventWriter::CounterRow;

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
    // Connects once to the database openFor would open, making and changing nothing, and reads
    // the version of its tables (0: none yet; -1: the SQLite file is not made yet).
    static bool probe(const SiteConfig& site, const QString& dataDir, int* schemaVersion, QString* error);
    void close();
    // Open and ready for queries, which may still fail while a server cannot be reached.
    bool isOpen() const;
    // The SQLite file; empty on a server.
    QString filePath() const;
    // The file or the server's URL, for messages.
    QString description() const;
    bool isServer() const;
    // Open, and not waiting out a server that could not be reached; else false with the reason.
    bool isAvailable(QString* reason) const;

    // The counting reads of reports so far: how many, how many failed, and their time in all.
    struct ReadTally
    {
        quint64 reads = 0;
        quint64 failures = 0;
        double seconds = 0;
    };
    ReadTally readTally() const;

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
    bool isWriting() const { return m_writer.isWriting(); }

private:
    static EventConnections::Target serverTarget(const SiteEventDatabaseSettings& settings, const QString& password);
    void openWith(const EventConnections::Target& target);
    bool setUpConnection(QSqlDatabase& db, QString* error);

    EventConnections m_connections;
    std::atomic<bool> m_schemaReady { false };
    int m_queryTimeoutMs = 0;
    std::atomic<quint64> m_reads { 0 };
    std::atomic<quint64> m_readFailures { 0 };
    std::atomic<quint64> m_readMicroseconds { 0 };
    EventReports m_reports;
    EventWriter m_writer;
};
