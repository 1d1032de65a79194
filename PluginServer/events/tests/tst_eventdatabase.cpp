// The event database: bucket layout, sums and occupancy against rows with known totals, peaks
// and troughs with ties, daylight-saving days, hostile ids, the write transaction, queries from
// worker threads, the running totals against plain sums of the minute rows, and the schema
// upgrade. Every test runs on SQLite, and again on a throwaway PostgreSQL server when
// PS_EVENTS_BACKEND is "postgres" (CTest registers both).

#include "EventDatabase.h"
#include "EventDatabaseFactory.h"
#include "PgTestServer.h"

#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <numeric>

// Tests EventDatabase's bucketed counter queries: rows go in through the write() helper as one
// begin/write/commit transaction, and results come back through QuerySumList as bucket sums,
// bucket start times, totals, and peak and trough lists. Each slot starts from init(), which
// empties databases 0 and 1 and opens a fresh m_db on database 0; cleanup() destroys it again.
// Expected values are either hand-traced in the data rows or recomputed by minuteSums() from the
// very rows that were written. execRaw() and emptyDatabase() reach the store directly, through a
// raw Qt SQLite connection or through PgTestServer, to seed old schemas or tamper with the
// version. initTestCase() must set TZ before any local() time is built, because every expected
// bucket time is local.
Q_DECLARE_METATYPE(EventDatabase::CounterRow)

using SumListResult = IEventDatabaseControl::SumListResult;
using RuleFilter = IEventDatabaseControl::RuleFilter;
using Bucket = QPair<int, qint64>; // bucket index, expected value
using Rows = QVector<EventDatabase::CounterRow>;
using Writes = QVector<Rows>; // one transaction each, in order

namespace {

// A camera id holding a quote, "OR 1=1" and an SQL line-comment marker; the tests use it as an
// ordinary id, so its rows must be summed like any other camera's and must never widen what a
// filter matches.
const char kInjection[] = "x' OR 1=1 --";

// Text without an offset is read as local time, so every value built here depends on the TZ rule
// set in initTestCase; the assertion only fires in debug builds.
QDateTime local(const char* text)
{
    const QDateTime dt = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
    Q_ASSERT(dt.isValid());
    return dt;
}

// The minute is stored as epoch seconds of the local minute given as text; for example,
// "2024-05-06T08:00" in the test zone (CEST, UTC+2) is the instant 06:00 UTC.
EventDatabase::CounterRow row(const QString& camera, const QString& rule, const char* localMinute, qint64 value)
{
    return { camera, rule, local(localMinute).toSecsSinceEpoch(), value };
}

QList<qint64> zeros(int count)
{
    QList<qint64> list;
    for (int i = 0; i < count; ++i)
        list.append(0);
    return list;
}

// Makes one filter entry per pair, with its rules turned into a set; one camera may appear in two
// entries, as the same-camera-in-two-pairs case relies on.
RuleFilter filterOf(const QList<QPair<QString, QStringList>>& pairs)
{
    RuleFilter filter;
    for (const auto& pair : pairs)
        filter.insert({ pair.first, QSet<QString>(pair.second.begin(), pair.second.end()) });
    return filter;
}

const char* const kKinds[] = { "Door_1min_in", "Door_1min_out", "Door_1min_stay" };

// Per-minute rows of cameras A, B, C (and one with a hostile id), minutes in order, from the
// local minute from on. With gapEvery set, B and C each leave out every gapEvery-th minute, not
// the same ones.
Rows traffic(const QDateTime& from, int minutes, quint32 seed, int gapEvery = 0)
{
    // Seeded, so a given seed yields the same rows on every run and on both backends.
    QRandomGenerator random(seed);
    Rows rows;
    const qint64 first = from.toSecsSinceEpoch();
    for (int i = 0; i < minutes; ++i) {
        for (const char* camera : { "A", "B", "C", kInjection }) {
            // With gapEvery 7, B skips minutes where i % 7 == 3 and C skips those where i % 7 ==
            // 0, so in every minute at least one of B and C has rows.
            if (gapEvery > 0 && qstrcmp(camera, "B") == 0 && i % gapEvery == gapEvery / 2)
                continue;
            if (gapEvery > 0 && qstrcmp(camera, "C") == 0 && i % gapEvery == 0)
                continue;
            for (const char* kind : kKinds)
                rows.append({ QLatin1String(camera), QLatin1String(kind), first + i * 60LL,
                              qint64(random.bounded(40)) - (qstrcmp(kind, "Door_1min_stay") == 0 ? 3 : 0) });
        }
    }
    return rows;
}

// Rows of rows whose (camera, minute) passes keep, each with its value changed by delta.
Rows changed(const Rows& rows, const std::function<bool(const EventDatabase::CounterRow&)>& keep, qint64 delta)
{
    Rows result;
    // Each row is taken by value, so the input stays unchanged; a delta of 0 only selects rows,
    // which is how late fills and same-value rewrites are built.
    for (EventDatabase::CounterRow row : rows) {
        if (!keep(row))
            continue;
        row.value += delta;
        result.append(row);
    }
    return result;
}

// What a query must answer, from the minute rows themselves: the last write of a minute counts;
// a bucket sums its minutes' rows, occupancy averages the per-minute totals over the minutes
// that have rows.
QList<qint64> minuteSums(const Writes& writes, const RuleFilter& filter, int mode, const QDateTime& start,
                         const QDateTime& end, int interval)
{
    // Camera, rule and minute are joined with NUL characters, and insert overwrites an existing
    // key, so a later write, or a later row in the same write, is the value that counts. Splitting
    // the key back relies on ids that hold no NUL.
    QMap<QString, qint64> stored; // "camera\0key\0minute"
    QSet<QPair<QString, QString>> wanted;
    for (const auto& pair : filter)
        for (const QString& key : pair.second)
            wanted.insert({ pair.first, key });
    for (const Rows& rows : writes)
        for (const EventDatabase::CounterRow& row : rows)
            stored.insert(row.cameraId + QChar(0) + row.ruleKey + QChar(0) + QString::number(row.minute), row.value);
    const qint64 startMs = start.toMSecsSinceEpoch();
    const qint64 endMs = end.toMSecsSinceEpoch();
    const qint64 intervalMs = interval * 60000LL;
    // The bucket count rounds up: 08:00 to 09:10 in 30-minute buckets is 70 / 30, which gives 3.
    // An end that is not after the start gives 0 buckets.
    const int buckets = endMs > startMs ? int((endMs - startMs + intervalMs - 1) / intervalMs) : 0;
    QVector<qint64> sums(buckets, 0);
    QVector<QSet<qint64>> minutes(buckets);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        const QStringList parts = it.key().split(QChar(0));
        const qint64 minuteMs = parts[2].toLongLong() * 1000;
        // The range is half-open, so a row at exactly the end is dropped, as is any (camera, rule)
        // pair that the filter does not name.
        if (!wanted.contains({ parts[0], parts[1] }) || minuteMs < startMs || minuteMs >= endMs)
            continue;
        const int bucket = int((minuteMs - startMs) / intervalMs);
        sums[bucket] += it.value();
        // For occupancy, a minute counts once if any wanted camera or rule has a row in it,
        // whatever the bucket's length.
        minutes[bucket].insert(minuteMs);
    }
    QList<qint64> result;
    for (int k = 0; k < buckets; ++k) {
        if (mode == 0)
            result.append(sums[k]);
        else
            result.append(minutes[k].isEmpty() ? 0 : std::llround(double(sums[k]) / minutes[k].size()));
    }
    return result;
}

} // namespace

