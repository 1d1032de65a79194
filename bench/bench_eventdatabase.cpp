// A 31-day counting report of a 200-camera site (100 areas of 2 cameras, per-minute rows over
// the opening hours), collected the way the plug-in collects it (VCAExportCollector::QueryReport:
// per area, per day, three QuerySumList calls at 30-minute buckets), against reading just the
// bucket rows that report shows from a table that holds them, with one statement per series and
// day like the collector's. Also the import throughput of per-minute rows, and the import of
// series with a gap of ten years between two rows against the same rows without it. On SQLite, and on a
// throwaway PostgreSQL server (pg_test_server) unless --sqlite-only is given or PostgreSQL is not
// installed.

#include "DemoTraffic.h"
#include "EventDatabase.h"
#include "EventDatabaseFactory.h"
#include "IFrameworkTools.h"
#include "ILocalPluginCommunication.h"
#include "IRelayControl.h"
#include "NoRelay.h"
#include "PgTestServer.h"
#include "PluginQuorvexCommon.h"
#include "VCAExportCollector.h"
#include "fixtures/BenchSite.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace {

constexpr int kAreas = 100;
constexpr int kCamerasPerArea = 2;
constexpr int kIntervalMinutes = 30;
constexpr int kRuns = 5;

// The people-counting plug-in's answer to "queryAreaInfo": every area on this station.
class BenchAreas : public ILocalPluginCommunication
{
public:
    bool InvokePluginMethod(const QString& pluginId, const char* method, QGenericReturnArgument ret,
                            QList<QGenericArgument>) override
    {
        if (pluginId != QLatin1String(PluginQuorvexCommon::FootfallPluginId) || qstrcmp(method, "queryAreaInfo") != 0)
            return false;
        QVariantList areas;
        for (int area = 0; area < kAreas; ++area) {
            QVariantList cameras;
            for (int camera = 0; camera < kCamerasPerArea; ++camera) {
                const QVariantList rules { QVariantMap { { "name", "Door" } } };
                cameras.append(QVariantMap { { "camIDRole", BenchSite::cameraId(area, camera) },
                                             { "nameRole", BenchSite::cameraId(area, camera) },
                                             { "ruleInfoListRole", rules } });
            }
            areas.append(QVariantMap { { "areaID", QStringLiteral("area-%1").arg(area + 1) },
                                       { "areaName", QStringLiteral("Area %1").arg(area + 1) },
                                       { "stationRelayPath", QString() },
                                       { "selectedRules", cameras } });
        }
        *static_cast<QVariant*>(ret.data()) = areas;
        return true;
    }
};

class BenchTools : public IFrameworkTools
{
public:
    explicit BenchTools(IEventDatabaseControlFactory* factory)
        : m_factory(factory)
    {
    }
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return m_factory; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return &m_areas; }
    ISerializationStorer* GetSerializationStorer() override { return nullptr; }
    ITezaTunnelClient* GetTunnelClient() override { return nullptr; }
    IRelayControl* GetRelayControl() override { return &m_relay; }

private:
    IEventDatabaseControlFactory* m_factory;
    BenchAreas m_areas;
    NoRelay m_relay;
};

// Best and median of kRuns, in milliseconds; run returns a checksum that must not change.
struct Timing
{
    double bestMs = 0;
    double medianMs = 0;
    qint64 checksum = 0;
};

Timing timingOf(std::vector<double> samples, qint64 checksum)
{
    std::sort(samples.begin(), samples.end());
    Timing timing;
    timing.bestMs = samples.front();
    timing.medianMs = samples[samples.size() / 2];
    timing.checksum = checksum;
    return timing;
}

