#include "EventDatabase.h"

#include "HostLog.h"
#include "SiteConfig.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <tuple>

namespace {

using Kind = EventConnections::Kind;

// Rows per INSERT statement: seven parameters each, well under either database's parameter limit.
constexpr int kRowsPerInsert = 128;
// A bucket list longer than this is a caller's mistake (a year of 1-minute buckets fits).
constexpr qint64 kMaxBuckets = 1000000;
constexpr qint64 kAfterEveryMinute = std::numeric_limits<qint64>::max();
// Hosts sharing one server database make and upgrade its tables one at a time.
constexpr qint64 kSchemaLockKey = 731170017;
// Not a minute's start, so "the run goes on from the row before" never matches it.
constexpr qint64 kNoMinute = 1;

// Slice rows hold a series' totals at the half hours after its rows.
constexpr qint64 kSliceSeconds = 1800;
// How far after a row its slice rows reach (when no row comes sooner). A night without rows keeps
// a slice row at every half hour, so reports of whole days read them in one run; a gap of years
// costs no more slice rows than one of a day.
constexpr qint64 kSliceReachSeconds = 86400;

enum Statement {
    InsertChunk,
    LastRowBefore,
    Recompute,
    SumBoundaries,
    RowBoundaries,
    DistinctMinutes,
    SeriesLock,
    SliceChunk,
    SliceDeleteAfter,
    SliceBuild,
    SliceRange,
    SliceSumRange,
    SliceLevelRange,
    StatementCount
};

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

QByteArray text(const QString& s)
{
    return s.toLocal8Bit();
}

QString insertStatement(int rowCount)
{
    QString sql = QStringLiteral("INSERT INTO counter_minute"
                                 " (camera_id, rule_key, minute, value, run_value, run_count, run_start) VALUES ");
    for (int i = 0; i < rowCount; ++i)
        sql += i == 0 ? QLatin1String("(?, ?, ?, ?, ?, ?, ?)") : QLatin1String(", (?, ?, ?, ?, ?, ?, ?)");
    return sql + QLatin1String(" ON CONFLICT (camera_id, rule_key, minute) DO UPDATE SET value = excluded.value,"
                               " run_value = excluded.run_value, run_count = excluded.run_count,"
                               " run_start = excluded.run_start");
}

QString sliceInsertStatement(int rowCount)
{
    QString sql = QStringLiteral("INSERT INTO counter_slice"
                                 " (camera_id, rule_key, slice, minute, run_value, run_count, run_start) VALUES ");
    for (int i = 0; i < rowCount; ++i)
        sql += i == 0 ? QLatin1String("(?, ?, ?, ?, ?, ?, ?)") : QLatin1String(", (?, ?, ?, ?, ?, ?, ?)");
    return sql + QLatin1String(" ON CONFLICT (camera_id, rule_key, slice) DO UPDATE SET minute = excluded.minute,"
                               " run_value = excluded.run_value, run_count = excluded.run_count,"
                               " run_start = excluded.run_start");
}

// The slice rows of a series: for each half hour S with first minute < S <= last minute that
// lies at most a day after the last row before S, that row with its totals.
QString sliceTableStatement(Kind kind)
{
    if (kind == Kind::Postgres)
        return QStringLiteral("CREATE TABLE counter_slice ("
                              " camera_id TEXT COLLATE \"C\" NOT NULL, rule_key TEXT COLLATE \"C\" NOT NULL,"
                              " slice BIGINT NOT NULL, minute BIGINT NOT NULL, run_value BIGINT NOT NULL,"
                              " run_count BIGINT NOT NULL, run_start BIGINT NOT NULL,"
                              " PRIMARY KEY (camera_id, rule_key, slice))");
    return QStringLiteral("CREATE TABLE counter_slice ("
                          " camera_id TEXT NOT NULL, rule_key TEXT NOT NULL, slice INTEGER NOT NULL,"
                          " minute INTEGER NOT NULL, run_value INTEGER NOT NULL, run_count INTEGER NOT NULL,"
                          " run_start INTEGER NOT NULL, PRIMARY KEY (camera_id, rule_key, slice)) WITHOUT ROWID");
}

QString tableStatement(Kind kind)
{
    // run_value and run_count: the sum of the series' values and its number of rows up to and with
    // this minute; run_start: the first minute of the unbroken run of minutes this row ends.
    if (kind == Kind::Postgres)
        return QStringLiteral("CREATE TABLE counter_minute ("
                              " camera_id TEXT COLLATE \"C\" NOT NULL, rule_key TEXT COLLATE \"C\" NOT NULL,"
                              " minute BIGINT NOT NULL, value BIGINT NOT NULL,"
                              " run_value BIGINT NOT NULL DEFAULT 0, run_count BIGINT NOT NULL DEFAULT 0,"
                              " run_start BIGINT NOT NULL DEFAULT 0,"
                              " PRIMARY KEY (camera_id, rule_key, minute))");
    return QStringLiteral("CREATE TABLE counter_minute ("
                          " camera_id TEXT NOT NULL, rule_key TEXT NOT NULL, minute INTEGER NOT NULL,"
                          " value INTEGER NOT NULL, run_value INTEGER NOT NULL DEFAULT 0,"
                          " run_count INTEGER NOT NULL DEFAULT 0, run_start INTEGER NOT NULL DEFAULT 0,"
                          " PRIMARY KEY (camera_id, rule_key, minute)) WITHOUT ROWID");
}

// The running totals of every series from its minute rows: islands of consecutive minutes share
// minute - 60 * row number.
QString rebuildStatement()
{
    return QStringLiteral(
        "UPDATE counter_minute SET run_value = s.rv, run_count = s.rc, run_start = s.first"
        " FROM (SELECT c, r, m, rv, rc, MIN(m) OVER (PARTITION BY c, r, grp) AS first"
        "       FROM (SELECT src.camera_id AS c, src.rule_key AS r, src.minute AS m, SUM(src.value) OVER w AS rv,"
        "                    ROW_NUMBER() OVER w AS rc, src.minute - 60 * ROW_NUMBER() OVER w AS grp"
        "             FROM counter_minute AS src"
        "             WINDOW w AS (PARTITION BY src.camera_id, src.rule_key ORDER BY src.minute)) AS t) AS s"
        " WHERE counter_minute.camera_id = s.c AND counter_minute.rule_key = s.r AND counter_minute.minute = s.m");
}

QString makeStatementText(Statement statement, Kind kind)
{
    const bool server = kind == Kind::Postgres;
    switch (statement) {
    case InsertChunk:
        return insertStatement(kRowsPerInsert);
    case LastRowBefore:
        return QStringLiteral("SELECT minute, run_value, run_count, run_start FROM counter_minute"
                              " WHERE camera_id = ? AND rule_key = ? AND minute < ? ORDER BY minute DESC LIMIT 1");
    case Recompute:
        // One series from a minute on, continuing the totals of the row before it. Parameters: the
        // minute after that row and its run start, its running sum and count, then the series and
        // the minute twice.
        return QStringLiteral(
            "UPDATE counter_minute SET run_value = s.rv, run_count = s.rc,"
            " run_start = CASE WHEN s.first = CAST(? AS BIGINT) THEN CAST(? AS BIGINT) ELSE s.first END"
            " FROM (SELECT m, rv, rc, MIN(m) OVER (PARTITION BY grp) AS first"
            "       FROM (SELECT src.minute AS m, CAST(? AS BIGINT) + SUM(src.value) OVER w AS rv,"
            "                    CAST(? AS BIGINT) + ROW_NUMBER() OVER w AS rc,"
            "                    src.minute - 60 * ROW_NUMBER() OVER w AS grp"
            "             FROM counter_minute AS src WHERE src.camera_id = ? AND src.rule_key = ? AND src.minute >= ?"
            "             WINDOW w AS (ORDER BY src.minute)) AS t) AS s"
            " WHERE counter_minute.camera_id = ? AND counter_minute.rule_key = ? AND counter_minute.minute >= ?"
            " AND counter_minute.minute = s.m");
    case SumBoundaries:
        // Per series and bucket boundary, in that order, the running sum of the last row before
        // the boundary (NULL without one): one index lookup each. The series come as a JSON list of
        // [camera, rule key], the boundaries as a list of epoch seconds.
        if (server)
            return QStringLiteral(
                "SELECT l.run_value FROM (SELECT e.ordinality AS i, e.value ->> 0 AS cam, e.value ->> 1 AS rule"
                "       FROM json_array_elements(CAST(? AS json)) WITH ORDINALITY AS e(value, ordinality)) AS p"
                " CROSS JOIN unnest(CAST(? AS BIGINT[])) WITH ORDINALITY AS b(t, k)"
                " LEFT JOIN LATERAL (SELECT c.run_value FROM counter_minute AS c WHERE c.camera_id = p.cam"
                "   AND c.rule_key = p.rule AND c.minute < b.t ORDER BY c.minute DESC LIMIT 1) AS l ON true"
                " ORDER BY p.i, b.k");
        return QStringLiteral(
            "WITH pairs(i, cam, rule) AS MATERIALIZED"
            "  (SELECT key, json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?)),"
            " bounds(k, t) AS MATERIALIZED (SELECT key, value FROM json_each(?))"
            " SELECT (SELECT run_value FROM counter_minute WHERE camera_id = pairs.cam AND rule_key = pairs.rule"
            "   AND minute < bounds.t ORDER BY minute DESC LIMIT 1)"
            " FROM pairs, bounds ORDER BY pairs.i, bounds.k");
    case RowBoundaries:
        // The same with the whole row: its minute, running sum, count and run start.
        if (server)
            return QStringLiteral(
                "SELECT l.minute, l.run_value, l.run_count, l.run_start"
                " FROM (SELECT e.ordinality AS i, e.value ->> 0 AS cam, e.value ->> 1 AS rule"
                "       FROM json_array_elements(CAST(? AS json)) WITH ORDINALITY AS e(value, ordinality)) AS p"
                " CROSS JOIN unnest(CAST(? AS BIGINT[])) WITH ORDINALITY AS b(t, k)"
                " LEFT JOIN LATERAL (SELECT c.minute, c.run_value, c.run_count, c.run_start FROM counter_minute AS c"
                "   WHERE c.camera_id = p.cam AND c.rule_key = p.rule AND c.minute < b.t"
                "   ORDER BY c.minute DESC LIMIT 1) AS l ON true"
                " ORDER BY p.i, b.k");
        return QStringLiteral(
            "WITH pairs(i, cam, rule) AS MATERIALIZED"
            "  (SELECT key, json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?)),"
            " bounds(k, t) AS MATERIALIZED (SELECT key, value FROM json_each(?)),"
            " last(i, k, cam, rule, m) AS (SELECT pairs.i, bounds.k, pairs.cam, pairs.rule,"
            "   (SELECT minute FROM counter_minute WHERE camera_id = pairs.cam AND rule_key = pairs.rule"
            "    AND minute < bounds.t ORDER BY minute DESC LIMIT 1) FROM pairs, bounds)"
            " SELECT c.minute, c.run_value, c.run_count, c.run_start FROM last"
            " LEFT JOIN counter_minute AS c ON c.camera_id = last.cam AND c.rule_key = last.rule AND c.minute = last.m"
            " ORDER BY last.i, last.k");
    case SliceChunk:
        return sliceInsertStatement(kRowsPerInsert);
    case SliceDeleteAfter:
        return QStringLiteral("DELETE FROM counter_slice WHERE camera_id = ? AND rule_key = ? AND slice > ?");
    case SliceBuild:
        // The slice rows of one series after a minute, each row's at the half hours after it up to
        // its next row and at most a day on: a statement row per slice row, never per half hour
        // of a gap. Parameters: the series, the first row to take (the last one before the
        // minute, or the minute), then the minute.
        if (server)
            return QStringLiteral(
                "INSERT INTO counter_slice (camera_id, rule_key, slice, minute, run_value, run_count, run_start)"
                " SELECT p.cam, p.rule, s.t, r.m, r.rv, r.rc, r.rs"
                " FROM (SELECT CAST(? AS TEXT) AS cam, CAST(? AS TEXT) AS rule, CAST(? AS BIGINT) AS first,"
                "       CAST(? AS BIGINT) AS after) AS p"
                " CROSS JOIN LATERAL (SELECT c.minute AS m, c.run_value AS rv, c.run_count AS rc, c.run_start AS rs,"
                "   LEAD(c.minute) OVER (ORDER BY c.minute) AS next FROM counter_minute AS c"
                "   WHERE c.camera_id = p.cam AND c.rule_key = p.rule AND c.minute >= p.first) AS r"
                " CROSS JOIN LATERAL generate_series(GREATEST(r.m, p.after)"
                "   - MOD(MOD(GREATEST(r.m, p.after), 1800) + 1800, 1800) + 1800, LEAST(r.next, r.m + %1), 1800)"
                "   AS s(t)"
                " WHERE r.next IS NOT NULL")
                .arg(kSliceReachSeconds);
        return QStringLiteral(
            "WITH RECURSIVE p(cam, rule, first, after) AS (SELECT ?, ?, ?, ?),"
            " r(m, rv, rc, rs, stop) AS (SELECT c.minute, c.run_value, c.run_count, c.run_start,"
            "   MIN(LEAD(c.minute) OVER (ORDER BY c.minute), c.minute + %1)"
            "   FROM p JOIN counter_minute AS c ON c.camera_id = p.cam AND c.rule_key = p.rule AND c.minute >= p.first),"
            " s(t, m, rv, rc, rs, stop) AS (SELECT MAX(r.m, p.after) - (MAX(r.m, p.after) % 1800 + 1800) % 1800 + 1800,"
            "   r.m, r.rv, r.rc, r.rs, r.stop FROM r, p WHERE r.stop IS NOT NULL"
            "   UNION ALL SELECT t + 1800, m, rv, rc, rs, stop FROM s WHERE t + 1800 <= stop)"
            " INSERT INTO counter_slice (camera_id, rule_key, slice, minute, run_value, run_count, run_start)"
            " SELECT p.cam, p.rule, s.t, s.m, s.rv, s.rc, s.rs FROM s, p WHERE s.t <= s.stop")
            .arg(kSliceReachSeconds);
    case SliceSumRange:
    case SliceLevelRange: {
        // The slice rows of all series in a range, in any order: their half hour and totals, for
        // levels also the series' last row before it and the start of the run that row ends. The
        // caller adds them up per half hour; grouping them here would cost more than reading them.
        const QString columns = statement == SliceLevelRange
            ? QStringLiteral("s.slice, s.run_value, s.minute, s.run_start")
            : QStringLiteral("s.slice, s.run_value");
        if (server)
            return QStringLiteral(
                       "SELECT %1"
                       " FROM (SELECT e.value ->> 0 AS cam, e.value ->> 1 AS rule"
                       "       FROM json_array_elements(CAST(? AS json)) AS e(value)) AS p"
                       " JOIN counter_slice AS s ON s.camera_id = p.cam AND s.rule_key = p.rule"
                       " AND s.slice >= ? AND s.slice <= ?")
                .arg(columns);
        return QStringLiteral(
                   "WITH pairs(cam, rule) AS MATERIALIZED"
                   "  (SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?))"
                   " SELECT %1 FROM pairs"
                   " JOIN counter_slice AS s ON s.camera_id = pairs.cam AND s.rule_key = pairs.rule"
                   " AND s.slice >= ? AND s.slice <= ?")
            .arg(columns);
    }
    case SliceRange:
        // The slice rows of every series in a range, in any order (part 0), and per series its
        // last row before the range's start (part 1) and before its end (part 2): a boundary
        // without a slice row takes the latest of these that lies before it. One statement, so
        // all come from the same committed rows.
        if (server)
            return QStringLiteral(
                "WITH p AS (SELECT e.ordinality AS i, e.value ->> 0 AS cam, e.value ->> 1 AS rule"
                "   FROM json_array_elements(CAST(? AS json)) WITH ORDINALITY AS e(value, ordinality))"
                " SELECT p.i, 0, s.slice, s.run_value, s.minute, s.run_count, s.run_start FROM p"
                " JOIN counter_slice AS s ON s.camera_id = p.cam AND s.rule_key = p.rule"
                " AND s.slice >= ? AND s.slice <= ?"
                " UNION ALL SELECT p.i, b.part, NULL, l.run_value, l.minute, l.run_count, l.run_start FROM p"
                " CROSS JOIN (VALUES (1, CAST(? AS BIGINT)), (2, CAST(? AS BIGINT))) AS b(part, t)"
                " CROSS JOIN LATERAL (SELECT c.run_value, c.minute, c.run_count, c.run_start FROM counter_minute AS c"
                "   WHERE c.camera_id = p.cam AND c.rule_key = p.rule AND c.minute < b.t"
                "   ORDER BY c.minute DESC LIMIT 1) AS l");
        return QStringLiteral(
            "WITH pairs(i, cam, rule) AS MATERIALIZED"
            "  (SELECT key, json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?))"
            " SELECT pairs.i, 0, s.slice, s.run_value, s.minute, s.run_count, s.run_start FROM pairs"
            " JOIN counter_slice AS s ON s.camera_id = pairs.cam AND s.rule_key = pairs.rule"
            " AND s.slice >= ? AND s.slice <= ?"
            " UNION ALL SELECT pairs.i, b.part, NULL, c.run_value, c.minute, c.run_count, c.run_start"
            " FROM pairs, (SELECT 1 AS part, ? AS t UNION ALL SELECT 2, ?) AS b"
            " JOIN counter_minute AS c ON c.camera_id = pairs.cam AND c.rule_key = pairs.rule"
            " AND c.minute = (SELECT minute FROM counter_minute WHERE camera_id = pairs.cam"
            "   AND rule_key = pairs.rule AND minute < b.t ORDER BY minute DESC LIMIT 1)");
    case StatementCount:
        break;
    case SeriesLock:
        return QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(?), hashtext(?))");
    case DistinctMinutes:
        if (server)
            return QStringLiteral(
                "SELECT COUNT(DISTINCT c.minute)"
                " FROM (SELECT e.value ->> 0 AS cam, e.value ->> 1 AS rule"
                "       FROM json_array_elements(CAST(? AS json)) AS e(value)) AS p"
                " JOIN counter_minute AS c ON c.camera_id = p.cam AND c.rule_key = p.rule"
                " AND c.minute >= ? AND c.minute < ?");
        return QStringLiteral(
            "WITH pairs(cam, rule) AS MATERIALIZED"
            "  (SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?))"
            " SELECT COUNT(DISTINCT c.minute) FROM pairs JOIN counter_minute AS c"
            " ON c.camera_id = pairs.cam AND c.rule_key = pairs.rule AND c.minute >= ? AND c.minute < ?");
    }
    return QString();
}

