// Reading the run ledger of a busy site: a year of 10 subscriptions run every 15 minutes (about
// 350,000 runs, each with its files and targets). Lists the newest 50 runs of one subscription,
// as the runs command, the console and the client API do; the goal is under 50 ms. Also counts the
// ledger as a scrape of /metrics does (runs by outcome and trigger, durations, deliveries, each
// subscription's newest delivered run); the goal is under 1 s, well within a 15 s scrape interval.

#include "RunLedger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The bench writes 10 subscriptions × 96 runs a day × 365 days = 350,400 runs, so the fill is
// measured in seconds and the listing in milliseconds.
constexpr int kSubscriptions = 10;
constexpr int kRunsPerSubscriptionPerDay = 24 * 4;
constexpr int kDays = 365;
constexpr int kRepeats = 25;
constexpr double kGoalMs = 50.0;
constexpr double kCountsGoalMs = 1000.0;

// Builds one finished run that started at `started`: its window is the 15 minutes before, and it
// ends 4 s later. Each of the three files gets one export target, and one mail target follows, so
// every run carries three files and four targets.
RunRecord makeRun(int subscription, const QDateTime& started)
{
    RunRecord run;
    run.id = RunLedger::newRunId();
    run.pluginId = QStringLiteral("bench");
    run.subscriptionId = QStringLiteral("subscription-%1").arg(subscription);
    run.subscriptionName = QStringLiteral("Store %1 quarter-hourly").arg(subscription);
    run.trigger = QStringLiteral("every-minutes");
    run.windowStart = started.addSecs(-15 * 60);
    run.windowEnd = started;
    run.started = started;
    run.ended = started.addSecs(4);
    // One run in fifty loses its mail.
    const bool mailFailed = qHash(run.id) % 50 == 0;
    run.files = { { QStringLiteral("In.csv"), 2400, QString(64, QLatin1Char('a')) },
                  { QStringLiteral("Out.csv"), 2400, QString(64, QLatin1Char('b')) },
                  { QStringLiteral("chart.png"), 48000, QString(64, QLatin1Char('c')) } };
    for (const RunFile& file : qAsConst(run.files))
        run.targets.append({ QLatin1String(RunTarget::Export), QStringLiteral("/srv/export/Store"), file.name, true,
                             QString() });
    run.targets.append({ QLatin1String(RunTarget::Mail), QStringLiteral("manager@example.com"), QString(), !mailFailed,
                         mailFailed ? QStringLiteral("451 try later") : QStringLiteral("250 2.0.0 Ok: queued") });
    // The outcome follows from whether the mail went through. This is what gives the partial-runs
    // case below some rows to find.
    run.outcome = run.outcomeOf(!mailFailed);
    return run;
}

