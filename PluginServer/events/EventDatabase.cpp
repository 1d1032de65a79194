#include "EventDatabase.h"

#include "HostLog.h"

#include <QMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace {

constexpr int kSchemaVersion = 1;
// Rows per INSERT statement: four parameters each, well under SQLite's parameter limit.
constexpr int kRowsPerInsert = 128;
// A bucket list longer than this is a caller's mistake (a year of 1-minute buckets fits).
constexpr qint64 kMaxBuckets = 1000000;

qint64 floorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

qint64 ceilDiv(qint64 a, qint64 b)
{
    return -floorDiv(-a, b);
}

// sum / count rounded half away from zero, without going through a double.
qint64 roundedMean(qint64 sum, qint64 count)
{
    const qint64 quotient = sum / count;
    const qint64 remainder = sum % count;
    if (2 * (remainder < 0 ? -remainder : remainder) >= count)
        return quotient + (sum < 0 ? -1 : 1);
    return quotient;
}

QString insertStatement(int rowCount)
{
    QString sql = QStringLiteral("INSERT OR REPLACE INTO counter_minute (camera_id, rule_key, minute, value) VALUES ");
    for (int i = 0; i < rowCount; ++i)
        sql += i == 0 ? QLatin1String("(?, ?, ?, ?)") : QLatin1String(", (?, ?, ?, ?)");
    return sql;
}

QString placeholders(int count)
{
    QString list = QStringLiteral("?");
    for (int i = 1; i < count; ++i)
        list += QLatin1String(", ?");
    return list;
}

QByteArray text(const QString& s)
{
    return s.toLocal8Bit();
}

QList<QDateTime> bucketStarts(const QDateTime& start, qint64 startMs, qint64 intervalMs, int count)
{
    // The three series of a report day share their range; every local date-time made costs a
    // time-zone conversion, which dominates a small query. One cache per thread: queries run on
    // several at once.
    struct Cache
    {
        QList<QDateTime> starts;
        qint64 interval = 0;
    };
    thread_local Cache cache;
    if (cache.starts.size() == count && cache.interval == intervalMs && !cache.starts.isEmpty()
        && cache.starts.first() == start && cache.starts.first().timeSpec() == start.timeSpec()
        && cache.starts.first().offsetFromUtc() == start.offsetFromUtc())
        return cache.starts;
    QList<QDateTime> starts;
    starts.reserve(count);
    for (int k = 0; k < count; ++k) {
        // Elapsed-time arithmetic: on a daylight-saving day every bucket is still interval long.
        QDateTime bucketStart = start;
        bucketStart.setMSecsSinceEpoch(startMs + k * intervalMs);
        starts.append(bucketStart);
    }
    cache.starts = starts;
    cache.interval = intervalMs;
    return starts;
}

} // namespace

EventDatabase::EventDatabase()
    : m_file(QStringLiteral("EventDatabase"))
{
}

EventDatabase::~EventDatabase()
{
    close();
}

QString EventDatabase::filePathIn(const QString& dataDir)
{
    return dataDir + QStringLiteral("/events.sqlite");
}

bool EventDatabase::open(const QString& filePath, QString* error)
{
    close();
    // The host and an import-counts run may write at the same time; the second one waits.
    return m_file.open(filePath, 30000, kSchemaVersion,
                       { QStringLiteral("CREATE TABLE IF NOT EXISTS counter_minute ("
                                        " camera_id TEXT NOT NULL,"
                                        " rule_key TEXT NOT NULL,"
                                        " minute INTEGER NOT NULL,"
                                        " value INTEGER NOT NULL,"
                                        " PRIMARY KEY (camera_id, rule_key, minute)"
                                        ") WITHOUT ROWID") },
                       error);
}

void EventDatabase::close()
{
    if (m_writing)
        rollbackWrite();
    m_insertChunk.reset();
    m_file.close();
}

bool EventDatabase::isOpen() const
{
    return m_file.isOpen();
}