// Each slot runs between init() and cleanup(); a slot ending in _data supplies the rows for the
// slot of the same name.
class tst_EventDatabase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void bucketLayout_data();
    void bucketLayout();
    void sums_data();
    void sums();
    void peaksAndTroughsKeepEveryTie();
    void daylightSavingDays_data();
    void daylightSavingDays();
    void bucketTimesKeepTheStartsZone();
    void rejectedArguments_data();
    void rejectedArguments();
    void writesReplaceAndSurviveReopen();
    void rollbackKeepsNothing();
    void workersReadCommittedRowsAlike();
    void workersFollowCloseAndReopen();
    void runningTotalsMatchMinuteSums_data();
    void runningTotalsMatchMinuteSums();
    void upgradesMinuteRowsWithoutTotals();
    void refusesANewerSchema();

private:
    // Writes the rows as one transaction and logs the error text if any step fails.
    bool write(const QVector<EventDatabase::CounterRow>& rows);
    // Queries category VCA; if the call fails, only a warning is logged and the default result is
    // returned.
    SumListResult query(const RuleFilter& filter, int mode, const QDateTime& start, const QDateTime& end,
                        int interval);
    // The test's database (which = 0) or a second one (1), on the backend under test.
    bool openOn(EventDatabase& database, int which, QString* error);
    // Removes every stored table or file of database which, so the next open starts from nothing.
    bool emptyDatabase(int which, QString* error);
    // Statements of the test itself on database which, bypassing EventDatabase.
    bool execRaw(int which, const QStringList& statements, QString* error);

    // True when PS_EVENTS_BACKEND is "postgres"; every helper uses it to choose between the server
    // and the SQLite files.
    bool m_server = false;
    // Started only when m_server is set; it holds the two test databases.
    PgTestServer m_pg;
    // SQLite's database 0 lives at filePathIn of this directory, and database 1 at filePathIn of
    // its "other" subdirectory.
    QTemporaryDir m_dir;
    // Recreated by init() and destroyed by cleanup(); some tests reset it early to reopen the
    // store themselves.
    std::unique_ptr<EventDatabase> m_db;
};

void tst_EventDatabase::initTestCase()
{
    // A zone with daylight saving, the same on every machine (a POSIX rule needs no tz files).
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // tzset makes the C library re-read TZ. The rule is CET at UTC+1, switching to CEST from the
    // last Sunday of March until the last Sunday of October at 03:00.
    tzset();
    QVERIFY(m_dir.isValid());
    m_server = qgetenv("PS_EVENTS_BACKEND") == "postgres";
    // Without the variable, only SQLite is used and no server is started.
    if (!m_server)
        return;
    QString error;
    QVERIFY2(m_pg.start(&error), qPrintable(error));
    // When PgTestServer gives a skip reason, the whole case is skipped rather than failed.
    if (!m_pg.skipReason.isEmpty())
        QSKIP(qPrintable(m_pg.skipReason));
    // These two databases play the parts of SQLite's databases 0 and 1 for openOn and execRaw.
    QVERIFY2(m_pg.createDatabase(QStringLiteral("tst_eventdatabase"), &error), qPrintable(error));
    QVERIFY2(m_pg.createDatabase(QStringLiteral("tst_eventdatabase_other"), &error), qPrintable(error));
}

bool tst_EventDatabase::emptyDatabase(int which, QString* error)
{
    if (!m_server) {
        const QString path = which == 0 ? EventDatabase::filePathIn(m_dir.path())
                                        : EventDatabase::filePathIn(m_dir.filePath(QStringLiteral("other")));
        // The -wal and -shm companions go too, so no journal from an earlier test is replayed. A
        // file that is already absent just fails to be removed, which is ignored, so this branch
        // always reports success.
        for (const char* suffix : { "", "-wal", "-shm" })
            QFile::remove(path + QLatin1String(suffix));
        return true;
    }
    // Server databases outlive each test, so the three tables are dropped instead.
    return execRaw(which, { QStringLiteral("DROP TABLE IF EXISTS counter_minute, counter_slice, event_schema") },
                   error);
}

bool tst_EventDatabase::openOn(EventDatabase& database, int which, QString* error)
{
    if (!m_server)
        return database.open(which == 0 ? EventDatabase::filePathIn(m_dir.path())
                                        : EventDatabase::filePathIn(m_dir.filePath(QStringLiteral("other"))),
                             error);
    const QString name = which == 0 ? QStringLiteral("tst_eventdatabase") : QStringLiteral("tst_eventdatabase_other");
    return database.openServer(m_pg.settings(name), m_pg.password, error);
}

bool tst_EventDatabase::execRaw(int which, const QStringList& statements, QString* error)
{
    if (m_server) {
        const QString name =
            which == 0 ? QStringLiteral("tst_eventdatabase") : QStringLiteral("tst_eventdatabase_other");
        for (const QString& sql : statements) {
            if (!m_pg.exec(name, sql, error))
                return false;
        }
        return true;
    }
    bool ok = true;
    {
        // A separate named connection, so the test's SQL does not pass through EventDatabase.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(which == 0 ? EventDatabase::filePathIn(m_dir.path())
                                      : EventDatabase::filePathIn(m_dir.filePath(QStringLiteral("other"))));
        ok = db.open();
        // Stops at the first statement that fails and reports it together with its SQL text.
        for (int i = 0; ok && i < statements.size(); ++i) {
            QSqlQuery query(db);
            ok = query.exec(statements[i]);
            if (!ok)
                *error = QStringLiteral("%1: %2").arg(statements[i], query.lastError().text());
        }
        // Only a failed open still leaves the connection closed here, so this reports the open
        // error; a statement error stays as it was set above.
        if (!db.isOpen())
            *error = db.lastError().text();
    }
    // The block above has already destroyed the QSqlDatabase and QSqlQuery objects, which Qt
    // requires before a connection name is removed.
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return ok;
}