// Takes the vector by value, so sorting leaves the caller's order alone. The vector must not be
// empty. With 25 times it returns index 12, the 13th fastest; with 5 it returns index 2.
double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The temporary folder is removed when `dir` goes out of scope, and the ledger file goes with
    // it.
    QTemporaryDir dir;
    RunLedger ledger(dir.path());
    QString error;
    if (!ledger.open(&error)) {
        std::fprintf(stderr, "cannot open the ledger: %s\n", qPrintable(error));
        return 1;
    }
    // Filling a year of runs with a sync per run would take most of an hour; the reads do not care.
    for (const QString& name : QSqlDatabase::connectionNames()) {
        // Only connections whose names start with "RunLedger" are changed. Other connections in
        // the process keep their settings.
        if (name.startsWith(QLatin1String("RunLedger")))
            QSqlQuery(QSqlDatabase::database(name)).exec(QStringLiteral("PRAGMA synchronous=OFF"));
    }

    QElapsedTimer timer;
    timer.start();
    // Starting kDays back, the last of the 35,040 slots begins 35,039 × 900 s after `first`, which
    // is 15 minutes short of now. The newest runs therefore sit just before the time the filters
    // below use.
    const QDateTime first = QDateTime::currentDateTime().addDays(-kDays);
    int written = 0;
    for (int slot = 0; slot < kDays * kRunsPerSubscriptionPerDay; ++slot) {
        const QDateTime started = first.addSecs(qint64(slot) * 15 * 60);
        for (int subscription = 0; subscription < kSubscriptions; ++subscription) {
            // Any failed write stops the bench with status 1, because every later timing would
            // read a ledger that is missing runs.
            if (!ledger.finish(makeRun(subscription, started), &error)) {
                std::fprintf(stderr, "cannot write a run: %s\n", qPrintable(error));
                return 1;
            }
            ++written;
        }
    }
    std::printf("ledger of %d runs written in %.1f s (%s)\n", written, timer.elapsed() / 1000.0,
                qPrintable(QFileInfo(RunLedger::filePathIn(dir.path())).absoluteFilePath()));

    struct Case
    {
        const char* name;
        RunFilter filter;
    };
    RunFilter ofOne;
    ofOne.subscriptionId = QStringLiteral("subscription-7");
    RunFilter failedOfOne = ofOne;
    failedOfOne.outcome = QLatin1String(RunRecord::Partial);
    RunFilter all;
    RunFilter sinceAMonth = ofOne;
    // Thirty days hold 30 × 96 = 2,880 runs of subscription-7, so this case still has far more
    // candidates than it lists.
    sinceAMonth.since = QDateTime::currentDateTime().addDays(-30);
    const Case cases[] = { { "newest 50 of one subscription", ofOne },
                           { "newest 50 partial runs of one subscription", failedOfOne },
                           { "newest 50 of all", all },
                           { "newest 50 of one subscription in the last 30 days", sinceAMonth } };
    bool met = true;
    for (const Case& benchCase : cases) {
        std::vector<double> times;
        int listed = 0;
        // `listed` keeps the count from the last repeat only. Every repeat runs the same filter on
        // an unchanged ledger.
        for (int i = 0; i < kRepeats; ++i) {
            QList<RunRecord> runs;
            timer.restart();
            if (!ledger.list(benchCase.filter, &runs, &error)) {
                std::fprintf(stderr, "cannot list: %s\n", qPrintable(error));
                return 1;
            }
            times.push_back(timer.nsecsElapsed() / 1e6);
            listed = runs.size();
        }
        const double median = medianOf(times);
        const double worst = *std::max_element(times.begin(), times.end());
        // The goal is judged on the worst of the 25 times, not the median, so a single slow
        // listing fails it.
        met = met && worst < kGoalMs;
        std::printf("%-52s %2d runs: median %6.2f ms, worst %6.2f ms; worst/goal %.3f (goal: under %.0f ms)\n",
                    benchCase.name, listed, median, worst, worst / kGoalMs, kGoalMs);
    }
    std::vector<double> countTimes;
    // Only 5 repeats are made here, because each one may take up to the one-second goal.
    for (int i = 0; i < 5; ++i) {
        RunCounts counts;
        timer.restart();
        if (!ledger.counts(&counts, &error)) {
            std::fprintf(stderr, "cannot count: %s\n", qPrintable(error));
            return 1;
        }
        countTimes.push_back(timer.nsecsElapsed() / 1e6);
    }
    const double worstCount = *std::max_element(countTimes.begin(), countTimes.end());
    met = met && worstCount < kCountsGoalMs;
    std::printf("%-52s median %6.1f ms, worst %6.1f ms; worst/goal %.3f (goal: under %.0f ms)\n",
                "the counts of a metrics scrape", medianOf(countTimes), worstCount, worstCount / kCountsGoalMs,
                kCountsGoalMs);
    std::printf("%s\n", met ? "goal met" : "goal NOT met");
    // Exits with 1 when any listing case or the counts missed its goal, so a script can fail on
    // the status alone.
    return met ? 0 : 1;
}