// Made once per kind: a query looks its prepared statement up by number, and building the text
// again for every query would cost more than a small query itself.
const QString& statementText(Statement statement, Kind kind)
{
    using Texts = std::array<QString, StatementCount>;
    static const std::array<Texts, 2> texts = [] {
        std::array<Texts, 2> made;
        for (int i = 0; i < StatementCount; ++i) {
            made[0][size_t(i)] = makeStatementText(Statement(i), Kind::Sqlite);
            made[1][size_t(i)] = makeStatementText(Statement(i), Kind::Postgres);
        }
        return made;
    }();
    return texts[kind == Kind::Postgres ? 1 : 0][size_t(statement)];
}

bool execOn(const QSqlDatabase& db, const QString& sql, QString* error)
{
    QSqlQuery query(db);
    if (!query.exec(sql)) {
        *error = query.lastError().text().trimmed();
        return false;
    }
    return true;
}

QList<QDateTime> bucketStarts(const QDateTime& start, qint64 startMs, qint64 intervalMs, int count)
{
    // Every local date-time made costs a time-zone conversion, which dominates a small query. A
    // report asks for the same days again and again (three series per area and day, every area
    // over the same days), so the lists made are kept, a few hundred per thread: queries run on
    // several at once.
    // Keyed by instant and zone without converting start again: comparing local date-times
    // converts both.
    using Key = std::tuple<qint64, qint64, int, int, int, QByteArray>;
    constexpr size_t kKeptLists = 512;
    thread_local std::map<Key, QList<QDateTime>> cache;
    const Qt::TimeSpec spec = start.timeSpec();
    const int offset = spec == Qt::OffsetFromUTC ? start.offsetFromUtc() : 0;
    Key key(startMs, intervalMs, count, int(spec), offset,
            spec == Qt::TimeZone ? start.timeZone().id() : QByteArray());
    const auto known = cache.find(key);
    if (known != cache.end())
        return known->second;
    QList<QDateTime> starts;
    starts.reserve(count);
    for (int k = 0; k < count; ++k) {
        // Elapsed-time arithmetic: on a daylight-saving day every bucket is still interval long.
        QDateTime bucketStart = start;
        bucketStart.setMSecsSinceEpoch(startMs + k * intervalMs);
        starts.append(bucketStart);
    }
    if (cache.size() >= kKeptLists)
        cache.clear();
    cache.emplace(std::move(key), starts);
    return starts;
}