void tst_EventDatabase::init()
{
    m_db = std::make_unique<EventDatabase>();
    QString error;
    // Both databases are emptied before anything is opened, so no rows or schema from an earlier
    // test remain.
    QVERIFY2(emptyDatabase(0, &error) && emptyDatabase(1, &error), qPrintable(error));
    QVERIFY2(openOn(*m_db, 0, &error), qPrintable(error));
}

void tst_EventDatabase::cleanup()
{
    // The database is closed before its directory is deleted; server tables are dropped by the
    // next init() instead.
    m_db.reset();
    if (m_server)
        return;
    QDir(m_dir.path()).removeRecursively();
    // Recreates the temporary directory itself, so the next test has its directory again.
    QDir().mkpath(m_dir.path());
}

bool tst_EventDatabase::write(const QVector<EventDatabase::CounterRow>& rows)
{
    QString error;
    // The calls run in order and stop at the first failure; on failure no rollback is issued here.
    const bool ok = m_db->beginWrite(&error) && m_db->writeRows(rows, &error) && m_db->commitWrite(&error);
    if (!ok)
        qWarning("write failed: %s", qPrintable(error));
    return ok;
}

SumListResult tst_EventDatabase::query(const RuleFilter& filter, int mode, const QDateTime& start,
                                       const QDateTime& end, int interval)
{
    SumListResult result;
    if (!m_db->QuerySumList(QStringLiteral("VCA"), filter, mode, start, end, interval, 0, result, mode == 0))
        qWarning("QuerySumList failed");
    return result;
}

void tst_EventDatabase::bucketLayout_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QDateTime>("end");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("buckets");
    QTest::addColumn<QDateTime>("lastBucket");

    // An end of 23:59:59.999 gives 24 hourly buckets, the last starting at 23:00.
    QTest::newRow("whole-day-hourly") << local("2024-05-06T00:00:00.000") << local("2024-05-06T23:59:59.999") << 60
                                      << 24 << local("2024-05-06T23:00:00");
    QTest::newRow("opening-hours-hourly") << local("2024-05-06T08:00:00") << local("2024-05-06T19:59:59") << 60
                                          << 12 << local("2024-05-06T19:00:00");
    // 08:00 to 09:10 in 30-minute buckets is 70 minutes, which rounds up to 3 buckets, the last
    // starting at 09:00.
    QTest::newRow("end-inside-last-bucket") << local("2024-05-06T08:00:00") << local("2024-05-06T09:10:00") << 30
                                            << 3 << local("2024-05-06T09:00:00");
    // An end exactly on a bucket start opens no bucket: 60 minutes give 2 buckets.
    QTest::newRow("end-on-bucket-start") << local("2024-05-06T08:00:00") << local("2024-05-06T09:00:00") << 30 << 2
                                         << local("2024-05-06T08:30:00");
    QTest::newRow("over-midnight") << local("2024-05-06T22:00:00") << local("2024-05-07T01:59:59") << 60 << 4
                                   << local("2024-05-07T01:00:00");
    // A single 1440-minute bucket starts at the range start, even though it runs past the end.
    QTest::newRow("interval-longer-than-range") << local("2024-05-06T08:00:00") << local("2024-05-06T08:10:00")
                                                << 1440 << 1 << local("2024-05-06T08:00:00");
    // These last two rows expect no buckets and no times.
    QTest::newRow("empty-range") << local("2024-05-06T08:00:00") << local("2024-05-06T08:00:00") << 30 << 0
                                 << QDateTime();
    QTest::newRow("end-before-start") << local("2024-05-06T09:00:00") << local("2024-05-06T08:00:00") << 30 << 0
                                      << QDateTime();
}

void tst_EventDatabase::bucketLayout()
{
    QFETCH(QDateTime, start);
    QFETCH(QDateTime, end);
    QFETCH(int, interval);
    QFETCH(int, buckets);
    QFETCH(QDateTime, lastBucket);

    // No rows are written, so every bucket must read 0.
    const SumListResult result = query(filterOf({ { "A", { "Door_1min_in" } } }), 0, start, end, interval);
    QCOMPARE(result.sumList.size(), buckets);
    QCOMPARE(result.dtList.size(), buckets);
    QCOMPARE(result.sumOfAll, qint64(0));
    if (buckets == 0) {
        // With no buckets, the peak stays at the smallest qint64 and the trough at the largest.
        QCOMPARE(result.peakVal, std::numeric_limits<qint64>::min());
        QCOMPARE(result.troughVal, std::numeric_limits<qint64>::max());
        QVERIFY(result.peakDtList.isEmpty() && result.troughDtList.isEmpty());
        return;
    }
    QCOMPARE(result.dtList.first(), start);
    QCOMPARE(result.dtList.last(), lastBucket);
    QCOMPARE(result.sumList, zeros(buckets));
    // Every bucket is empty, so every bucket is both a peak and a trough.
    QCOMPARE(result.peakVal, qint64(0));
    QCOMPARE(result.troughVal, qint64(0));
    QCOMPARE(result.peakDtList, result.dtList);
    QCOMPARE(result.troughDtList, result.dtList);
}

void tst_EventDatabase::sums_data()
{
    QTest::addColumn<RuleFilter>("filter");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QList<qint64>>("expected");

    const QString in = QStringLiteral("Door_1min_in");
    const QString out = QStringLiteral("Door_1min_out");
    const QString stay = QStringLiteral("Door_1min_stay");
    // Buckets of 60 minutes over 08:00-11:00; see sums() for the rows.
    QTest::newRow("two-cameras-entries") << filterOf({ { "A", { in } }, { "B", { in } } }) << 0
                                         << QList<qint64> { 16, 24, 5 };
    // A's entries 6 plus its out value of 100 give 106, and out has nothing later.
    QTest::newRow("one-camera-two-rules") << filterOf({ { "A", { in, out } } }) << 0 << QList<qint64> { 106, 4, 5 };
    QTest::newRow("cameras-with-different-rules") << filterOf({ { "A", { in, out } }, { "B", { in } } }) << 0
                                                  << QList<qint64> { 116, 24, 5 };
    // A with the in key is named in both entries but must be counted once, which gives the same
    // result as one-camera-two-rules.
    QTest::newRow("same-camera-in-two-pairs") << filterOf({ { "A", { in } }, { "A", { in, out } } }) << 0
                                              << QList<qint64> { 106, 4, 5 };
    QTest::newRow("unknown-camera") << filterOf({ { "Z", { in } } }) << 0 << QList<qint64> { 0, 0, 0 };
    // A camera without rules, and an empty filter, select nothing, but the buckets still appear,
    // each with 0.
    QTest::newRow("camera-without-rules") << filterOf({ { "A", {} } }) << 0 << QList<qint64> { 0, 0, 0 };
    QTest::newRow("empty-filter") << RuleFilter() << 0 << QList<qint64> { 0, 0, 0 };
    // In mode 0, A's stay values 3 + 4 + 4 and B's 1 + 2 give 14, and A's 1 + 2 gives 3.
    QTest::newRow("occupancy-summed-in-mode-0") << filterOf({ { "A", { stay } }, { "B", { stay } } }) << 0
                                                << QList<qint64> { 14, 3, 0 };
    // Per minute 4, 4, 6 -> 14/3; then 1.5; then no rows.
    QTest::newRow("occupancy-mean-of-minute-totals") << filterOf({ { "A", { stay } }, { "B", { stay } } }) << 1
                                                     << QList<qint64> { 5, 2, 0 };
    // N's minutes hold -1 and -2, whose mean of -1.5 rounds to -2.
    QTest::newRow("occupancy-negative-half-rounds-away") << filterOf({ { "N", { stay } } }) << 1
                                                         << QList<qint64> { -2, 0, 0 };
    // The hostile id's single row, 7 at 08:10, must come back in the first bucket.
    QTest::newRow("injection-id-is-data") << filterOf({ { kInjection, { in } } }) << 0 << QList<qint64> { 7, 0, 0 };
    // A rule key carrying a quote and OR must match no row.
    QTest::newRow("injection-rule-is-data") << filterOf({ { "A", { "Door_1min_in') OR (1=1" } } }) << 0
                                            << QList<qint64> { 0, 0, 0 };
}

