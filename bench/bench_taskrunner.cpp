// Cost of one runner tick over 10,000 schedule tasks of which none is due, against an empty
// loop over the same list. Reads the real local clock, as the running plug-in does.

#include "DailyReport.h"
#include "FrequentlyReport.h"
#include "MonthlyReport.h"
#include "ReportConfig.h"
#include "VCAScheduledTaskRunner.h"
#include "WeeklyReport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSharedPointer>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kTaskCount = 10000;
constexpr int kTicks = 2000;

// The using-declaration makes OnTimeout public, so the bench can call one tick directly without
// waiting for a timer.
class BenchRunner : public VCAScheduledTaskRunner
{
public:
    using VCAScheduledTaskRunner::OnTimeout;
};

ReportConfig makeConfig(int index, const QTime& dailyTime)
{
    // None of these is due for at least a minute: the daily time has just passed, the
    // every-N-minutes period is a whole day, weekly and monthly are due on a later date.
    QVariantMap map{{"ExportConfigId", QStringLiteral("sub-%1").arg(index)}};
    // The kind is picked by index % 4, the same choice main makes when it creates each task, so
    // every task gets a config of its own kind.
    switch (index % 4) {
    case 0:
        map.insert("DailyReport", true);
        map.insert("DailyReportTime", dailyTime);
        break;
    case 1:
        map.insert("FrequentlyReport", true);
        map.insert("ActionFrequency", 1440);
        break;
    case 2:
        map.insert("WeeklyReport", true);
        // The weekly day cycles through 1 to 7 and the monthly day through 1 to 31, so the tasks
        // are spread over many dates.
        map.insert("WeeklyReportDay", 1 + index % 7);
        break;
    default:
        map.insert("MonthlyReport", true);
        map.insert("MonthlyReportType", 2);
        map.insert("MonthlyReportDay", 1 + index % 31);
        break;
    }
    ReportConfig config;
    config.fromMap(map);
    return config;
}

struct Result
{
    double meanNs;
    double minNs;
};

// Runs 50 untimed ticks to warm up, then kTicks timed ones. It returns the mean and the fastest
// sample, both in nanoseconds.
template <typename Tick>
Result measure(Tick tick)
{
    for (int i = 0; i < 50; ++i)
        tick();
    std::vector<qint64> samples;
    samples.reserve(kTicks);
    QElapsedTimer timer;
    for (int i = 0; i < kTicks; ++i) {
        // The timer restarts for each tick, so a sample covers the tick alone and never the
        // push_back.
        timer.start();
        tick();
        samples.push_back(timer.nsecsElapsed());
    }
    qint64 total = 0;
    for (qint64 sample : samples)
        total += sample;
    return {double(total) / kTicks, double(*std::min_element(samples.begin(), samples.end()))};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    int reports = 0;
    // The callback only counts reports. Any report means a task ran during the timed ticks, so the
    // times would include report work; the check after measuring rejects such a run.
    const ReportGenerateCallback callback = [&reports](const QDateTime&, const QDateTime&, const QString&, int) {
        ++reports;
    };
    // Set one minute in the past, so the daily tasks have just passed their time today.
    const QTime dailyTime = QTime::currentTime().addSecs(-60);

    BenchRunner runner;
    for (int i = 0; i < kTaskCount; ++i) {
        const ReportConfig config = makeConfig(i, dailyTime);
        switch (i % 4) {
        case 0:
            runner.AddTask(QSharedPointer<DailyReport>::create(config, callback));
            break;
        case 1:
            runner.AddTask(QSharedPointer<FrequentlyReport>::create(config, callback));
            break;
        case 2:
            runner.AddTask(QSharedPointer<WeeklyReport>::create(config, callback));
            break;
        default:
            runner.AddTask(QSharedPointer<MonthlyReport>::create(config, callback));
            break;
        }
    }

    const QList<QSharedPointer<BasicScheduledTask>> list = runner.GetTaskList();
    // Adding each pointer into a volatile keeps the compiler from dropping the baseline loop as
    // having no effect.
    volatile quintptr sink = 0;
    const Result empty = measure([&list, &sink] {
        // The baseline copies the list and walks each of the 10,000 pointers, which is the least a
        // tick over the same list could cost.
        const QList<QSharedPointer<BasicScheduledTask>> tasks = list;
        quintptr sum = 0;
        for (const QSharedPointer<BasicScheduledTask>& task : tasks)
            sum += quintptr(task.data());
        sink = sink + sum;
    });
    const Result tick = measure([&runner] { runner.OnTimeout(); });

    if (reports != 0) {
        std::fprintf(stderr, "bench_taskrunner: %d tasks fell due during the measurement; run it again\n", reports);
        return 1;
    }

    std::printf("tasks:            %d, none due\n", kTaskCount);
    std::printf("runner tick:      mean %9.1f us, min %9.1f us  (%d ticks)\n", tick.meanNs / 1000, tick.minNs / 1000, kTicks);
    std::printf("empty tick loop:  mean %9.1f us, min %9.1f us  (%d loops)\n", empty.meanNs / 1000, empty.minNs / 1000, kTicks);
    std::printf("ratio (mean):     %.1f\n", tick.meanNs / empty.meanNs);
    // The goal is a mean under 2e6 ns, that is 2 ms. The exit status stays 0 whether or not it is
    // met; only tasks falling due return 1.
    std::printf("goal, tick < 2 ms: %s\n", tick.meanNs < 2e6 ? "met" : "NOT met");
    return 0;
}