// The series as one JSON parameter, [[camera, rule key], ...]. A report asks for the same few
// series day after day, so the last texts made are kept, per thread.
QString seriesParameter(const QList<QPair<QString, QString>>& series)
{
    struct Made
    {
        QList<QPair<QString, QString>> series;
        QString text;
    };
    constexpr size_t kKept = 8;
    thread_local std::vector<Made> made;
    thread_local size_t replaceNext = 0;
    for (const Made& one : made) {
        if (one.series == series)
            return one.text;
    }
    QJsonArray pairs;
    for (const auto& one : series)
        pairs.append(QJsonArray { one.first, one.second });
    Made one { series, QString::fromUtf8(QJsonDocument(pairs).toJson(QJsonDocument::Compact)) };
    if (made.size() < kKept) {
        made.push_back(one);
    } else {
        made[replaceNext] = one;
        replaceNext = (replaceNext + 1) % kKept;
    }
    return one.text;
}

// The minutes [first, last] (epoch seconds) of one series' rows in a bucket.
struct MinuteSpan
{
    qint64 first;
    qint64 last;
};

// How many minutes the spans cover together.
qint64 coveredMinutes(std::vector<MinuteSpan>& spans)
{
    std::sort(spans.begin(), spans.end(), [](const MinuteSpan& a, const MinuteSpan& b) { return a.first < b.first; });
    qint64 minutes = 0;
    qint64 coveredTo = std::numeric_limits<qint64>::min(); // the last minute counted so far
    for (const MinuteSpan& span : spans) {
        const qint64 from = std::max(span.first, coveredTo + 60);
        if (span.last >= from)
            minutes += (span.last - from) / 60 + 1;
        coveredTo = std::max(coveredTo, span.last);
    }
    return minutes;
}

} // namespace

