#pragma once

#include "IEventDatabaseControl.h"
#include "SqliteFile.h"

#include <QString>
#include <QVector>

#include <memory>

class QSqlQuery;

// The host's event database: the per-minute counter rows of the site's cameras in SQLite,
// aggregated into time buckets for the plug-ins. A row's minute is the epoch second (UTC) at
// which that minute starts, so local days with a daylight-saving change keep every minute once.
// Opening, closing and writing belong to the thread that opened it; QuerySumList may be called
// from any thread, each on a connection of its own, and sees only committed rows there.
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

    EventDatabase();
    ~EventDatabase() override;
    Q_DISABLE_COPY(EventDatabase)

    static QString filePathIn(const QString& dataDir);

    // Opens the database file, creating it and its table on first use.
    bool open(const QString& filePath, QString* error);
    void close();
    bool isOpen() const;
    QString filePath() const { return m_file.filePath(); }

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
    bool writeChunk(QSqlQuery& query, const CounterRow* rows, int count, QString* error);

    SqliteFile m_file;
    std::unique_ptr<QSqlQuery> m_insertChunk;
    bool m_writing = false;
};