// Two runs measured in turns, so that a slow spell of a shared machine falls on both alike
// rather than on whichever was measured during it.
std::pair<Timing, Timing> measureInTurns(const std::function<qint64()>& first, const std::function<qint64()>& second)
{
    const std::function<qint64()>* runs[] = { &first, &second };
    qint64 checksums[2];
    std::vector<double> samples[2];
    for (int which = 0; which < 2; ++which)
        checksums[which] = (*runs[which])(); // warm the page cache and the statement paths
    for (int i = 0; i < kRuns; ++i) {
        for (int which = 0; which < 2; ++which) {
            QElapsedTimer timer;
            timer.start();
            const qint64 checksum = (*runs[which])();
            samples[which].push_back(timer.nsecsElapsed() / 1e6);
            if (checksum != checksums[which])
                qFatal("run %d gave %lld, the first gave %lld", i, checksum, checksums[which]);
        }
    }
    return { timingOf(samples[0], checksums[0]), timingOf(samples[1], checksums[1]) };
}

Timing measure(const std::function<qint64()>& run)
{
    const qint64 first = run(); // warm the page cache and the statement paths
    std::vector<double> samples;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        const qint64 checksum = run();
        samples.push_back(timer.nsecsElapsed() / 1e6);
        if (checksum != first)
            qFatal("run %d gave %lld, the first gave %lld", i, checksum, first);
    }
    return timingOf(std::move(samples), first);
}

QStringList areaCameras(int area)
{
    QStringList cameras;
    for (int camera = 0; camera < kCamerasPerArea; ++camera)
        cameras << BenchSite::cameraId(area, camera);
    return cameras;
}

// Per-minute rows of every camera on one day, as an import file brings them.
QVector<EventDatabase::CounterRow> dayRows(const DemoTraffic& traffic, const QStringList& cameras, const QDate& date)
{
    QVector<EventDatabase::CounterRow> rows;
    const QString keys[] = { QStringLiteral("Door_1min_in"), QStringLiteral("Door_1min_out"),
                             QStringLiteral("Door_1min_stay") };
    for (int camera = 0; camera < cameras.size(); ++camera) {
        const DemoTraffic::DaySeries series = traffic.day(camera, 0, date);
        for (int i = 0; i < series.in.size(); ++i) {
            const qint64 minute = series.firstMinute + i * 60;
            rows.append({ cameras[camera], keys[0], minute, series.in[i] });
            rows.append({ cameras[camera], keys[1], minute, series.out[i] });
            rows.append({ cameras[camera], keys[2], minute, series.stay[i] });
        }
    }
    return rows;
}

// Every camera's in/out/stay series gets an hour of per-minute rows, then ten years later (or, as
// the baseline, at once) another hour: in time order in one write, and the later hour first, so
// that the earlier one goes back over the gap. Fresh series each run; the checksum is the rows
// written.
bool benchGap(const char* name, EventDatabase& database, const QStringList& cameras)
{
    const qint64 start = QDateTime(QDate(2010, 3, 1), QTime(8, 0)).toSecsSinceEpoch();
    const qint64 tenYears = qint64(QDate(2010, 3, 1).daysTo(QDate(2020, 3, 1))) * 86400;
    const QString keys[] = { QStringLiteral("Door_1min_in"), QStringLiteral("Door_1min_out"),
                             QStringLiteral("Door_1min_stay") };
    int run = 0;
    bool ok = true;
    const auto importWith = [&](qint64 gap) {
        ++run;
        QVector<EventDatabase::CounterRow> first;
        QVector<EventDatabase::CounterRow> second;
        for (const QString& camera : cameras) {
            const QString series = QStringLiteral("%1-gap-%2").arg(camera).arg(run);
            for (const QString& key : keys) {
                for (int minute = 0; minute < 60; ++minute) {
                    first.append({ series, key, start + minute * 60, minute % 7 });
                    second.append({ series + QLatin1String("-late"), key, start + minute * 60, minute % 5 });
                }
            }
        }
        // The second hour of each series, after the gap: appended, or written before the first.
        QVector<EventDatabase::CounterRow> inOrder = first;
        QVector<EventDatabase::CounterRow> laterFirst;
        for (const EventDatabase::CounterRow& row : qAsConst(first))
            inOrder.append({ row.cameraId, row.ruleKey, row.minute + 3600 + gap, row.value });
        for (const EventDatabase::CounterRow& row : qAsConst(second))
            laterFirst.append({ row.cameraId, row.ruleKey, row.minute + 3600 + gap, row.value });
        QString error;
        for (const QVector<EventDatabase::CounterRow>* rows : { &inOrder, &laterFirst, &second }) {
            ok = ok && database.beginWrite(&error) && database.writeRows(*rows, &error) && database.commitWrite(&error);
            if (!ok)
                qFatal("%s: the gap import failed: %s", name, qPrintable(error));
        }
        return qint64(inOrder.size() + laterFirst.size() + second.size());
    };
    const auto [withGap, without] = measureInTurns([&] { return importWith(tenYears); }, [&] { return importWith(0); });
    const double ratio = withGap.bestMs / without.bestMs;
    std::printf("%s import with a gap of ten years between two rows: %lld rows (%d series x 2 hours, in order and the "
                "later hour first): best %.1f ms, median %.1f ms; without the gap: best %.1f ms, median %.1f ms; "
                "ratio %.2f (goal: at most 1.5) %s\n",
                name, withGap.checksum, int(cameras.size()) * 3 * 2, withGap.bestMs, withGap.medianMs, without.bestMs,
                without.medianMs, ratio, ratio <= 1.5 ? "ok" : "MISSED");
    return ok;
}