EventDatabase::EventDatabase()
    : m_connections(QStringLiteral("EventDatabase"))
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
    if (!QDir().mkpath(QFileInfo(filePath).absolutePath())) {
        *error = QStringLiteral("cannot create the folder of %1").arg(filePath);
        return false;
    }
    EventConnections::Target target;
    target.kind = Kind::Sqlite;
    target.description = filePath;
    target.sqliteFile = filePath;
    // The host and an import-counts run may write at the same time; the second one waits.
    target.busyTimeoutMs = 30000;
    m_queryTimeoutMs = 0;
    openWith(target);
    // The file is made, checked and upgraded now, so that a bad one stops its opener.
    QString message;
    if (!m_connections.database(&message).isValid()) {
        *error = message;
        close();
        return false;
    }
    return true;
}

bool EventDatabase::openServer(const SiteEventDatabaseSettings& settings, const QString& password, QString* error)
{
    close();
    EventConnections::Target target;
    target.kind = Kind::Postgres;
    target.description = settings.url;
    target.host = settings.host;
    target.port = settings.port;
    target.user = settings.user;
    target.password = password;
    target.database = settings.database;
    target.sslMode = settings.sslMode;
    target.connectTimeoutSeconds = settings.connectTimeoutSeconds;
    target.reconnectSeconds = settings.reconnectSeconds;
    m_queryTimeoutMs = settings.queryTimeoutSeconds * 1000;
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *error = QStringLiteral("cannot use %1: QtSql has no PostgreSQL driver (Debian package libqt5sql5-psql)")
                     .arg(settings.url);
        return false;
    }
    openWith(target);
    // A server that is down now does not stop the host: the connection logs why, and queries fail
    // with that reason until it answers.
    QString message;
    if (m_connections.database(&message).isValid())
        HOST_LOG(LogInfo, "%s, counting data on %s", "EventDatabase::openServer", text(settings.url).constData());
    return true;
}

bool EventDatabase::openFor(const SiteConfig& site, const QString& dataDir, QString* error)
{
    if (!site.eventDatabase.usesServer())
        return open(filePathIn(dataDir), error);
    QString password;
    if (!site.loadEventDatabasePassword(&password, error))
        return false;
    return openServer(site.eventDatabase, password, error);
}

void EventDatabase::openWith(const EventConnections::Target& target)
{
    m_schemaReady = false;
    m_connections.start(target, [this](QSqlDatabase& db, QString* message) { return setUpConnection(db, message); });
}

bool EventDatabase::setUpConnection(QSqlDatabase& db, QString* error)
{
    if (m_connections.kind() == Kind::Postgres) {
        // Statements and the row locks of writers wait at most this long; an open transaction
        // left idle (a stopped importer) is ended by the server.
        const int timeoutMs = m_queryTimeoutMs > 0 ? m_queryTimeoutMs : 60000;
        if (!execOn(db, QStringLiteral("SET statement_timeout = %1").arg(timeoutMs), error)
            || !execOn(db, QStringLiteral("SET lock_timeout = %1").arg(timeoutMs), error)
            || !execOn(db, QStringLiteral("SET idle_in_transaction_session_timeout = %1").arg(timeoutMs * 2), error))
            return false;
    } else if (!execOn(db, QStringLiteral("PRAGMA synchronous=NORMAL"), error)
               // Reports look rows up all over the file; mapped pages spare a read call per page.
               || !execOn(db, QStringLiteral("PRAGMA mmap_size=1073741824"), error)) {
        return false;
    }
    if (m_schemaReady)
        return true;
    if (!ensureSchema(db, error))
        return false;
    m_schemaReady = true;
    return true;
}

