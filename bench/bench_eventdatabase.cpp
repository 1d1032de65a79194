// A month's counting report collected the way the plug-in collects it (VCAExportCollector::
// QueryReport: per area, per day, three QuerySumList calls at 30-minute buckets) against one
// SQL aggregation over the same per-minute rows, in the same run on the same database file.

#include "DemoTraffic.h"
#include "EventDatabase.h"
#include "EventDatabaseFactory.h"
#include "IFrameworkTools.h"
#include "ILocalPluginCommunication.h"
#include "IRelayControl.h"
#include "NoRelay.h"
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
#include <vector>

namespace {

constexpr int kAreas = BenchSite::Areas;
constexpr int kCamerasPerArea = BenchSite::CamerasPerArea;
constexpr int kIntervalMinutes = 30;
constexpr int kRuns = 3;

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

Timing measure(const std::function<qint64()>& run)
{
    Timing timing;
    timing.checksum = run(); // warm the page cache and the statement paths
    std::vector<double> samples;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        const qint64 checksum = run();
        samples.push_back(timer.nsecsElapsed() / 1e6);
        if (checksum != timing.checksum)
            qFatal("run %d gave %lld, the first gave %lld", i, checksum, timing.checksum);
    }
    std::sort(samples.begin(), samples.end());
    timing.bestMs = samples.front();
    timing.medianMs = samples[samples.size() / 2];
    return timing;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QDate firstDay(2024, 5, 1);
    const QDate lastDay(2024, 5, 31);
    QTemporaryDir dir;
    const auto database = QSharedPointer<EventDatabase>::create();
    QString error;
    if (!dir.isValid() || !database->open(EventDatabase::filePathIn(dir.path()), &error))
        qFatal("cannot open the database: %s", qPrintable(error));

    DemoTraffic::Settings settings;
    for (int area = 0; area < kAreas; ++area)
        for (int camera = 0; camera < kCamerasPerArea; ++camera)
            settings.cameraIds.append(BenchSite::cameraId(area, camera));
    settings.firstDay = firstDay;
    settings.lastDay = lastDay;
    settings.seed = 2024;
    QElapsedTimer timer;
    timer.start();
    qint64 rows = 0;
    if (!DemoTraffic(settings).writeTo(*database, &error, &rows))
        qFatal("cannot generate traffic: %s", qPrintable(error));
    const double generateSeconds = timer.nsecsElapsed() / 1e9;
    const int days = int(firstDay.daysTo(lastDay)) + 1;
    std::printf("data: %lld per-minute rows (%d cameras x in/out/stay, %d days, opening hours), generated in %.2f s\n",
                rows, int(settings.cameraIds.size()), days, generateSeconds);

    EventDatabaseFactory factory(database);
    BenchTools tools(&factory);
    VCAExportCollector collector;
    const QString pluginId = QString::fromLatin1(PluginQuorvexCommon::PluginId);
    if (!collector.Init(&tools, pluginId, QStringLiteral("QueryReportOfArea")))
        qFatal("the collector did not start");
    const QTime windowStart(0, 0);
    const QTime windowEnd(23, 59, 59, 999);

    // Checksum: every entry of the month, so both sides are seen to read the same rows.
    const Timing collected = measure([&] {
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
    });

    QSqlDatabase sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
    sql.setDatabaseName(database->filePath());
    if (!sql.open())
        qFatal("cannot open %s: %s", qPrintable(database->filePath()), qPrintable(sql.lastError().text()));
    const qint64 monthStart = QDateTime(firstDay, windowStart).toSecsSinceEpoch();
    const qint64 monthEnd = QDateTime(lastDay.addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    const Timing aggregated = measure([&] {
        QSqlQuery query(sql);
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT camera_id, rule_key, (minute - ?) / ? AS bucket, SUM(value), COUNT(*)"
                                     " FROM counter_minute WHERE minute >= ? AND minute < ?"
                                     " GROUP BY camera_id, rule_key, bucket"));
        query.addBindValue(monthStart);
        query.addBindValue(kIntervalMinutes * 60);
        query.addBindValue(monthStart);
        query.addBindValue(monthEnd);
        if (!query.exec())
            qFatal("aggregation failed: %s", qPrintable(query.lastError().text()));
        qint64 entries = 0;
        while (query.next()) {
            if (query.value(1).toString().endsWith(QLatin1String("_in")))
                entries += query.value(3).toLongLong();
        }
        return entries;
    });

    std::printf("collector, VCAExportCollector::QueryReport (%d areas x %d days x 3 series, %d-minute buckets, "
                "%d QuerySumList calls): best %.1f ms, median %.1f ms\n",
                kAreas, days, kIntervalMinutes, kAreas * days * 3, collected.bestMs, collected.medianMs);
    std::printf("one SQL aggregation over the same rows (GROUP BY camera, rule, bucket): "
                "best %.1f ms, median %.1f ms\n",
                aggregated.bestMs, aggregated.medianMs);
    std::printf("entries counted: collector %lld, aggregation %lld%s\n", collected.checksum, aggregated.checksum,
                collected.checksum == aggregated.checksum ? "" : "  MISMATCH");
    const double ratio = collected.bestMs / aggregated.bestMs;
    std::printf("ratio collector / aggregation: %.2f (goal: at most 2) %s\n", ratio, ratio <= 2 ? "ok" : "MISSED");
    sql = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return collected.checksum == aggregated.checksum ? 0 : 1;
}