// One backend's run: import, month load, report against the bucket rows. False when it could not
// be measured; the figures are printed as they come.
bool benchBackend(const char* name, const std::function<bool(EventDatabase&, QString*)>& open,
                  const std::function<QSqlDatabase()>& rawConnection, bool server)
{
    const QDate firstDay(2024, 5, 1);
    const QDate lastDay(2024, 5, 31);
    const int days = int(firstDay.daysTo(lastDay)) + 1;
    QStringList cameras;
    for (int area = 0; area < kAreas; ++area)
        cameras << areaCameras(area);
    DemoTraffic::Settings settings;
    settings.cameraIds = cameras;
    settings.firstDay = firstDay;
    settings.lastDay = lastDay;
    settings.seed = 2024;
    const DemoTraffic traffic(settings);

    const auto database = QSharedPointer<EventDatabase>::create();
    QString error;
    if (!open(*database, &error)) {
        std::printf("%s: cannot open the database: %s\n", name, qPrintable(error));
        return false;
    }

    // Import: one day of every camera (the day before the month) in one transaction, as
    // import-counts takes a file; the rows are made beforehand so that only the database work counts.
    const QVector<EventDatabase::CounterRow> imported = dayRows(traffic, cameras, firstDay.addDays(-1));
    QElapsedTimer timer;
    timer.start();
    bool ok = database->beginWrite(&error);
    for (int done = 0; ok && done < imported.size(); done += 4096)
        ok = database->writeRows(imported.mid(done, 4096), &error);
    ok = ok && database->commitWrite(&error);
    if (!ok) {
        std::printf("%s: import failed: %s\n", name, qPrintable(error));
        return false;
    }
    const double importRate = imported.size() / (timer.nsecsElapsed() / 1e9);
    std::printf("%s import: %d per-minute rows (%d cameras x in/out/stay, one day) in %.2f s: %.0f rows/s "
                "(goal: at least 200000 rows/s on SQLite) %s\n",
                name, int(imported.size()), int(cameras.size()), timer.nsecsElapsed() / 1e9, importRate,
                server ? "" : (importRate >= 200000 ? "ok" : "MISSED"));
    if (!benchGap(name, *database, cameras))
        return false;

    timer.restart();
    qint64 rows = 0;
    if (!traffic.writeTo(*database, &error, &rows)) {
        std::printf("%s: cannot load the month: %s\n", name, qPrintable(error));
        return false;
    }
    std::printf("%s data: %lld per-minute rows (%d cameras, %d days, opening hours), generated and written in %.1f s "
                "(%.0f rows/s)\n",
                name, rows, int(cameras.size()), days, timer.nsecsElapsed() / 1e9, rows / (timer.nsecsElapsed() / 1e9));

    // What the report shows: a row per camera, rule key and 30-minute bucket of the month, empty
    // buckets too (the report lists them), in a table of its own.
    const qint64 monthStart = QDateTime(firstDay, QTime(0, 0)).toSecsSinceEpoch();
    const qint64 monthEnd = QDateTime(lastDay.addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    const qint64 bucketSecs = kIntervalMinutes * 60;
    const qint64 buckets = (monthEnd - monthStart) / bucketSecs;
    QSqlDatabase sql = rawConnection();
    {
        QSqlQuery build(sql);
        const QStringList steps = server
            ? QStringList {
                  QStringLiteral("DROP TABLE IF EXISTS bench_bucket"),
                  QStringLiteral("CREATE TABLE bench_bucket (camera_id TEXT COLLATE \"C\" NOT NULL,"
                                 " rule_key TEXT COLLATE \"C\" NOT NULL, bucket BIGINT NOT NULL, value BIGINT NOT NULL,"
                                 " PRIMARY KEY (camera_id, rule_key, bucket))"),
                  QStringLiteral("INSERT INTO bench_bucket SELECT camera_id, rule_key, (minute - %1) / %2, SUM(value)"
                                 " FROM counter_minute WHERE minute >= %1 AND minute < %3 GROUP BY 1, 2, 3")
                      .arg(monthStart)
                      .arg(bucketSecs)
                      .arg(monthEnd),
                  QStringLiteral("INSERT INTO bench_bucket SELECT s.camera_id, s.rule_key, b.k, 0"
                                 " FROM (SELECT DISTINCT camera_id, rule_key FROM bench_bucket) AS s,"
                                 " generate_series(0, %1) AS b(k) ON CONFLICT DO NOTHING")
                      .arg(buckets - 1),
                  QStringLiteral("ANALYZE bench_bucket"), QStringLiteral("ANALYZE counter_minute") }
            : QStringList {
                  QStringLiteral("DROP TABLE IF EXISTS bench_bucket"),
                  QStringLiteral("CREATE TABLE bench_bucket (camera_id TEXT NOT NULL, rule_key TEXT NOT NULL,"
                                 " bucket INTEGER NOT NULL, value INTEGER NOT NULL,"
                                 " PRIMARY KEY (camera_id, rule_key, bucket)) WITHOUT ROWID"),
                  QStringLiteral("INSERT INTO bench_bucket SELECT camera_id, rule_key, (minute - %1) / %2, SUM(value)"
                                 " FROM counter_minute WHERE minute >= %1 AND minute < %3 GROUP BY 1, 2, 3")
                      .arg(monthStart)
                      .arg(bucketSecs)
                      .arg(monthEnd),
                  QStringLiteral("INSERT OR IGNORE INTO bench_bucket WITH RECURSIVE b(k) AS (SELECT 0 UNION ALL"
                                 " SELECT k + 1 FROM b WHERE k + 1 < %1) SELECT s.camera_id, s.rule_key, b.k, 0"
                                 " FROM (SELECT DISTINCT camera_id, rule_key FROM bench_bucket) AS s, b")
                      .arg(buckets),
                  QStringLiteral("ANALYZE"),
                  // As a running host's later writes would: the loaded rows move from the
                  // write-ahead log into the file.
                  QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)") };
        for (const QString& step : steps) {
            if (!build.exec(step)) {
                std::printf("%s: cannot make the bucket rows: %s\n", name, qPrintable(build.lastError().text()));
                return false;
            }
        }
    }

    EventDatabaseFactory factory(database);
    BenchTools tools(&factory);
    VCAExportCollector collector;
    const QString pluginId = QString::fromLatin1(PluginQuorvexCommon::PluginId);
    if (!collector.Init(&tools, pluginId, QStringLiteral("QueryReportOfArea"))) {
        std::printf("%s: the collector did not start\n", name);
        return false;
    }
    const QTime windowStart(0, 0);
    const QTime windowEnd(23, 59, 59, 999);

    // Checksum: every entry of the month, so both sides are seen to read the same data.
    const std::function<qint64()> report = [&] {
        qint64 queryId = -1;
        QEventLoop loop;
        // The local areas are computed on the collector's worker; it completes on the event loop.
        collector.QueryReport(
            firstDay, lastDay, {},
            [&queryId, &loop](qint64 id) {
                queryId = id;
                loop.quit();
            },
            0, kIntervalMinutes, windowStart, windowEnd);
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        if (queryId < 0)
            loop.exec();
        QList<AreaReport> reports;
        if (queryId < 0)
            qFatal("the collector did not complete within 600 s");
        if (!collector.GetReport(queryId, reports, true) || reports.size() != kAreas)
            qFatal("the collector completed without the reports of its %d areas", kAreas);
        qint64 entries = 0;
        for (const AreaReport& report : qAsConst(reports))
            entries += report.sumListIn.sumOfAll;
        return entries;
    };

    // The collector's QuerySumList calls alone, on this thread: what the event database costs.
    const Timing calls = measure([&] {
        qint64 entries = 0;
        for (int area = 0; area < kAreas; ++area) {
            const QStringList areaIds = areaCameras(area);
            for (int day = 0; day < days; ++day) {
                const QDate date = firstDay.addDays(day);
                const QDateTime from(date, windowStart);
                const QDateTime to(date, windowEnd);
                for (int kind = 0; kind < 3; ++kind) {
                    IEventDatabaseControl::RuleFilter filter;
                    const QString key =
                        QStringLiteral("Door_1min_") + QLatin1String(kind == 0 ? "in" : kind == 1 ? "out" : "stay");
                    for (const QString& camera : areaIds)
                        filter.insert({ camera, { key } });
                    IEventDatabaseControl::SumListResult result;
                    if (!database->QuerySumList(QStringLiteral("VCA"), filter, kind == 2 ? 1 : 0, from, to,
                                                kIntervalMinutes, 0, result, kind != 2))
                        qFatal("QuerySumList failed");
                    if (kind == 0)
                        entries += result.sumOfAll;
                }
            }
        }
        return entries;
    });
    std::printf("%s QuerySumList calls alone: best %.1f ms, median %.1f ms\n", name, calls.bestMs, calls.medianMs);

    // The bucket rows of each QuerySumList call, with one prepared statement per call as well.
    QSqlQuery read(sql);
    read.setForwardOnly(true);
    if (!read.prepare(QStringLiteral("SELECT bucket, value FROM bench_bucket WHERE camera_id IN (?, ?) AND rule_key = ?"
                                     " AND bucket >= ? AND bucket < ?")))
        qFatal("cannot prepare the bucket read: %s", qPrintable(read.lastError().text()));
    const qint64 bucketsPerDay = 24 * 60 / kIntervalMinutes;
    const QString kinds[] = { QStringLiteral("Door_1min_in"), QStringLiteral("Door_1min_out"),
                              QStringLiteral("Door_1min_stay") };
    const std::function<qint64()> readBucketRows = [&] {
        qint64 entries = 0;
        std::vector<qint64> values(size_t(bucketsPerDay), 0);
        for (int area = 0; area < kAreas; ++area) {
            const QStringList areaIds = areaCameras(area);
            for (int day = 0; day < days; ++day) {
                for (const QString& kind : kinds) {
                    std::fill(values.begin(), values.end(), 0);
                    read.bindValue(0, areaIds[0]);
                    read.bindValue(1, areaIds[1]);
                    read.bindValue(2, kind);
                    read.bindValue(3, day * bucketsPerDay);
                    read.bindValue(4, (day + 1) * bucketsPerDay);
                    if (!read.exec())
                        qFatal("bucket read failed: %s", qPrintable(read.lastError().text()));
                    while (read.next())
                        values[size_t(read.value(0).toLongLong() - day * bucketsPerDay)] += read.value(1).toLongLong();
                    if (&kind == &kinds[0])
                        for (qint64 value : values)
                            entries += value;
                }
            }
        }
        return entries;
    };
    const auto [collected, bucketRows] = measureInTurns(report, readBucketRows);
    read = QSqlQuery();

    std::printf("%s report: VCAExportCollector::QueryReport (%d areas x %d days x 3 series, %d-minute buckets, "
                "%d QuerySumList calls): best %.1f ms, median %.1f ms\n",
                name, kAreas, days, kIntervalMinutes, kAreas * days * 3, collected.bestMs, collected.medianMs);
    std::printf("%s bucket rows: the same calls reading a stored row per camera, series and bucket "
                "(%lld rows): best %.1f ms, median %.1f ms\n",
                name, qint64(cameras.size()) * 3 * buckets, bucketRows.bestMs, bucketRows.medianMs);
    std::printf("%s entries counted: report %lld, bucket rows %lld%s\n", name, collected.checksum, bucketRows.checksum,
                collected.checksum == bucketRows.checksum ? "" : "  MISMATCH");
    const double ratio = collected.bestMs / bucketRows.bestMs;
    std::printf("%s ratio report / bucket rows: %.2f (goal: at most 2) %s\n", name, ratio,
                ratio <= 2 ? "ok" : "MISSED");
    return collected.checksum == bucketRows.checksum;
}

} // namespace