void tst_EventDatabase::sums()
{
    QFETCH(RuleFilter, filter);
    QFETCH(int, mode);
    QFETCH(QList<qint64>, expected);

    const QString in = QStringLiteral("Door_1min_in");
    const QString out = QStringLiteral("Door_1min_out");
    const QString stay = QStringLiteral("Door_1min_stay");
    // The rows at 07:59 and 11:00 carry 10000, and C's row carries 1000, so a bucket edge that is
    // off by one or a filter that leaks shows up at once in the sums.
    QVERIFY(write({
        row("A", in, "2024-05-06T07:59", 10000), // before the range
        row("A", in, "2024-05-06T08:00", 1),
        row("A", in, "2024-05-06T08:01", 2),
        row("A", in, "2024-05-06T08:59", 3),
        row("A", in, "2024-05-06T09:00", 4),
        row("A", in, "2024-05-06T10:30", 5),
        row("A", in, "2024-05-06T11:00", 10000), // the range ends here
        row("A", out, "2024-05-06T08:30", 100),
        row("B", in, "2024-05-06T08:30", 10),
        row("B", in, "2024-05-06T09:59", 20),
        row("C", in, "2024-05-06T08:00", 1000),
        row(kInjection, in, "2024-05-06T08:10", 7),
        row("A", stay, "2024-05-06T08:00", 3),
        row("A", stay, "2024-05-06T08:01", 4),
        row("A", stay, "2024-05-06T08:02", 4),
        row("B", stay, "2024-05-06T08:00", 1),
        row("B", stay, "2024-05-06T08:02", 2),
        row("A", stay, "2024-05-06T09:00", 1),
        row("A", stay, "2024-05-06T09:01", 2),
        row("N", stay, "2024-05-06T08:00", -1),
        row("N", stay, "2024-05-06T08:01", -2),
    }));

    const SumListResult result =
        query(filter, mode, local("2024-05-06T08:00:00"), local("2024-05-06T11:00:00"), 60);
    QCOMPARE(result.sumList, expected);
    QCOMPARE(result.dtList,
             (QList<QDateTime> { local("2024-05-06T08:00"), local("2024-05-06T09:00"), local("2024-05-06T10:00") }));
    // The total, peak and trough follow from the expected list; for two-cameras-entries they are
    // 45, 24 and 5.
    QCOMPARE(result.sumOfAll, std::accumulate(expected.begin(), expected.end(), qint64(0)));
    QCOMPARE(result.peakVal, *std::max_element(expected.begin(), expected.end()));
    QCOMPARE(result.troughVal, *std::min_element(expected.begin(), expected.end()));
}

void tst_EventDatabase::peaksAndTroughsKeepEveryTie()
{
    const QString in = QStringLiteral("Door_1min_in");
    // Half-hour buckets 5, 0, 5, 2, 0, 5 from 12:00.
    QVERIFY(write({
        row("A", in, "2024-05-06T12:00", 2),
        row("A", in, "2024-05-06T12:29", 3),
        row("A", in, "2024-05-06T13:15", 5),
        row("A", in, "2024-05-06T13:30", 2),
        row("A", in, "2024-05-06T14:30", 5),
    }));
    const SumListResult result =
        query(filterOf({ { "A", { in } } }), 0, local("2024-05-06T12:00"), local("2024-05-06T15:00"), 30);
    // 12:00 and 12:29 share the first half hour (2 + 3), 13:15 falls in the 13:00 bucket, and
    // 13:30 starts a bucket of its own.
    QCOMPARE(result.sumList, (QList<qint64> { 5, 0, 5, 2, 0, 5 }));
    QCOMPARE(result.sumOfAll, qint64(17));
    QCOMPARE(result.peakVal, qint64(5));
    // All three buckets that hold 5 are listed in time order, and both empty buckets appear as
    // troughs.
    QCOMPARE(result.peakDtList,
             (QList<QDateTime> { local("2024-05-06T12:00"), local("2024-05-06T13:00"), local("2024-05-06T14:30") }));
    QCOMPARE(result.troughVal, qint64(0));
    QCOMPARE(result.troughDtList, (QList<QDateTime> { local("2024-05-06T12:30"), local("2024-05-06T14:00") }));
}

void tst_EventDatabase::daylightSavingDays_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QVector<qint64>>("rowsUtc"); // epoch seconds with value 1 + their position
    QTest::addColumn<int>("buckets");
    QTest::addColumn<QList<Bucket>>("expected");
    QTest::addColumn<QString>("thirdBucket"); // local label of bucket 2

    auto utc = [](const char* text) {
        return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toSecsSinceEpoch();
    };
    // 31 March 2024: 02:00 CET becomes 03:00 CEST (01:00 UTC); the day has 23 hours.
    QTest::newRow("clocks-forward") << QDate(2024, 3, 31)
                                    << QVector<qint64> { utc("2024-03-31T00:30:00Z"), utc("2024-03-31T01:30:00Z") }
                                    << 23
                                    << QList<Bucket> { { 1, 1 }, { 2, 2 } } << "03:00";
    // 27 October 2024: 03:00 CEST becomes 02:00 CET (01:00 UTC); 02:xx happens twice, 25 hours.
    QTest::newRow("clocks-back") << QDate(2024, 10, 27)
                                 << QVector<qint64> { utc("2024-10-26T23:30:00Z"), utc("2024-10-27T00:30:00Z"),
                                                      utc("2024-10-27T01:30:00Z"), utc("2024-10-27T02:30:00Z") }
                                 << 25 << QList<Bucket> { { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 } } << "02:00";
}

