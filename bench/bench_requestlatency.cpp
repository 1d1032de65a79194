// How long a quick request waits while the host makes a month-long counting report: the 99th
// percentile of "LoadExportConfig" round trips through the client API of a real pluginserver
// while a monthly report of the site of bench_eventdatabase (20 areas of 2 cameras, per-minute
// counts of the last 31 days) runs, against the same round trips with the host idle.
//
//   bench_requestlatency [--samples N]
//
// Round trips go one after the other; one counts as "during the report" when it starts before
// the report's reply has come. Reports are asked for again until N such round trips are in.

#include "DemoTraffic.h"
#include "EventDatabase.h"
#include "fixtures/BenchHost.h"
#include "fixtures/BenchSite.h"
#include "fixtures/QuickClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kAreas = BenchSite::Areas;
constexpr int kCamerasPerArea = BenchSite::CamerasPerArea;
constexpr int kDays = 31;
constexpr int kReplyTimeoutMs = 600000;
constexpr int kMaxReports = 20;

double roundTrip(Bench::QuickClient& client)
{
    return client.roundTrip(kReplyTimeoutMs);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int sampleCount = qMax(10, Bench::option(QCoreApplication::arguments(), "--samples", 2000));

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder: %s\n", qPrintable(dir.errorString()));
        return 1;
    }
    const QString dataDir = dir.filePath("data");
    const QString exportDir = dir.filePath("export");
    DemoTraffic::Settings traffic;
    const QString siteFile = dir.filePath("site.json");
    if (!BenchSite::writeSiteFile(siteFile, kAreas, kCamerasPerArea, &traffic.cameraIds))
        return 1;

    // The counts go in before the host starts, the way an import would have left them.
    const QDate today = QDate::currentDate();
    traffic.firstDay = today.addDays(1 - kDays);
    traffic.lastDay = today;
    traffic.seed = 2024;
    QElapsedTimer timer;
    timer.start();
    qint64 rows = 0;
    {
        EventDatabase database;
        QString error;
        if (!database.open(EventDatabase::filePathIn(dataDir), &error)
            || !DemoTraffic(traffic).writeTo(database, &error, &rows)) {
            std::fprintf(stderr, "cannot seed the counts: %s\n", qPrintable(error));
            return 1;
        }
    }
    std::printf("data: %lld per-minute rows (%d cameras x in/out/stay, %d days), seeded in %.1f s\n", rows,
                int(traffic.cameraIds.size()), kDays, timer.elapsed() / 1000.0);

    Bench::Host host;
    if (!host.start(dataDir, siteFile, kReplyTimeoutMs / 1000))
        return 1;
    const auto stopHost = [&host] { host.stop(); };

    // A monthly report from the day after this one last month (the plug-in's "day of month"
    // kind): about 30 days, all in the seeded range. On the 31st, the calendar month.
    const bool dayOfMonth = today.day() < 31;
    const QDate lastMonth = today.addMonths(-1);
    const QDate reportStart = dayOfMonth
        ? QDate(lastMonth.year(), lastMonth.month(), qMin(today.day() + 1, lastMonth.daysInMonth()))
        : QDate(today.year(), today.month(), 1);
    Bench::Client client(dataDir, kReplyTimeoutMs);
    QNetworkReply* added = client.post(
        "AddReportConfig",
        QJsonObject { { "ExportConfigId", "bench-month" }, { "ReportType", 0 }, { "ReportName", "Bench month" },
                      { "ExportAreaIds", QJsonArray() }, { "SendMail", false }, { "ExportFiles", true },
                      { "ExportPath", exportDir }, { "ExportChart", false }, { "ExportCSV", true },
                      { "MonthlyReport", true }, { "MonthlyReportType", dayOfMonth ? 2 : 0 },
                      { "MonthlyReportDay", dayOfMonth ? today.day() + 1 : 1 } });
    if (!Bench::waitFor(added, kReplyTimeoutMs) || Bench::Client::code(added) != QLatin1String("0")) {
        std::fprintf(stderr, "the subscription was refused: %s\n", qPrintable(Bench::Client::code(added)));
        stopHost();
        return 1;
    }

    Bench::QuickClient quick(dataDir);
    for (int i = 0; i < 20; ++i) // warm the connection and the plug-in's paths
        roundTrip(quick);
    std::vector<double> idle;
    for (int i = 0; i < sampleCount; ++i) {
        const double ms = roundTrip(quick);
        if (ms < 0) {
            stopHost();
            return 1;
        }
        idle.push_back(ms);
    }

    std::vector<double> busy;
    std::vector<double> reportSeconds;
    QString reportCode = QStringLiteral("0");
    while (int(busy.size()) < sampleCount && int(reportSeconds.size()) < kMaxReports
           && reportCode == QLatin1String("0")) {
        QElapsedTimer reportTimer;
        reportTimer.start();
        QNetworkReply* report =
            client.post("SendReportNow", QJsonObject { { "ExportConfigId", "bench-month" }, { "ScheduleType", 2 } });
        // The timed round trips block this thread: first let the report's request go out whole.
        bool sent = false;
        QObject::connect(report, &QNetworkReply::uploadProgress,
                         [&sent](qint64 done, qint64 total) { sent = sent || (total > 0 && done == total); });
        while (!sent && !report->isFinished() && reportTimer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        if (!sent && !report->isFinished()) {
            std::fprintf(stderr, "the report request was not sent within 60 s\n");
            stopHost();
            return 1;
        }
        QCoreApplication::processEvents();
        while (!report->isFinished() && reportTimer.elapsed() < kReplyTimeoutMs) {
            const double ms = roundTrip(quick);
            if (ms < 0) {
                stopHost();
                return 1;
            }
            busy.push_back(ms);
            QCoreApplication::processEvents();
        }
        if (!Bench::waitFor(report, int(qMax<qint64>(1, kReplyTimeoutMs - reportTimer.elapsed())))) {
            std::fprintf(stderr, "the monthly report did not finish within %d s\n", kReplyTimeoutMs / 1000);
            stopHost();
            return 1;
        }
        reportSeconds.push_back(reportTimer.nsecsElapsed() / 1e9);
        reportCode = Bench::Client::code(report);
        report->deleteLater();
    }
    stopHost();
    if (reportCode != QLatin1String("0") || busy.empty()) {
        std::fprintf(stderr, "the monthly report failed: code %s, %d round trips during it\n", qPrintable(reportCode),
                     int(busy.size()));
        return 1;
    }

    const int exported = QDir(exportDir + "/Bench month").entryList({ "*.csv" }, QDir::Files).size();
    std::printf("monthly report of %d areas x %d cameras (%s to today, CSV only): %d run(s), %.2f s to %.2f s each, "
                "%d CSV files exported\n",
                kAreas, kCamerasPerArea, qPrintable(reportStart.toString("yyyy-MM-dd")),
                int(reportSeconds.size()), *std::min_element(reportSeconds.begin(), reportSeconds.end()),
                *std::max_element(reportSeconds.begin(), reportSeconds.end()), exported);
    const double idleP99 = Bench::percentile(idle, 99);
    const double busyP99 = Bench::percentile(busy, 99);
    std::printf("LoadExportConfig round trip, host idle:         median %.2f ms, p99 %.2f ms (%d samples)\n",
                Bench::percentile(idle, 50), idleP99, int(idle.size()));
    std::printf("LoadExportConfig round trip, during the report: median %.2f ms, p99 %.2f ms, max %.2f ms "
                "(%d samples)\n",
                Bench::percentile(busy, 50), busyP99, Bench::percentile(busy, 100), int(busy.size()));
    const double ratio = busyP99 / idleP99;
    std::printf("ratio p99 during the report / idle: %.2f (goal: at most 2) %s\n", ratio, ratio <= 2 ? "ok" : "MISSED");
    return 0;
}