bool EventDatabase::QuerySumList(const QString& category, const RuleFilter& filter, int mode, const QDateTime& start,
                                 const QDateTime& end, int intervalMinutes, int /*reserved*/, SumListResult& result,
                                 bool /*flag*/)
{
    static const char func[] = "EventDatabase::QuerySumList";
    result = SumListResult();
    if (!isOpen()) {
        HOST_LOG(LogError, "%s, the event database is not open", func);
        return false;
    }
    if (category != QLatin1String(Category)) {
        HOST_LOG(LogError, "%s, unknown category %s", func, text(category).constData());
        return false;
    }
    if (mode != SumMode && mode != OccupancyMode) {
        HOST_LOG(LogError, "%s, unknown mode %d", func, mode);
        return false;
    }
    if (intervalMinutes <= 0 || !start.isValid() || !end.isValid()) {
        HOST_LOG(LogError, "%s, invalid range %s to %s at %d minutes", func,
                 text(start.toString(Qt::ISODateWithMs)).constData(), text(end.toString(Qt::ISODateWithMs)).constData(),
                 intervalMinutes);
        return false;
    }
    const qint64 startMs = start.toMSecsSinceEpoch();
    const qint64 endMs = end.toMSecsSinceEpoch();
    const qint64 intervalMs = qint64(intervalMinutes) * 60000;
    const qint64 bucketCount = endMs > startMs ? ceilDiv(endMs - startMs, intervalMs) : 0;
    if (bucketCount > kMaxBuckets) {
        HOST_LOG(LogError, "%s, %lld buckets asked for, at most %lld", func, bucketCount, kMaxBuckets);
        return false;
    }

    QVector<qint64> values(int(bucketCount), 0);
    // Cameras with the same rule keys become one "camera_id IN (...) AND rule_key IN (...)"
    // range search; an OR over camera/rule pairs is twice as slow in SQLite.
    QMap<QString, QSet<QString>> keysByCamera;
    for (const auto& pair : filter) {
        if (!pair.second.isEmpty())
            keysByCamera[pair.first].unite(pair.second);
    }
    QMap<QStringList, QStringList> camerasByKeys;
    for (auto it = keysByCamera.cbegin(); it != keysByCamera.cend(); ++it) {
        QStringList keys = it.value().values();
        keys.sort();
        camerasByKeys[keys].append(it.key());
    }
    if (bucketCount > 0 && !camerasByKeys.isEmpty()) {
        // Placeholders only: camera ids and rule keys come from clients and other stations.
        // Each (camera, rule key) lies in one group only, so UNION ALL counts every row once.
        QStringList searches;
        QVariantList searchValues;
        for (auto it = camerasByKeys.cbegin(); it != camerasByKeys.cend(); ++it) {
            searches << QStringLiteral("SELECT minute, value FROM counter_minute WHERE camera_id IN (%1)"
                                       " AND rule_key IN (%2) AND minute >= ? AND minute < ?")
                            .arg(placeholders(it.value().size()), placeholders(it.key().size()));
            for (const QString& camera : it.value())
                searchValues << camera;
            for (const QString& key : it.key())
                searchValues << key;
            // A minute belongs to [start, end) when its first millisecond does.
            searchValues << ceilDiv(startMs, 1000) << ceilDiv(endMs, 1000);
        }
        const QString sql = QStringLiteral("SELECT (minute * 1000 - ?) / ? AS bucket, SUM(value)%1 FROM (%2)"
                                           " GROUP BY bucket")
                                .arg(mode == OccupancyMode ? QStringLiteral(", COUNT(DISTINCT minute)") : QString(),
                                     searches.join(QLatin1String(" UNION ALL ")));
        QString error;
        const QSqlDatabase db = m_file.database(&error);
        if (!db.isValid()) {
            HOST_LOG(LogError, "%s, %s", func, text(error).constData());
            return false;
        }
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.prepare(sql)) {
            HOST_LOG(LogError, "%s, cannot prepare the query: %s", func, text(query.lastError().text()).constData());
            return false;
        }
        int index = 0;
        query.bindValue(index++, startMs);
        query.bindValue(index++, intervalMs);
        for (const QVariant& value : qAsConst(searchValues))
            query.bindValue(index++, value);
        if (!query.exec()) {
            HOST_LOG(LogError, "%s, query failed: %s", func, text(query.lastError().text()).constData());
            return false;
        }
        while (query.next()) {
            const qint64 bucket = query.value(0).toLongLong();
            if (bucket < 0 || bucket >= bucketCount)
                continue;
            const qint64 sum = query.value(1).toLongLong();
            // Occupancy is a level, not a flow: the per-minute totals of the bucket are averaged
            // over the minutes that have rows.
            values[int(bucket)] = mode == OccupancyMode ? roundedMean(sum, query.value(2).toLongLong()) : sum;
        }
    }

    result.sumList.reserve(int(bucketCount));
    result.dtList = bucketStarts(start, startMs, intervalMs, int(bucketCount));
    for (int k = 0; k < values.size(); ++k) {
        const qint64 value = values[k];
        const QDateTime& bucketStart = result.dtList.at(k);
        result.sumList.append(value);
        result.sumOfAll += value;
        if (value > result.peakVal) {
            result.peakVal = value;
            result.peakDtList.clear();
        }
        if (value == result.peakVal)
            result.peakDtList.append(bucketStart);
        if (value < result.troughVal) {
            result.troughVal = value;
            result.troughDtList.clear();
        }
        if (value == result.troughVal)
            result.troughDtList.append(bucketStart);
    }
    return true;
}