void tst_EventDatabase::daylightSavingDays()
{
    QFETCH(QDate, day);
    QFETCH(QVector<qint64>, rowsUtc);
    QFETCH(int, buckets);
    QFETCH(QList<Bucket>, expected);
    QFETCH(QString, thirdBucket);

    QVector<EventDatabase::CounterRow> rows;
    // Each row's value is its position plus 1, so the sum in each bucket shows which row landed
    // there.
    for (int i = 0; i < rowsUtc.size(); ++i)
        rows.append({ QStringLiteral("A"), QStringLiteral("Door_1min_in"), rowsUtc[i], i + 1 });
    QVERIFY(write(rows));
    // The range runs from local midnight to the day's last millisecond, and the buckets advance by
    // elapsed hours, so the day has 23 or 25 of them.
    const QDateTime start(day, QTime(0, 0));
    const SumListResult result = query(filterOf({ { "A", { "Door_1min_in" } } }), 0, start,
                                       QDateTime(day, QTime(23, 59, 59, 999)), 60);
    QCOMPARE(result.sumList.size(), buckets);
    // Bucket 2 starts two elapsed hours after midnight. On 31 March that instant is 01:00 UTC,
    // which reads 03:00 CEST; on 27 October it is 00:00 UTC, the first 02:00 CEST.
    QCOMPARE(result.dtList.value(2).toString(QStringLiteral("hh:mm")), thirdBucket);
    // 22 elapsed hours after midnight on the short day, and 24 on the long one, both read 23:00
    // local.
    QCOMPARE(result.dtList.last(), QDateTime(day, QTime(23, 0)));
    QList<qint64> expectedSums = zeros(buckets);
    for (const Bucket& bucket : expected)
        expectedSums[bucket.first] = bucket.second;
    QCOMPARE(result.sumList, expectedSums);
    // Consecutive bucket starts are exactly 3600 s apart, even across the clock change.
    for (int i = 1; i < buckets; ++i)
        QCOMPARE(result.dtList[i - 1].secsTo(result.dtList[i]), 3600);
}

void tst_EventDatabase::bucketTimesKeepTheStartsZone()
{
    // Repeated ranges reuse their bucket times; the same instants as UTC or at an offset must not.
    const RuleFilter filter = filterOf({ { "A", { "Door_1min_in" } } });
    const QDateTime start = local("2024-05-06T08:00");
    const QDateTime end = local("2024-05-06T10:00");
    // The local start comes again after the UTC one, so a layout reused for the local range is
    // checked after another zone has been served. The +01:00 offset differs from CEST's +02:00 in
    // May.
    for (const QDateTime& from : { start, start.toUTC(), start, start.toOffsetFromUtc(3600) }) {
        const SumListResult result = query(filter, 0, from, end, 60);
        QCOMPARE(result.dtList.size(), 2);
        // QDateTime equality compares instants, so this holds for every zone; the next two lines
        // check the zone itself.
        QCOMPARE(result.dtList.last(), start.addSecs(3600));
        QCOMPARE(result.dtList.last().timeSpec(), from.timeSpec());
        QCOMPARE(result.dtList.last().offsetFromUtc(), from.offsetFromUtc());
    }
}

void tst_EventDatabase::rejectedArguments_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QDateTime>("start");

    const QDateTime start = local("2024-05-06T08:00");
    QTest::newRow("zero-interval") << "VCA" << 0 << 0 << start;
    QTest::newRow("negative-interval") << "VCA" << 0 << -30 << start;
    QTest::newRow("unknown-mode") << "VCA" << 2 << 30 << start;
    QTest::newRow("unknown-category") << "LPR" << 0 << 30 << start;
    QTest::newRow("invalid-start") << "VCA" << 0 << 30 << QDateTime();
    // From 2000 to 12:00 on 2024-05-06 in one-minute buckets would be about 12.8 million buckets.
    QTest::newRow("millions-of-buckets") << "VCA" << 0 << 1 << local("2000-01-01T00:00");
}

void tst_EventDatabase::rejectedArguments()
{
    QFETCH(QString, category);
    QFETCH(int, mode);
    QFETCH(int, interval);
    QFETCH(QDateTime, start);

    SumListResult result;
    // Prefilled, so the test can see that a refused call leaves the list empty.
    result.sumList = { 1, 2 };
    QVERIFY(!m_db->QuerySumList(category, filterOf({ { "A", { "Door_1min_in" } } }), mode, start,
                                local("2024-05-06T12:00"), interval, 0, result, true));
    QVERIFY(result.sumList.isEmpty());
}

void tst_EventDatabase::writesReplaceAndSurviveReopen()
{
    const QString in = QStringLiteral("Door_1min_in");
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 5), row("A", in, "2024-05-06T08:01", 6) }));
    // Replaces the 5 at 08:00 with 1, while 08:01 keeps 6.
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 1) }));

    auto database = QSharedPointer<EventDatabase>::create();
    EventDatabaseFactory factory(database);
    QSharedPointer<IEventDatabaseControl> control;
    // A factory over a database that has not been opened gives no control and leaves the pointer
    // null.
    QVERIFY(!factory.GetEventDatabaseControl(control));
    QVERIFY(!control);

    // The test's own database is closed, so the rows are read only through the second instance's
    // connection.
    m_db.reset();
    QString error;
    QVERIFY2(openOn(*database, 0, &error), qPrintable(error));
    QVERIFY(factory.GetEventDatabaseControl(control));
    QVERIFY(control);
    SumListResult result;
    QVERIFY(control->QuerySumList(QStringLiteral("VCA"), filterOf({ { "A", { in } } }), 0, local("2024-05-06T08:00"),
                                  local("2024-05-06T08:02"), 1, 0, result, true));
    // One-minute buckets over 08:00 to 08:02: the replaced 1, then 6.
    QCOMPARE(result.sumList, (QList<qint64> { 1, 6 }));
}

void tst_EventDatabase::rollbackKeepsNothing()
{
    const QString in = QStringLiteral("Door_1min_in");
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 5) }));
    QString error;
    QVERIFY(m_db->beginWrite(&error));
    // Inside the open transaction, these rows would replace 08:00 and add 08:01.
    QVERIFY(m_db->writeRows({ row("A", in, "2024-05-06T08:00", 9), row("A", in, "2024-05-06T08:01", 9) }, &error));
    // A row that is not on a minute boundary fails the batch.
    QVERIFY(!m_db->writeRows({ { QStringLiteral("A"), in, local("2024-05-06T08:02").toSecsSinceEpoch() + 30, 1 } },
                             &error));
    QVERIFY2(error.contains(QLatin1String("not the start of a minute")), qPrintable(error));
    // After the rollback, 08:00 must still read 5 and 08:01 must have nothing: 5, 0, 0.
    m_db->rollbackWrite();

    const SumListResult result =
        query(filterOf({ { "A", { in } } }), 0, local("2024-05-06T08:00"), local("2024-05-06T08:03"), 1);
    QCOMPARE(result.sumList, (QList<qint64> { 5, 0, 0 }));
}

