// A burst of scheduled runs: N subscriptions of one daily report time (CSV files exported, and
// with --charts the charts too) fall due in the same second of a real pluginserver. Prints how
// long the burst took from its first recorded run to its last ended one, and the 99th
// percentile of "LoadExportConfig" round trips through the client API during the burst against
// the same with the host idle.
//
//   bench_runburst [--subscriptions N] [--areas A] [--charts] [--samples S]
//
// The host's schedule clock starts shortly before the report time, so the burst comes about two
// minutes after the start. The counts of the day before are seeded first, as an import leaves them.

#include "DemoTraffic.h"
#include "EventDatabase.h"
#include "RunLedger.h"
#include "fixtures/BenchHost.h"
#include "fixtures/BenchSite.h"
#include "fixtures/QuickClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <vector>

namespace {

constexpr int kReplyTimeoutMs = 120000;
constexpr int kBurstLimitMs = 15 * 60 * 1000;
// The host's clock starts 10 s before the report time, so 10 s plus the two minutes gives the 130
// s below.
const QTime kClockStart(6, 59, 50);
const QTime kReportTime(7, 0);
// A daily report runs two minutes after its report time.
constexpr int kDueAfterStartMs = 130 * 1000;

// The runs of the ledger: how many there are and how many have ended.
class LedgerCounts
{
public:
    // The ledger is opened read-only and waits up to 5000 ms on a busy lock, so reading it does
    // not fail while the host is writing to it.
    explicit LedgerCounts(const QString& dataDir)
        : m_db(QSqlDatabase::addDatabase("QSQLITE", "bench-ledger"))
    {
        m_db.setDatabaseName(RunLedger::filePathIn(dataDir));
        m_db.setConnectOptions("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000");
    }

    // False while the ledger cannot be read.
    bool read(int* recorded, int* ended, int* delivered, QStringList* queuedSeen)
    {
        // The open is retried on each call until it succeeds. Before the host has made the ledger,
        // reads return false and the counts stay as they were.
        if (!m_db.isOpen() && !m_db.open())
            return false;
        QSqlQuery query(m_db);
        // Each row of runs is one run; grouping by outcome gives how many runs are in each state.
        if (!query.exec("SELECT outcome, count(*) FROM runs GROUP BY outcome"))
            return false;
        *recorded = *ended = *delivered = 0;
        while (query.next()) {
            const QString outcome = query.value(0).toString();
            const int count = query.value(1).toInt();
            *recorded += count;
            // A run counts as ended in any state other than Running or "queued". For example, 5
            // delivered, 2 running and 1 queued give recorded 8, ended 5 and delivered 5.
            if (outcome != QLatin1String(RunRecord::Running) && outcome != QLatin1String("queued"))
                *ended += count;
            if (outcome == QLatin1String(RunRecord::Delivered))
                *delivered += count;
            // Each outcome name is added once across all calls, in the order it is first seen, for
            // the final report line.
            if (count > 0 && !queuedSeen->contains(outcome))
                queuedSeen->append(outcome);
        }
        return true;
    }

private:
    QSqlDatabase m_db;
};

// The number makes each ExportConfigId and ReportName unique. Every subscription shares the same
// daily time, so all of them fall due together; charts are exported only with --charts.
QJsonObject subscription(int number, const QString& exportDir, bool charts)
{
    return QJsonObject { { "ExportConfigId", QStringLiteral("burst-%1").arg(number) },
                         { "ReportType", 0 },
                         { "ReportName", QStringLiteral("Burst %1").arg(number) },
                         { "ExportAreaIds", QJsonArray() },
                         { "SendMail", false },
                         { "ExportFiles", true },
                         { "ExportPath", exportDir },
                         { "ExportChart", charts },
                         { "ChartFormat", 1 },
                         { "ExportCSV", true },
                         { "ReportInterval", 60 },
                         { "DailyReport", true },
                         { "DailyReportTime", kReportTime.toString("hh:mm:ss") } };
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const int subscriptions = qMax(1, Bench::option(arguments, "--subscriptions", 300));
    const int areaCount = qMax(1, Bench::option(arguments, "--areas", 3));
    const int sampleCount = qMax(10, Bench::option(arguments, "--samples", 300));
    const bool charts = arguments.contains("--charts");

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder: %s\n", qPrintable(dir.errorString()));
        return 1;
    }
    const QString dataDir = dir.filePath("data");
    const QString exportDir = dir.filePath("export");
    const QString siteFile = dir.filePath("site.json");
    DemoTraffic::Settings traffic;
    if (!BenchSite::writeSiteFile(siteFile, areaCount, BenchSite::CamerasPerArea, &traffic.cameraIds))
        return 1;
    const QDate today = QDate::currentDate();
    // Only yesterday's counts are seeded, as the header says an import would have left them.
    traffic.firstDay = traffic.lastDay = today.addDays(-1);
    traffic.seed = 2024;
    {
        EventDatabase database;
        QString error;
        qint64 rows = 0;
        if (!database.open(EventDatabase::filePathIn(dataDir), &error)
            || !DemoTraffic(traffic).writeTo(database, &error, &rows)) {
            std::fprintf(stderr, "cannot seed the counts: %s\n", qPrintable(error));
            return 1;
        }
    }