// Makes the tables on an empty database and upgrades older ones, in one transaction. The version
// lives in event_schema; a SQLite file of schema 1 had only counter_minute, without totals.
bool EventDatabase::ensureSchema(QSqlDatabase& db, QString* error)
{
    static const char func[] = "EventDatabase::ensureSchema";
    const bool server = m_connections.kind() == Kind::Postgres;
    const QString where = m_connections.description();
    QString message;
    auto fail = [&](const QString& what) {
        execOn(db, QStringLiteral("ROLLBACK"), &message);
        *error = QStringLiteral("%1 (%2)").arg(what, where);
        return false;
    };
    if (!server && !execOn(db, QStringLiteral("PRAGMA journal_mode=WAL"), &message))
        return fail(QStringLiteral("cannot prepare the file: %1").arg(message));
    if (!execOn(db, server ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"), &message))
        return fail(QStringLiteral("cannot start the schema check: %1").arg(message));
    if (server) {
        QSqlQuery lock(db);
        lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?)"));
        lock.addBindValue(kSchemaLockKey);
        if (!lock.exec())
            return fail(QStringLiteral("cannot lock the schema: %1").arg(lock.lastError().text().trimmed()));
    }

    QSqlQuery tables(db);
    if (!tables.exec(server ? QStringLiteral("SELECT table_name FROM information_schema.tables"
                                             " WHERE table_schema = current_schema()"
                                             " AND table_name IN ('counter_minute', 'event_schema')")
                            : QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"
                                             " AND name IN ('counter_minute', 'event_schema')")))
        return fail(QStringLiteral("cannot read the tables: %1").arg(tables.lastError().text().trimmed()));
    QSet<QString> present;
    while (tables.next())
        present.insert(tables.value(0).toString());
    tables.finish();

    int version = 0;
    if (present.contains(QStringLiteral("event_schema"))) {
        QSqlQuery read(db);
        if (!read.exec(QStringLiteral("SELECT MAX(version) FROM event_schema")) || !read.next())
            return fail(QStringLiteral("cannot read the schema version: %1").arg(read.lastError().text().trimmed()));
        version = read.value(0).toInt();
    } else if (present.contains(QStringLiteral("counter_minute"))) {
        version = 1;
    }
    if (!server) {
        // Files of schema 1 carry it only here.
        QSqlQuery user(db);
        if (user.exec(QStringLiteral("PRAGMA user_version")) && user.next())
            version = std::max(version, user.value(0).toInt() > SchemaVersion ? user.value(0).toInt() : 0);
    }
    if (version > SchemaVersion)
        return fail(QStringLiteral("written by a newer pluginserver (schema %1, this one knows %2)")
                        .arg(version)
                        .arg(SchemaVersion));

    const QString bigint = server ? QStringLiteral("BIGINT") : QStringLiteral("INTEGER");
    QStringList steps;
    if (version == 0) {
        steps << tableStatement(m_connections.kind()) << sliceTableStatement(m_connections.kind());
    } else if (version == 1) {
        for (const char* column : { "run_value", "run_count", "run_start" })
            steps << QStringLiteral("ALTER TABLE counter_minute ADD COLUMN %1 %2 NOT NULL DEFAULT 0")
                         .arg(QLatin1String(column), bigint);
        steps << rebuildStatement() << sliceTableStatement(m_connections.kind());
    }
    if (version < SchemaVersion) {
        if (!present.contains(QStringLiteral("event_schema")))
            steps << QStringLiteral("CREATE TABLE event_schema (version INTEGER NOT NULL)")
                  << QStringLiteral("INSERT INTO event_schema (version) VALUES (%1)").arg(SchemaVersion);
        else
            steps << QStringLiteral("UPDATE event_schema SET version = %1").arg(SchemaVersion);
        // An older pluginserver refuses the file instead of writing rows without totals.
        if (!server)
            steps << QStringLiteral("PRAGMA user_version = %1").arg(SchemaVersion);
    }
    for (const QString& step : qAsConst(steps)) {
        if (!execOn(db, step, &message))
            return fail(QStringLiteral("cannot make the tables: %1").arg(message));
    }
    if (version == 1) {
        // The slice rows of every series, from its rows.
        QSqlQuery series(db);
        series.setForwardOnly(true);
        if (!series.exec(QStringLiteral("SELECT camera_id, rule_key, MIN(minute) FROM counter_minute"
                                        " GROUP BY camera_id, rule_key")))
            return fail(QStringLiteral("cannot read the series: %1").arg(series.lastError().text().trimmed()));
        QSqlQuery build(db);
        if (!build.prepare(statementText(SliceBuild, m_connections.kind())))
            return fail(QStringLiteral("cannot make the slices: %1").arg(build.lastError().text().trimmed()));
        while (series.next()) {
            const qint64 first = series.value(2).toLongLong();
            build.bindValue(0, series.value(0).toString());
            build.bindValue(1, series.value(1).toString());
            build.bindValue(2, first);
            build.bindValue(3, first);
            if (!build.exec())
                return fail(QStringLiteral("cannot make the slices: %1").arg(build.lastError().text().trimmed()));
        }
    }
    if (!execOn(db, QStringLiteral("COMMIT"), &message))
        return fail(QStringLiteral("cannot commit the schema: %1").arg(message));
    if (version == 0)
        HOST_LOG(LogInfo, "%s, made the tables of schema %d in %s", func, SchemaVersion, text(where).constData());
    else if (version == 1)
        HOST_LOG(LogInfo, "%s, upgraded %s from schema %d to %d: running totals made from the minute rows", func,
                 text(where).constData(), version, SchemaVersion);
    else if (version < SchemaVersion)
        HOST_LOG(LogInfo, "%s, upgraded %s from schema %d to %d", func, text(where).constData(), version,
                 SchemaVersion);
    return true;
}

void EventDatabase::close()
{
    if (m_writing)
        rollbackWrite();
    m_connections.stop();
}

bool EventDatabase::isOpen() const
{
    return m_connections.isStarted();
}

QString EventDatabase::filePath() const
{
    return isOpen() && m_connections.kind() == Kind::Sqlite ? m_connections.description() : QString();
}

QString EventDatabase::description() const
{
    return m_connections.description();
}

bool EventDatabase::isServer() const
{
    return m_connections.kind() == Kind::Postgres;
}

bool EventDatabase::readBoundaries(int mode, const QString& pairsParameter, const QString& boundsParameter,
                                   int pairCount, int boundCount, std::vector<Boundary>* boundaries, QString* error)
{
    const Kind kind = m_connections.kind();
    const Statement statement = mode == OccupancyMode ? RowBoundaries : SumBoundaries;
    QSqlQuery* query = m_connections.statement(statement, statementText(statement, kind), error);
    if (!query)
        return false;
    query->bindValue(0, pairsParameter);
    query->bindValue(1, boundsParameter);
    if (!query->exec()) {
        *error = QStringLiteral("query failed on %1: %2")
                     .arg(m_connections.description(), query->lastError().text().trimmed());
        return false;
    }
    // A row per series and boundary, in that order; a boundary without a row before it keeps zeros.
    const size_t expected = size_t(pairCount) * size_t(boundCount);
    boundaries->assign(expected, Boundary());
    size_t index = 0;
    const int valueColumn = mode == OccupancyMode ? 1 : 0;
    for (; query->next() && index < expected; ++index) {
        if (query->isNull(valueColumn))
            continue;
        Boundary& b = (*boundaries)[index];
        b.found = true;
        b.runValue = query->value(valueColumn).toLongLong();
        if (mode == OccupancyMode) {
            b.minute = query->value(0).toLongLong();
            b.runCount = query->value(2).toLongLong();
            b.runStart = query->value(3).toLongLong();
        }
    }
    query->finish();
    if (index == expected)
        return true;
    *error = QStringLiteral("%1 answered %2 of %3 boundaries").arg(m_connections.description()).arg(index).arg(expected);
    return false;
}

bool EventDatabase::readSliceSums(int mode, const QString& pairsParameter, const std::vector<qint64>& bounds,
                                  int pairCount, std::vector<Boundary>* boundaries, bool* answered, QString* error)
{
    *answered = false;
    const size_t boundCount = bounds.size();
    const Statement statement = mode == OccupancyMode ? SliceLevelRange : SliceSumRange;
    QSqlQuery* query = m_connections.statement(statement, statementText(statement, m_connections.kind()), error);
    if (!query)
        return false;
    query->bindValue(0, pairsParameter);
    query->bindValue(1, bounds.front());
    query->bindValue(2, bounds.back());
    if (!query->exec()) {
        *error = QStringLiteral("query failed on %1: %2")
                     .arg(m_connections.description(), query->lastError().text().trimmed());
        return false;
    }
    // The first series' slots take the totals of all: a bucket is their difference all the same.
    boundaries->assign(size_t(pairCount) * boundCount, Boundary());
    std::vector<int> seen(boundCount, 0);
    while (query->next()) {
        const qint64 slice = query->value(0).toLongLong();
        const auto at = std::lower_bound(bounds.cbegin(), bounds.cend(), slice);
        if (at == bounds.cend() || *at != slice)
            continue;
        const size_t k = size_t(at - bounds.cbegin());
        Boundary& b = (*boundaries)[k];
        b.runValue += query->value(1).toLongLong();
        if (mode == OccupancyMode) {
            const qint64 minute = query->value(2).toLongLong();
            const qint64 runStart = query->value(3).toLongLong();
            b.minute = seen[k] == 0 ? minute : std::max(b.minute, minute);
            b.runStart = seen[k] == 0 ? runStart : std::max(b.runStart, runStart);
        }
        ++seen[k];
    }
    query->finish();
    // A boundary where some series has no slice row (before its first or past its last minute)
    // needs the rows of each series.
    *answered = std::all_of(seen.cbegin(), seen.cend(), [pairCount](int one) { return one == pairCount; });
    // A level's minutes come from the totals alone when every run that reaches into a bucket
    // began by its start: the rows then cover the bucket from its start to the latest last row.
    // A series with a gap inside the bucket needs the rows of each series.
    for (size_t k = 1; *answered && mode == OccupancyMode && k < boundCount; ++k)
        *answered = (*boundaries)[k].runStart <= bounds[k - 1];
    return true;
}