void tst_EventDatabase::workersReadCommittedRowsAlike()
{
    const QString in = QStringLiteral("Door_1min_in");
    // Interval 1 gives 5, 6, 0, 6 and interval 2 gives 11, 6 over 08:00 to 08:04.
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 5), row("A", in, "2024-05-06T08:01", 6),
                    row("A", in, "2024-05-06T08:03", 6) }));
    const RuleFilter filter = filterOf({ { "A", { in } } });
    const QDateTime start = local("2024-05-06T08:00");
    const QDateTime end = local("2024-05-06T08:04");
    // Two layouts, so that each worker's bucket times are made anew now and then.
    const QList<int> intervals { 1, 2 };
    QList<SumListResult> expected;
    for (int interval : intervals)
        expected << query(filter, 0, start, end, interval);

    // Rows written but not committed on the owner's connection: no worker may see them.
    QString error;
    QVERIFY2(m_db->beginWrite(&error), qPrintable(error));
    QVERIFY2(m_db->writeRows({ row("A", in, "2024-05-06T08:00", 100) }, &error), qPrintable(error));
    // 16 queries on at most 4 threads alternate between the two layouts by i % 2.
    constexpr int kQueries = 16;
    QVector<SumListResult> results(kQueries);
    QVector<char> answered(kQueries, 0);
    {
        QThreadPool workers;
        workers.setMaxThreadCount(4);
        for (int i = 0; i < kQueries; ++i) {
            // Each task writes only its own index of answered and results; the captured references
            // stay valid because waitForDone returns before the block ends.
            workers.start([&, i] {
                answered[i] = m_db->QuerySumList(QStringLiteral("VCA"), filter, 0, start, end,
                                                 intervals.at(i % intervals.size()), 0, results[i], true);
            });
        }
        QVERIFY(workers.waitForDone(60000));
    }
    // The rollback comes only after every worker has finished, so the 100 was pending during all
    // of their queries.
    m_db->rollbackWrite();

    for (int i = 0; i < kQueries; ++i) {
        const SumListResult& want = expected.at(i % intervals.size());
        QVERIFY2(answered[i], qPrintable(QString::number(i)));
        QCOMPARE(results[i].sumList, want.sumList);
        QCOMPARE(results[i].dtList, want.dtList);
        QCOMPARE(results[i].sumOfAll, want.sumOfAll);
        QCOMPARE(results[i].peakDtList, want.peakDtList);
        QCOMPARE(results[i].troughDtList, want.troughDtList);
    }
    // The uncommitted 100 at 08:00 must not show; the committed 5 must.
    QCOMPARE(expected.first().sumList, (QList<qint64> { 5, 6, 0, 6 }));
}

void tst_EventDatabase::workersFollowCloseAndReopen()
{
    const QString in = QStringLiteral("Door_1min_in");
    const RuleFilter filter = filterOf({ { "A", { in } } });
    // One worker thread, so that every query runs on the same thread and its connection.
    QThreadPool worker;
    worker.setMaxThreadCount(1);
    // Waits for the task before reading answered and sums, which the task sets through references.
    const auto onWorker = [&](QList<qint64>* sums) {
        bool answered = false;
        worker.start([&] {
            SumListResult result;
            answered = m_db->QuerySumList(QStringLiteral("VCA"), filter, 0, local("2024-05-06T08:00"),
                                          local("2024-05-06T08:01"), 1, 0, result, true);
            *sums = result.sumList;
        });
        return worker.waitForDone(30000) && answered;
    };

    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 5) }));
    QList<qint64> sums;
    QVERIFY(onWorker(&sums));
    QCOMPARE(sums, QList<qint64> { 5 });

    m_db->close();
    // Once the database is closed, the worker thread's query must fail.
    QVERIFY(!onWorker(&sums));

    QString error;
    // Database 1 was emptied by init(), so reading 7 rather than database 0's 5 shows that the
    // worker's connection follows the reopen.
    QVERIFY2(openOn(*m_db, 1, &error), qPrintable(error));
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 7) }));
    QVERIFY(onWorker(&sums));
    QCOMPARE(sums, QList<qint64> { 7 });
}