    // The variable is set before the host starts, so its process sees it. sinceStart begins just
    // before the start, so the due time is counted from here.
    qputenv("PLUGINSERVER_SCHEDULE_CLOCK_START", QDateTime(today, kClockStart).toString(Qt::ISODate).toUtf8());
    QElapsedTimer sinceStart;
    sinceStart.start();
    Bench::Host host;
    if (!host.start(dataDir, siteFile, kReplyTimeoutMs / 1000))
        return 1;
    Bench::QuickClient quick(dataDir);
    // Subscriptions are added one at a time. Any answer other than "0" ends the bench with 1.
    for (int number = 1; number <= subscriptions; ++number) {
        const QString code = quick.call("AddReportConfig",
                                        QJsonDocument(subscription(number, exportDir, charts)).toJson(QJsonDocument::Compact),
                                        kReplyTimeoutMs);
        if (code != QLatin1String("0")) {
            std::fprintf(stderr, "subscription %d was refused: %s\n", number, qPrintable(code));
            return 1;
        }
    }
    std::printf("%d subscriptions of %d areas x %d cameras (%s) added in %.1f s\n", subscriptions, areaCount,
                BenchSite::CamerasPerArea, charts ? "CSV and charts" : "CSV only", sinceStart.elapsed() / 1000.0);

    // Idle round trips until shortly before the due time.
    for (int i = 0; i < 20; ++i)
        quick.roundTrip(kReplyTimeoutMs);
    std::vector<double> idle;
    // Idle round trips run 20 ms apart until 10 s before the due time, so their number depends on
    // how long adding the subscriptions took; fewer than --samples is only noted.
    while (sinceStart.elapsed() < kDueAfterStartMs - 10000) {
        const double ms = quick.roundTrip(kReplyTimeoutMs);
        if (ms < 0)
            return 1;
        idle.push_back(ms);
        QThread::msleep(20);
    }
    if (int(idle.size()) < sampleCount)
        std::printf("note: only %d idle round trips before the due time\n", int(idle.size()));

    LedgerCounts ledger(dataDir);
    QStringList outcomesSeen;
    int recorded = 0;
    int ended = 0;
    int delivered = 0;
    // The ledger is polled every 2 ms until a run is recorded, for at most 30 s past the due time.
    // A failed read counts as nothing recorded yet.
    while (sinceStart.elapsed() < kDueAfterStartMs + 30000
           && (!ledger.read(&recorded, &ended, &delivered, &outcomesSeen) || recorded == 0))
        QThread::msleep(2);
    if (recorded == 0) {
        std::fprintf(stderr, "no run was recorded within 30 s of the due time\n");
        return 1;
    }
    // The burst is timed from the first recorded run, so the wait before the due time is not
    // counted.
    QElapsedTimer burst;
    burst.start();
    std::vector<double> busy;
    // Round trips go back to back, with a ledger read after each. That read's result is not
    // checked, so a failed read keeps the last counts.
    while (ended < subscriptions && burst.elapsed() < kBurstLimitMs) {
        const double ms = quick.roundTrip(kReplyTimeoutMs);
        if (ms < 0)
            return 1;
        busy.push_back(ms);
        ledger.read(&recorded, &ended, &delivered, &outcomesSeen);
    }
    const double burstSeconds = burst.elapsed() / 1000.0;
    host.stop();
    if (ended < subscriptions) {
        std::fprintf(stderr, "only %d of %d runs ended within %d s\n", ended, subscriptions, kBurstLimitMs / 1000);
        return 1;
    }
    int exported = 0;
    // Files are counted in each subfolder of the export path, one folder per report name.
    for (const QString& folder : QDir(exportDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        exported += QDir(exportDir + '/' + folder).entryList(QDir::Files).size();

    // The time per run is the burst time divided by the subscriptions. For example, 2.4 s for 300
    // runs gives 8.0 ms.
    std::printf("burst: %d runs, %d delivered, %d files exported, %.2f s from the first run recorded to the last "
                "ended (%.1f ms a run); run states seen: %s\n",
                subscriptions, delivered, exported, burstSeconds, burstSeconds * 1000 / subscriptions,
                qPrintable(outcomesSeen.join(", ")));
    const double idleP99 = Bench::percentile(idle, 99);
    const double busyP99 = busy.empty() ? 0 : Bench::percentile(busy, 99);
    std::printf("LoadExportConfig round trip, host idle:        median %.2f ms, p99 %.2f ms (%d samples)\n",
                Bench::percentile(idle, 50), idleP99, int(idle.size()));
    if (!busy.empty())
        std::printf("LoadExportConfig round trip, during the burst: median %.2f ms, p99 %.2f ms, max %.2f ms "
                    "(%d samples)\n",
                    Bench::percentile(busy, 50), busyP99, Bench::percentile(busy, 100), int(busy.size()));
    const double ratio = busyP99 / idleP99;
    // The 3 s goal applies only to CSV-only runs; with --charts the line always reads "ok".
    std::printf("burst time: %.2f s (goal for CSV only: at most 3) %s\n", burstSeconds,
                charts || burstSeconds <= 3 ? "ok" : "MISSED");
    std::printf("ratio p99 during the burst / idle: %.2f (goal: at most 2) %s\n", ratio, ratio <= 2 ? "ok" : "MISSED");
    // The exit code is 0 only when every subscription was delivered. The time and ratio goals are
    // only printed.
    return delivered == subscriptions ? 0 : 1;
}