bool EventDatabase::readSliceBoundaries(const QString& pairsParameter, const std::vector<qint64>& bounds,
                                        int pairCount, std::vector<Boundary>* boundaries, QString* error)
{
    const size_t boundCount = bounds.size();
    QSqlQuery* query = m_connections.statement(SliceRange, statementText(SliceRange, m_connections.kind()), error);
    if (!query)
        return false;
    query->bindValue(0, pairsParameter);
    query->bindValue(1, bounds.front());
    query->bindValue(2, bounds.back());
    query->bindValue(3, bounds.front());
    query->bindValue(4, bounds.back());
    if (!query->exec()) {
        *error = QStringLiteral("query failed on %1: %2")
                     .arg(m_connections.description(), query->lastError().text().trimmed());
        return false;
    }
    boundaries->assign(size_t(pairCount) * boundCount, Boundary());
    // Per series: its slice rows in the range, and its last rows before the range's start and end.
    std::vector<std::vector<std::pair<qint64, Boundary>>> slices(static_cast<size_t>(pairCount));
    std::vector<Boundary> heads(static_cast<size_t>(pairCount));
    std::vector<Boundary> tails(static_cast<size_t>(pairCount));
    // Series numbers start at 0 on SQLite (json_each keys) and 1 on the server (ordinality).
    const int firstSeries = isServer() ? 1 : 0;
    while (query->next()) {
        const int pair = query->value(0).toInt() - firstSeries;
        if (pair < 0 || pair >= pairCount)
            continue;
        Boundary row;
        row.found = true;
        row.runValue = query->value(3).toLongLong();
        row.minute = query->value(4).toLongLong();
        row.runCount = query->value(5).toLongLong();
        row.runStart = query->value(6).toLongLong();
        switch (query->value(1).toInt()) {
        case 0:
            slices[size_t(pair)].emplace_back(query->value(2).toLongLong(), row);
            break;
        case 1:
            heads[size_t(pair)] = row;
            break;
        default:
            tails[size_t(pair)] = row;
            break;
        }
    }
    query->finish();
    // A boundary's totals are those of the series' last row before it: the latest row among the
    // series' row before the range, its slice rows up to the boundary and its row before the
    // range's end when that lies before the boundary. A row's slice rows reach at most a day past
    // it and none lie past the series' last row, so the slice row at a boundary may be missing.
    const auto later = [](const Boundary& a, const Boundary& b) {
        return !a.found || (b.found && b.minute > a.minute) ? b : a;
    };
    for (int pair = 0; pair < pairCount; ++pair) {
        std::vector<std::pair<qint64, Boundary>>& own = slices[size_t(pair)];
        std::sort(own.begin(), own.end(),
                  [](const std::pair<qint64, Boundary>& a, const std::pair<qint64, Boundary>& b) {
                      return a.first < b.first;
                  });
        const Boundary& tail = tails[size_t(pair)];
        Boundary latest = heads[size_t(pair)];
        size_t next = 0;
        for (size_t bound = 0; bound < boundCount; ++bound) {
            for (; next < own.size() && own[next].first <= bounds[bound]; ++next)
                latest = later(latest, own[next].second);
            Boundary& b = (*boundaries)[size_t(pair) * boundCount + bound];
            b = tail.found && tail.minute < bounds[bound] ? later(latest, tail) : latest;
        }
    }
    return true;
}