void tst_EventDatabase::runningTotalsMatchMinuteSums_data()
{
    QTest::addColumn<Writes>("writes");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QDateTime>("end");
    QTest::addColumn<int>("interval");

    const QDateTime opening = local("2024-05-06T08:00");
    // Seed 1 gives 14 hours of rows for each camera from 08:00, up to 21:59.
    const Rows day = traffic(opening, 14 * 60, 1);
    // Returns a predicate that is true for minutes in the half-open range from from to to.
    const auto minuteIs = [](const char* from, const char* to) {
        const qint64 a = local(from).toSecsSinceEpoch();
        const qint64 b = local(to).toSecsSinceEpoch();
        return [a, b](const EventDatabase::CounterRow& row) { return row.minute >= a && row.minute < b; };
    };
    const auto all = [](const EventDatabase::CounterRow&) { return true; };

    QTest::newRow("whole-day-hourly") << Writes { day } << local("2024-05-06T00:00") << local("2024-05-06T23:59:59.999")
                                      << 60;
    // 08:17 to 21:40 is 803 minutes, which makes 18 buckets of 45 minutes; the last one runs past
    // the end.
    QTest::newRow("start-off-the-hour-45-minutes") << Writes { day } << local("2024-05-06T08:17")
                                                   << local("2024-05-06T21:40") << 45;
    // The start is not on a minute: the 09:03 row lies before it and is dropped, and 176.5 minutes
    // make 26 seven-minute buckets.
    QTest::newRow("seven-minute-buckets") << Writes { day } << local("2024-05-06T09:03:30") << local("2024-05-06T12:00")
                                          << 7;
    QTest::newRow("one-bucket-wider-than-the-data") << Writes { day } << local("2024-05-06T00:00")
                                                    << local("2024-05-07T00:00") << 1440;
    // The window starts before the data's first row and ends after its last.
    QTest::newRow("window-over-the-opening-edges") << Writes { day } << local("2024-05-06T07:30")
                                                   << local("2024-05-06T22:30") << 60;
    // The data runs from 20:00 to 05:59 the next day; the window crosses midnight inside it.
    QTest::newRow("over-midnight") << Writes { traffic(local("2024-05-06T20:00"), 10 * 60, 2) }
                                   << local("2024-05-06T21:10") << local("2024-05-07T04:00") << 60;
    // 23 × 60 minutes from local midnight exactly cover the short day, and 25 × 60 cover the long
    // one below.
    QTest::newRow("clocks-forward-day") << Writes { traffic(local("2024-03-31T00:00"), 23 * 60, 3) }
                                        << local("2024-03-31T00:00") << local("2024-03-31T23:59:59.999") << 60;
    QTest::newRow("clocks-back-day") << Writes { traffic(local("2024-10-27T00:00"), 25 * 60, 4) }
                                     << local("2024-10-27T00:00") << local("2024-10-27T23:59:59.999") << 30;
    QTest::newRow("gaps-in-one-camera") << Writes { traffic(opening, 6 * 60, 5, 7) } << local("2024-05-06T08:10")
                                        << local("2024-05-06T14:00") << 30;
    // Every seventh minute of B comes in a later write.
    const Rows gappy = traffic(opening, 6 * 60, 6, 7);
    const Rows whole = traffic(opening, 6 * 60, 6);
    const qint64 openingSecs = opening.toSecsSinceEpoch();
    // Picks the B rows at minute offsets where offset % 7 == 3, exactly the minutes gappy left out
    // for B (gapEvery / 2 = 3). Their values come from the gapless series, whose random draws
    // differ from gappy's.
    const Rows fills = changed(whole, [openingSecs](const EventDatabase::CounterRow& row) {
        return row.cameraId == QLatin1String("B") && (row.minute - openingSecs) / 60 % 7 == 3;
    }, 0);
    QTest::newRow("late-rows-fill-gaps") << Writes { gappy, fills } << local("2024-05-06T08:00")
                                         << local("2024-05-06T14:00") << 20;
    QTest::newRow("late-rows-fill-gaps-half-hourly") << Writes { gappy, fills } << local("2024-05-06T07:00")
                                                     << local("2024-05-06T14:30") << 30;
    // Adds 7 to every row from 10:05 up to 10:49, in a second write.
    QTest::newRow("replaced-rows-in-the-middle") << Writes { day, changed(day, minuteIs("2024-05-06T10:05",
                                                                                      "2024-05-06T10:50"), 7) }
                                                 << local("2024-05-06T08:00") << local("2024-05-06T22:00") << 60;
    // Rewrites only 21:59, the last minute of the data, lowering it by 5.
    QTest::newRow("replaced-last-minute") << Writes { day, changed(day, minuteIs("2024-05-06T21:59",
                                                                               "2024-05-06T22:00"), -5) }
                                          << local("2024-05-06T21:00") << local("2024-05-06T22:00") << 30;
    // One write that appends, replaces, goes back before the first row and names a minute twice.
    const Rows morning = traffic(opening, 4 * 60, 8);
    Rows mixed = traffic(local("2024-05-06T12:00"), 60, 9);
    mixed += changed(morning, minuteIs("2024-05-06T09:00", "2024-05-06T09:10"), 3);
    // Five minutes from 07:00, before morning's first row at 08:00.
    mixed += traffic(local("2024-05-06T07:00"), 5, 10);
    // 09:05 is also in the +3 rows added above; being later in the same write, the +11 value must
    // win, as minuteSums' overwrite assumes.
    mixed += changed(morning, minuteIs("2024-05-06T09:05", "2024-05-06T09:06"), 11);
    // 25-minute buckets from 06:50 start before every row.
    QTest::newRow("late-replaced-and-twice-in-one-write") << Writes { morning, mixed } << local("2024-05-06T06:50")
                                                          << local("2024-05-06T13:30") << 25;
    QTest::newRow("late-replaced-and-twice-hourly") << Writes { morning, mixed } << local("2024-05-06T06:00")
                                                    << local("2024-05-06T13:00") << 60;
    // Written in two parts with a night between: the half hours of the gap hold the evening's totals.
    QTest::newRow("two-days-in-two-writes") << Writes { traffic(opening, 14 * 60, 14),
                                                        traffic(local("2024-05-07T08:00"), 14 * 60, 15) }
                                            << local("2024-05-06T00:00") << local("2024-05-08T00:00") << 30;
    // Windows inside the data, where every boundary has its slice rows. The cameras pause inside
    // one half hour, A last, and start again at the next: that bucket's rows run from its start
    // to different last minutes; an hour-wide bucket has a gap and runs that start inside it.
    const auto pause = [](const EventDatabase::CounterRow& row) {
        // The filter rule keeps a row unless it falls in the pause: A pauses from 10:15 and every
        // other camera from 10:10, all until 10:30.
        const char* from = row.cameraId == QLatin1String("A") ? "2024-05-06T10:15" : "2024-05-06T10:10";
        return !(row.minute >= local(from).toSecsSinceEpoch()
                 && row.minute < local("2024-05-06T10:30").toSecsSinceEpoch());
    };
    // Seed 15 covers 07:00 to 14:59, so the 08:00 to 14:00 windows lie wholly inside the data.
    const Rows paused = changed(traffic(local("2024-05-06T07:00"), 8 * 60, 15), pause, 0);
    QTest::newRow("inside-the-data-half-hourly") << Writes { paused } << local("2024-05-06T08:00")
                                                 << local("2024-05-06T14:00") << 30;
    QTest::newRow("inside-the-data-hourly") << Writes { paused } << local("2024-05-06T08:00")
                                            << local("2024-05-06T14:00") << 60;
    // Rewriting every row with the same value must leave every bucket unchanged; the buckets here
    // are 90 minutes wide.
    QTest::newRow("replaced-by-the-same-values") << Writes { day, changed(day, all, 0) } << local("2024-05-06T08:00")
                                                 << local("2024-05-06T22:00") << 90;
    // Gaps of more than a day: slice rows reach a day past a row, so boundaries deep in the gap
    // have none and take the totals of the row before them.
    const Rows thirdDay = traffic(local("2024-05-09T08:00"), 14 * 60, 16);
    // 6 and 9 May in one write, with 7 and 8 May empty between them.
    QTest::newRow("gap-of-days-in-one-write") << Writes { day + thirdDay } << local("2024-05-06T00:00")
                                              << local("2024-05-10T00:00") << 30;
    QTest::newRow("gap-of-days-in-two-writes-hourly") << Writes { day, thirdDay } << local("2024-05-06T20:00")
                                                      << local("2024-05-09T12:00") << 60;
    // Ten years on, then a late day between: the series is recomputed over the gap.
    const Rows tenYearsOn = traffic(local("2034-05-06T08:00"), 90, 17);
    const Rows between = traffic(local("2024-05-07T08:00"), 14 * 60, 18);
    // The third write lands between 2024 and 2034; the windows check both the early days and the
    // far side of the gap.
    QTest::newRow("late-day-before-a-ten-year-gap") << Writes { day, tenYearsOn, between } << local("2024-05-06T00:00")
                                                    << local("2024-05-09T00:00") << 30;
    QTest::newRow("ten-years-on-after-a-late-day") << Writes { day, tenYearsOn, between } << local("2034-05-05T00:00")
                                                   << local("2034-05-07T00:00") << 30;
    QTest::newRow("ten-years-on-hourly") << Writes { day + tenYearsOn + between } << local("2034-05-06T06:00")
                                         << local("2034-05-06T12:00") << 60;
}

