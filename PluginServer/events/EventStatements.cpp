#include "EventStatements.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <array>

namespace EventSql {

namespace {

// Rows of a series' table, keyed by camera, rule key and key; a row already stored takes the new
// column and totals.
QString upsertStatement(QLatin1String table, QLatin1String key, QLatin1String column, int rowCount)
{
    QString sql =
        QStringLiteral("INSERT INTO %1 (camera_id, rule_key, %2, %3, run_value, run_count, run_start) VALUES ")
            .arg(table, key, column);
    for (int i = 0; i < rowCount; ++i)
        sql += i == 0 ? QLatin1String("(?, ?, ?, ?, ?, ?, ?)") : QLatin1String(", (?, ?, ?, ?, ?, ?, ?)");
    return sql + QStringLiteral(" ON CONFLICT (camera_id, rule_key, %1) DO UPDATE SET %2 = excluded.%2,"
                                " run_value = excluded.run_value, run_count = excluded.run_count,"
                                " run_start = excluded.run_start")
                     .arg(key, column);
}

} // namespace

QString insertStatement(int rowCount)
{
    return upsertStatement(QLatin1String("counter_minute"), QLatin1String("minute"), QLatin1String("value"), rowCount);
}

QString sliceInsertStatement(int rowCount)
{
    return upsertStatement(QLatin1String("counter_slice"), QLatin1String("slice"), QLatin1String("minute"), rowCount);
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

namespace {

QString recomputeText()
{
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
}

QString sumBoundariesText(bool server)
{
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
}

QString rowBoundariesText(bool server)
{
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
}

QString sliceBuildText(bool server)
{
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
}

QString sliceTotalsText(bool levels, bool server)
{
    // The slice rows of all series in a range, in any order: their half hour and totals, for
    // levels also the series' last row before it and the start of the run that row ends. The
    // caller adds them up per half hour; grouping them here would cost more than reading them.
    const QString columns = levels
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

QString sliceRangeText(bool server)
{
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
}

QString distinctMinutesText(bool server)
{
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

} // namespace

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
        return recomputeText();
    case SumBoundaries:
        return sumBoundariesText(server);
    case RowBoundaries:
        return rowBoundariesText(server);
    case SliceChunk:
        return sliceInsertStatement(kRowsPerInsert);
    case SliceDeleteAfter:
        return QStringLiteral("DELETE FROM counter_slice WHERE camera_id = ? AND rule_key = ? AND slice > ?");
    case SliceBuild:
        return sliceBuildText(server);
    case SliceSumRange:
    case SliceLevelRange:
        return sliceTotalsText(statement == SliceLevelRange, server);
    case SliceRange:
        return sliceRangeText(server);
    case StatementCount:
        break;
    case SeriesLock:
        return QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(?), hashtext(?))");
    case DistinctMinutes:
        return distinctMinutesText(server);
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

} // namespace EventSql