int main(int argc, char* argv[])
{
    // As the host does at start (HostRuntime::prepareEnvironment): the system zone, read once.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QCoreApplication app(argc, argv);
    const bool sqliteOnly = app.arguments().contains(QStringLiteral("--sqlite-only"));
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("cannot make a temporary folder");
    bool ok = benchBackend(
        "SQLite", [&](EventDatabase& database, QString* error) {
            return database.open(EventDatabase::filePathIn(dir.path()), error);
        },
        [&] {
            QSqlDatabase sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-sqlite"));
            sql.setDatabaseName(EventDatabase::filePathIn(dir.path()));
            if (!sql.open())
                qFatal("cannot open the SQLite file: %s", qPrintable(sql.lastError().text()));
            // The same page access as the event database's own connections.
            QSqlQuery(sql).exec(QStringLiteral("PRAGMA mmap_size=1073741824"));
            return sql;
        },
        false);
    QSqlDatabase::removeDatabase(QStringLiteral("bench-sqlite"));
    if (sqliteOnly)
        return ok ? 0 : 1;

    PgTestServer server;
    QString error;
    if (!server.start(&error))
        qFatal("no PostgreSQL server for the benchmark: %s", qPrintable(error));
    if (!server.skipReason.isEmpty()) {
        std::printf("PostgreSQL: not measured: %s\n", qPrintable(server.skipReason));
        return ok ? 0 : 1;
    }
    if (!server.createDatabase(QStringLiteral("bench_events"), &error))
        qFatal("cannot make the benchmark's database: %s", qPrintable(error));
    ok = benchBackend(
             "PostgreSQL", [&](EventDatabase& database, QString* error) {
                 SiteEventDatabaseSettings settings = server.settings(QStringLiteral("bench_events"));
                 settings.queryTimeoutSeconds = 600;
                 return database.openServer(settings, server.password, error) && database.beginWrite(error)
                     && database.commitWrite(error);
             },
             [&] {
                 QSqlDatabase sql = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-pg"));
                 sql.setHostName(server.socketDir);
                 sql.setUserName(server.user);
                 sql.setPassword(server.password);
                 sql.setDatabaseName(QStringLiteral("bench_events"));
                 sql.setConnectOptions(QStringLiteral("connect_timeout=10"));
                 if (!sql.open())
                     qFatal("cannot reach the PostgreSQL server: %s", qPrintable(sql.lastError().text()));
                 return sql;
             },
             true)
        && ok;
    QSqlDatabase::removeDatabase(QStringLiteral("bench-pg"));
    return ok ? 0 : 1;
}