bool EventDatabase::countDistinctMinutes(const QString& pairsParameter, qint64 from, qint64 to, qint64* count,
                                         QString* error)
{
    QSqlQuery* query =
        m_connections.statement(DistinctMinutes, statementText(DistinctMinutes, m_connections.kind()), error);
    if (!query)
        return false;
    query->bindValue(0, pairsParameter);
    query->bindValue(1, from);
    query->bindValue(2, to);
    if (!query->exec() || !query->next()) {
        *error = QStringLiteral("query failed on %1: %2")
                     .arg(m_connections.description(), query->lastError().text().trimmed());
        if (m_connections.kind() == Kind::Postgres)
            m_connections.dropConnection();
        return false;
    }
    *count = query->value(0).toLongLong();
    query->finish();
    return true;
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

    // Each (camera, rule key) once, however often the filter names it.
    QSet<QPair<QString, QString>> seriesSet;
    for (const auto& pair : filter) {
        for (const QString& key : pair.second)
            seriesSet.insert({ pair.first, key });
    }
    QVector<qint64> values(int(bucketCount), 0);
    if (bucketCount > 0 && !seriesSet.isEmpty()) {
        QList<QPair<QString, QString>> series = seriesSet.values();
        std::sort(series.begin(), series.end());
        // Placeholders only: camera ids and rule keys come from clients and other stations, and
        // travel as one JSON parameter.
        const QString pairsParameter = seriesParameter(series);
        // Bucket k holds the rows whose minute starts in [bounds[k], bounds[k + 1]): a minute
        // belongs to a range when its first millisecond does.
        std::vector<qint64> bounds(size_t(bucketCount) + 1);
        for (qint64 k = 0; k < bucketCount; ++k)
            bounds[size_t(k)] = ceilDiv(startMs + k * intervalMs, 1000);
        bounds[size_t(bucketCount)] = ceilDiv(endMs, 1000);
        const auto boundsParameter = [&bounds, server = isServer()] {
            QString list = server ? QStringLiteral("{") : QStringLiteral("[");
            for (size_t k = 0; k < bounds.size(); ++k) {
                if (k > 0)
                    list += QLatin1Char(',');
                list += QString::number(bounds[k]);
            }
            return list + (server ? QLatin1Char('}') : QLatin1Char(']'));
        };

        const int pairCount = series.size();
        const int boundCount = int(bounds.size());
        std::vector<Boundary> at;
        QString error;
        // Half-hourly and hourly buckets on the half hour read consecutive slice rows; any other
        // layout looks each boundary up.
        const bool onSlices = (intervalMinutes == 30 || intervalMinutes == 60)
            && std::all_of(bounds.cbegin(), bounds.cend(), [](qint64 bound) { return bound % kSliceSeconds == 0; });
        // A server connection may have died since its last use (a restarted server): one more try
        // on a new one before the query counts as failed.
        bool totals = false; // at holds the totals of all series, in the first series' slots
        for (int attempt = 0;; ++attempt) {
            bool fresh = false;
            bool read = m_connections.database(&error, &fresh).isValid();
            bool answered = false;
            read = read
                && (!onSlices || readSliceSums(mode, pairsParameter, bounds, pairCount, &at, &answered, &error));
            totals = read && answered;
            if (read && !answered)
                read = onSlices ? readSliceBoundaries(pairsParameter, bounds, pairCount, &at, &error)
                                : readBoundaries(mode, pairsParameter, boundsParameter(), pairCount, boundCount, &at,
                                                 &error);
            if (read)
                break;
            if (isServer())
                m_connections.dropConnection();
            if (!isServer() || fresh || attempt > 0) {
                HOST_LOG(LogError, "%s, %s", func, text(error).constData());
                return false;
            }
        }
        std::vector<MinuteSpan> spans;
        for (int k = 0; k < int(bucketCount); ++k) {
            if (totals) {
                const Boundary& after = at[size_t(k) + 1];
                const qint64 sum = after.runValue - at[size_t(k)].runValue;
                if (mode != OccupancyMode) {
                    values[k] = sum;
                    continue;
                }
                // Rows from the bucket's start up to the latest last row (see readSliceSums).
                const qint64 from = bounds[size_t(k)];
                const qint64 minutes = after.minute >= from ? (after.minute - from) / 60 + 1 : 0;
                values[k] = minutes > 0 ? roundedMean(sum, minutes) : 0;
                continue;
            }
            qint64 sum = 0;
            bool unevenRuns = false;
            spans.clear();
            for (int p = 0; p < pairCount; ++p) {
                const Boundary& before = at[size_t(p) * size_t(boundCount) + size_t(k)];
                const Boundary& after = at[size_t(p) * size_t(boundCount) + size_t(k) + 1];
                sum += after.runValue - before.runValue;
                if (mode != OccupancyMode)
                    continue;
                const qint64 rows = after.runCount - before.runCount;
                if (rows <= 0)
                    continue;
                // The bucket's rows of this series are its last `rows` minutes up to after.minute
                // when the run that minute ends covers them all.
                const qint64 firstMinute = after.minute - (rows - 1) * 60;
                if (after.runStart <= firstMinute)
                    spans.push_back({ firstMinute, after.minute });
                else
                    unevenRuns = true;
            }
            if (mode != OccupancyMode) {
                values[k] = sum;
                continue;
            }
            // Occupancy is a level, not a flow: the per-minute totals of the bucket are averaged
            // over the minutes that have rows. A series with gaps inside the bucket has its
            // minutes counted from the rows, in this bucket only.
            qint64 minutes = 0;
            if (unevenRuns) {
                if (!countDistinctMinutes(pairsParameter, bounds[size_t(k)], bounds[size_t(k) + 1], &minutes,
                                          &error)) {
                    HOST_LOG(LogError, "%s, %s", func, text(error).constData());
                    return false;
                }
            } else {
                minutes = coveredMinutes(spans);
            }
            values[k] = minutes > 0 ? roundedMean(sum, minutes) : 0;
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

bool EventDatabase::execOwn(const QString& sql, QString* error)
{
    const QSqlDatabase db = m_connections.database(error);
    return db.isValid() && execOn(db, sql, error);
}

bool EventDatabase::beginWrite(QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("the event database is not open");
        return false;
    }
    if (m_writing) {
        *error = QStringLiteral("a write is already under way on %1").arg(description());
        return false;
    }
    // On SQLite, IMMEDIATE takes the write lock now, so a busy file makes us wait here and not
    // fail half-way through. On a server, writers of different cameras do not wait for each other.
    QString message;
    if (!execOwn(isServer() ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"), &message)) {
        *error = QStringLiteral("cannot start writing to %1: %2").arg(description(), message);
        if (isServer())
            m_connections.dropConnection();
        return false;
    }
    m_writing = true;
    m_series.clear();
    m_pending.clear();
    m_pendingSlices.clear();
    return true;
}

bool EventDatabase::lastRowBefore(const QPair<QString, QString>& series, qint64 minute, PairState* state,
                                  QString* error)
{
    QSqlQuery* query =
        m_connections.statement(LastRowBefore, statementText(LastRowBefore, m_connections.kind()), error);
    if (!query)
        return false;
    query->bindValue(0, series.first);
    query->bindValue(1, series.second);
    query->bindValue(2, minute);
    if (!query->exec()) {
        *error = QStringLiteral("cannot read %1: %2").arg(description(), query->lastError().text().trimmed());
        return false;
    }
    *state = PairState();
    if (query->next()) {
        state->hasRows = true;
        state->lastMinute = query->value(0).toLongLong();
        state->runValue = query->value(1).toLongLong();
        state->runCount = query->value(2).toLongLong();
        state->runStart = query->value(3).toLongLong();
    }
    query->finish();
    return true;
}

EventDatabase::PairState* EventDatabase::seriesState(const QString& cameraId, const QString& ruleKey, QString* error)
{
    const QPair<QString, QString> key(cameraId, ruleKey);
    const auto known = m_series.find(key);
    if (known != m_series.end())
        return &known.value();
    if (isServer()) {
        // Another writer of the same series would compute its totals from rows this one is about
        // to change; writers of other cameras pass by. Waits at most lock_timeout.
        QSqlQuery* lock = m_connections.statement(SeriesLock, statementText(SeriesLock, Kind::Postgres), error);
        if (!lock)
            return nullptr;
        lock->bindValue(0, cameraId);
        lock->bindValue(1, ruleKey);
        if (!lock->exec()) {
            *error = QStringLiteral("cannot lock the rows of %1 %2 on %3: %4")
                         .arg(cameraId, ruleKey, description(), lock->lastError().text().trimmed());
            return nullptr;
        }
        lock->finish();
    }
    PairState state;
    if (!lastRowBefore(key, kAfterEveryMinute, &state, error))
        return nullptr;
    return &m_series.insert(key, state).value();
}

// Writes the rows with one insert: the kept statement of a whole chunk, or one made for a shorter
// last chunk. bind puts one row's values from index on and returns the index after them.
template <typename Row, typename Bind>
bool EventDatabase::insertRows(std::vector<Row>* rows, int chunkStatement, QString (*statementFor)(int), Bind bind,
                               QString* error)
{
    if (rows->empty())
        return true;
    const int count = int(rows->size());
    std::unique_ptr<QSqlQuery> own;
    QSqlQuery* query = nullptr;
    if (count == kRowsPerInsert) {
        query = m_connections.statement(chunkStatement, statementText(Statement(chunkStatement), m_connections.kind()),
                                        error);
        if (!query)
            return false;
    } else {
        const QSqlDatabase db = m_connections.database(error);
        if (!db.isValid())
            return false;
        own = std::make_unique<QSqlQuery>(db);
        if (!own->prepare(statementFor(count))) {
            *error = QStringLiteral("cannot prepare writing to %1: %2")
                         .arg(description(), own->lastError().text().trimmed());
            return false;
        }
        query = own.get();
    }
    int index = 0;
    for (const Row& row : *rows)
        index = bind(query, index, row);
    if (!query->exec()) {
        *error = QStringLiteral("cannot write to %1: %2").arg(description(), query->lastError().text().trimmed());
        return false;
    }
    rows->clear();
    return true;
}

bool EventDatabase::flushPending(QString* error)
{
    return insertRows(&m_pending, InsertChunk, insertStatement,
                      [](QSqlQuery* query, int index, const PendingRow& row) {
                          for (const QVariant& value : { QVariant(row.cameraId), QVariant(row.ruleKey),
                                                         QVariant(row.minute), QVariant(row.value),
                                                         QVariant(row.runValue), QVariant(row.runCount),
                                                         QVariant(row.runStart) })
                              query->bindValue(index++, value);
                          return index;
                      },
                      error);
}

bool EventDatabase::flushSlices(QString* error)
{
    return insertRows(&m_pendingSlices, SliceChunk, sliceInsertStatement,
                      [](QSqlQuery* query, int index, const PendingSlice& slice) {
                          for (const QVariant& value : { QVariant(slice.cameraId), QVariant(slice.ruleKey),
                                                         QVariant(slice.slice), QVariant(slice.minute),
                                                         QVariant(slice.runValue), QVariant(slice.runCount),
                                                         QVariant(slice.runStart) })
                              query->bindValue(index++, value);
                          return index;
                      },
                      error);
}

bool EventDatabase::writeRows(const QVector<CounterRow>& rows, QString* error)
{
    if (!m_writing) {
        *error = QStringLiteral("rows written outside beginWrite/commitWrite");
        return false;
    }
    for (const CounterRow& row : rows) {
        if (row.minute % 60 != 0) {
            *error = QStringLiteral("%1 is not the start of a minute").arg(row.minute);
            return false;
        }
        PairState* state = seriesState(row.cameraId, row.ruleKey, error);
        if (!state)
            return false;
        PendingRow pending { row.cameraId, row.ruleKey, row.minute, row.value, 0, 0, 0 };
        if (!state->dirty && (!state->hasRows || row.minute > state->lastMinute)) {
            // After the series' last row: the half hours passed since, up to a day on, hold that
            // row's totals, and its totals go on from there.
            if (state->hasRows) {
                const qint64 lastSlice = std::min(row.minute, state->lastMinute + kSliceReachSeconds);
                for (qint64 slice = (floorDiv(state->lastMinute, kSliceSeconds) + 1) * kSliceSeconds;
                     slice <= lastSlice; slice += kSliceSeconds) {
                    m_pendingSlices.push_back({ row.cameraId, row.ruleKey, slice, state->lastMinute, state->runValue,
                                                state->runCount, state->runStart });
                    if (int(m_pendingSlices.size()) == kRowsPerInsert && !flushSlices(error))
                        return false;
                }
            }
            const bool continues = state->hasRows && row.minute == state->lastMinute + 60;
            state->runStart = continues ? state->runStart : row.minute;
            state->runValue += row.value;
            state->runCount += 1;
            pending.runValue = state->runValue;
            pending.runCount = state->runCount;
            pending.runStart = state->runStart;
        } else {
            // A late or replaced minute: the series is recomputed from it at commit. One statement
            // may not write a row twice, so an earlier copy still waiting goes first.
            const bool twice = std::any_of(m_pending.cbegin(), m_pending.cend(), [&row](const PendingRow& other) {
                return other.minute == row.minute && other.cameraId == row.cameraId && other.ruleKey == row.ruleKey;
            });
            if (twice && !flushPending(error))
                return false;
            state->dirtyFrom = state->dirty ? std::min(state->dirtyFrom, row.minute) : row.minute;
            state->dirty = true;
        }
        state->lastMinute = state->hasRows ? std::max(state->lastMinute, row.minute) : row.minute;
        state->hasRows = true;
        m_pending.push_back(std::move(pending));
        if (int(m_pending.size()) == kRowsPerInsert && !flushPending(error))
            return false;
    }
    return true;
}

bool EventDatabase::recompute(const QPair<QString, QString>& series, qint64 from, QString* error)
{
    PairState before;
    if (!lastRowBefore(series, from, &before, error))
        return false;
    QSqlQuery* query = m_connections.statement(Recompute, statementText(Recompute, m_connections.kind()), error);
    if (!query)
        return false;
    int index = 0;
    query->bindValue(index++, before.hasRows ? before.lastMinute + 60 : kNoMinute);
    query->bindValue(index++, before.runStart);
    query->bindValue(index++, before.runValue);
    query->bindValue(index++, before.runCount);
    query->bindValue(index++, series.first);
    query->bindValue(index++, series.second);
    query->bindValue(index++, from);
    query->bindValue(index++, series.first);
    query->bindValue(index++, series.second);
    query->bindValue(index++, from);
    if (!query->exec()) {
        *error = QStringLiteral("cannot update the running totals of %1 %2 on %3: %4")
                     .arg(series.first, series.second, description(), query->lastError().text().trimmed());
        return false;
    }
    // The half hours after the change take their totals anew.
    QSqlQuery* drop = m_connections.statement(SliceDeleteAfter, statementText(SliceDeleteAfter, m_connections.kind()),
                                              error);
    if (!drop)
        return false;
    drop->bindValue(0, series.first);
    drop->bindValue(1, series.second);
    drop->bindValue(2, from);
    if (!drop->exec()) {
        *error = QStringLiteral("cannot update the slices of %1 %2 on %3: %4")
                     .arg(series.first, series.second, description(), drop->lastError().text().trimmed());
        return false;
    }
    QSqlQuery* build = m_connections.statement(SliceBuild, statementText(SliceBuild, m_connections.kind()), error);
    if (!build)
        return false;
    build->bindValue(0, series.first);
    build->bindValue(1, series.second);
    build->bindValue(2, before.hasRows ? before.lastMinute : from);
    build->bindValue(3, from);
    if (!build->exec()) {
        *error = QStringLiteral("cannot update the slices of %1 %2 on %3: %4")
                     .arg(series.first, series.second, description(), build->lastError().text().trimmed());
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
    if (!flushPending(error) || !flushSlices(error)) {
        rollbackWrite();
        return false;
    }
    for (auto it = m_series.cbegin(); it != m_series.cend(); ++it) {
        if (it.value().dirty && !recompute(it.key(), it.value().dirtyFrom, error)) {
            rollbackWrite();
            return false;
        }
    }
    QString message;
    if (!execOwn(QStringLiteral("COMMIT"), &message)) {
        *error = QStringLiteral("cannot commit to %1: %2").arg(description(), message);
        rollbackWrite();
        return false;
    }
    m_writing = false;
    m_series.clear();
    return true;
}

void EventDatabase::rollbackWrite()
{
    if (!m_writing)
        return;
    m_writing = false;
    m_series.clear();
    m_pending.clear();
    m_pendingSlices.clear();
    QString message;
    if (!execOwn(QStringLiteral("ROLLBACK"), &message)) {
        HOST_LOG(LogError, "%s, cannot roll back on %s: %s", "EventDatabase::rollbackWrite",
                 text(description()).constData(), text(message).constData());
        // A server connection in an unknown state is not used again.
        if (isServer())
            m_connections.dropConnection();
    }
}