void tst_EventDatabase::runningTotalsMatchMinuteSums()
{
    QFETCH(Writes, writes);
    QFETCH(QDateTime, start);
    QFETCH(QDateTime, end);
    QFETCH(int, interval);

    // The writes go in one by one and in order, each as its own transaction, as minuteSums
    // assumes.
    for (const Rows& rows : qAsConst(writes))
        QVERIFY(write(rows));
    // Mode 0 checks sums of the in key and mode 1 the occupancy of the stay key, each under three
    // filters.
    for (int mode : { 0, 1 }) {
        const QString key = QLatin1String(mode == 0 ? "Door_1min_in" : "Door_1min_stay");
        const RuleFilter both = filterOf({ { "A", { key } }, { "B", { key } }, { kInjection, { key } } });
        // In mode 1, B's out rows join the stay rows in the per-minute totals.
        const RuleFilter single = filterOf({ { "B", { key, QStringLiteral("Door_1min_out") } } });
        // B and C, whose gaps never share a minute.
        const RuleFilter gappy = filterOf({ { "B", { key } }, { "C", { key } } });
        for (const RuleFilter& filter : { both, single, gappy }) {
            const QList<qint64> expected = minuteSums(writes, filter, mode, start, end, interval);
            // Guards against a window that selects no rows, where zeros on both sides would prove
            // nothing.
            QVERIFY(std::any_of(expected.begin(), expected.end(), [](qint64 v) { return v != 0; }));
            const SumListResult result = query(filter, mode, start, end, interval);
            QCOMPARE(result.sumList, expected);
            QCOMPARE(result.sumOfAll, std::accumulate(expected.begin(), expected.end(), qint64(0)));
        }
    }
}

void tst_EventDatabase::upgradesMinuteRowsWithoutTotals()
{
    // A database as the first version of the host left it: minute rows only, schema 1.
    m_db.reset();
    QString error;
    QVERIFY2(emptyDatabase(0, &error), qPrintable(error));
    // Three hours from 08:00, seed 12, with gaps every 5 minutes for B and C.
    const Rows rows = traffic(local("2024-05-06T08:00"), 3 * 60, 12, 5);
    // The same minute table on each backend, in that backend's column types; only SQLite records
    // the version, through user_version.
    QStringList statements {
        m_server ? QStringLiteral("CREATE TABLE counter_minute (camera_id TEXT NOT NULL, rule_key TEXT NOT NULL,"
                                  " minute BIGINT NOT NULL, value BIGINT NOT NULL,"
                                  " PRIMARY KEY (camera_id, rule_key, minute))")
                 : QStringLiteral("CREATE TABLE counter_minute (camera_id TEXT NOT NULL, rule_key TEXT NOT NULL,"
                                  " minute INTEGER NOT NULL, value INTEGER NOT NULL,"
                                  " PRIMARY KEY (camera_id, rule_key, minute)) WITHOUT ROWID")
    };
    if (!m_server)
        statements << QStringLiteral("PRAGMA user_version = 1");
    QStringList values;
    for (const EventDatabase::CounterRow& row : rows) {
        // The values are pasted into the SQL text inside quotes, so the id holding a quote is left
        // out; the filters below name only A and B.
        if (row.cameraId == QLatin1String(kInjection))
            continue;
        values << QStringLiteral("('%1', '%2', %3, %4)").arg(row.cameraId, row.ruleKey).arg(row.minute).arg(row.value);
    }
    statements << QStringLiteral("INSERT INTO counter_minute VALUES ") + values.join(QLatin1String(", "));
    QVERIFY2(execRaw(0, statements, &error), qPrintable(error));

    m_db = std::make_unique<EventDatabase>();
    QVERIFY2(openOn(*m_db, 0, &error), qPrintable(error));
    const RuleFilter in = filterOf({ { "A", { "Door_1min_in" } }, { "B", { "Door_1min_in" } } });
    const RuleFilter stay = filterOf({ { "A", { "Door_1min_stay" } }, { "B", { "Door_1min_stay" } } });
    // 08:20 to 11:00 is 160 minutes, which makes 4 buckets of 40 minutes.
    const QDateTime start = local("2024-05-06T08:20");
    const QDateTime end = local("2024-05-06T11:00");
    QCOMPARE(query(in, 0, start, end, 40).sumList, minuteSums({ rows }, in, 0, start, end, 40));
    QCOMPARE(query(stay, 1, start, end, 40).sumList, minuteSums({ rows }, stay, 1, start, end, 40));

    // The upgraded totals take late rows and a second start like any others.
    const Rows late = traffic(local("2024-05-06T08:30"), 30, 13);
    QVERIFY(write(late));
    // A new instance on the same store, so the totals written after the upgrade must still be
    // right after another open.
    m_db = std::make_unique<EventDatabase>();
    QVERIFY2(openOn(*m_db, 0, &error), qPrintable(error));
    QCOMPARE(query(in, 0, start, end, 40).sumList, minuteSums({ rows, late }, in, 0, start, end, 40));
    QCOMPARE(query(stay, 1, start, end, 40).sumList, minuteSums({ rows, late }, stay, 1, start, end, 40));
}

void tst_EventDatabase::refusesANewerSchema()
{
    // init() has already opened database 0, so event_schema exists; the database is closed before
    // it is tampered with.
    m_db.reset();
    QString error;
    const int newer = EventDatabase::SchemaVersion + 1;
    QVERIFY2(execRaw(0, { QStringLiteral("UPDATE event_schema SET version = %1").arg(newer) }, &error),
             qPrintable(error));
    EventDatabase database;
    const bool opened = openOn(database, 0, &error);
    // The two backends handle a newer version differently: the server opens and then refuses
    // queries, while SQLite refuses to open.
    if (m_server) {
        // A server that cannot be used now does not stop the host; its queries fail.
        QVERIFY(opened);
        SumListResult result;
        QVERIFY(!database.QuerySumList(QStringLiteral("VCA"), filterOf({ { "A", { "Door_1min_in" } } }), 0,
                                       local("2024-05-06T08:00"), local("2024-05-06T09:00"), 60, 0, result, true));
    } else {
        QVERIFY(!opened);
        QVERIFY2(error.contains(QStringLiteral("newer pluginserver (schema %1").arg(newer)), qPrintable(error));
    }
}

// Runs the tests without a GUI application; the .moc include supplies the Q_OBJECT code for a
// class declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_EventDatabase)
#include "tst_eventdatabase.moc"