bool EventDatabase::beginWrite(QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("the event database is not open");
        return false;
    }
    if (m_writing) {
        *error = QStringLiteral("a write is already under way on %1").arg(filePath());
        return false;
    }
    // IMMEDIATE takes the write lock now, so a busy database makes us wait here and not fail
    // half-way through.
    QString message;
    if (!m_file.exec(QStringLiteral("BEGIN IMMEDIATE"), &message)) {
        *error = QStringLiteral("cannot start writing to %1: %2").arg(filePath(), message);
        return false;
    }
    m_writing = true;
    return true;
}

bool EventDatabase::writeChunk(QSqlQuery& query, const CounterRow* rows, int count, QString* error)
{
    int index = 0;
    for (int i = 0; i < count; ++i) {
        const CounterRow& row = rows[i];
        if (row.minute % 60 != 0) {
            *error = QStringLiteral("%1 is not the start of a minute").arg(row.minute);
            return false;
        }
        query.bindValue(index++, row.cameraId);
        query.bindValue(index++, row.ruleKey);
        query.bindValue(index++, row.minute);
        query.bindValue(index++, row.value);
    }
    if (!query.exec()) {
        *error = QStringLiteral("cannot write to %1: %2").arg(filePath(), query.lastError().text());
        return false;
    }
    return true;
}

bool EventDatabase::writeRows(const QVector<CounterRow>& rows, QString* error)
{
    if (!m_writing) {
        *error = QStringLiteral("rows written outside beginWrite/commitWrite");
        return false;
    }
    if (!m_insertChunk) {
        m_insertChunk = std::make_unique<QSqlQuery>(m_file.database());
        if (!m_insertChunk->prepare(insertStatement(kRowsPerInsert))) {
            *error = QStringLiteral("cannot prepare writing to %1: %2")
                         .arg(filePath(), m_insertChunk->lastError().text());
            m_insertChunk.reset();
            return false;
        }
    }
    int done = 0;
    for (; rows.size() - done >= kRowsPerInsert; done += kRowsPerInsert) {
        if (!writeChunk(*m_insertChunk, rows.constData() + done, kRowsPerInsert, error))
            return false;
    }
    if (done < rows.size()) {
        const int rest = rows.size() - done;
        QSqlQuery query(m_file.database());
        if (!query.prepare(insertStatement(rest))) {
            *error = QStringLiteral("cannot prepare writing to %1: %2").arg(filePath(), query.lastError().text());
            return false;
        }
        if (!writeChunk(query, rows.constData() + done, rest, error))
            return false;
    }
    return true;
}

bool EventDatabase::commitWrite(QString* error)
{
    if (!m_writing) {
        *error = QStringLiteral("commit without beginWrite");
        return false;
    }
    QString message;
    if (!m_file.exec(QStringLiteral("COMMIT"), &message)) {
        *error = QStringLiteral("cannot commit to %1: %2").arg(filePath(), message);
        rollbackWrite();
        return false;
    }
    m_writing = false;
    return true;
}

void EventDatabase::rollbackWrite()
{
    if (!m_writing)
        return;
    m_writing = false;
    QString message;
    if (!m_file.exec(QStringLiteral("ROLLBACK"), &message))
        HOST_LOG(LogError, "%s, cannot roll back on %s: %s", "EventDatabase::rollbackWrite",
                 text(filePath()).constData(),
                 text(message).constData());
}
