// The task runner: which tasks a tick runs and in what order, removing a subscription's tasks,
// and stopping and restarting the one-second timer.

#include "DailyReport.h"
#include "FrequentlyReport.h"
#include "ReportConfig.h"
#include "ScheduleClock.h"
#include "VCAScheduledTaskRunner.h"

#include <QSharedPointer>
#include <QStringList>
#include <QtTest>

#include <ctime>

namespace {

// Lets a test drive ticks without the timer.
class TickableRunner : public VCAScheduledTaskRunner
{
public:
    using VCAScheduledTaskRunner::OnTimeout;
};

// Counts the ticks that reach it; never due.
class TickProbe : public BasicScheduledTask
{
public:
    explicit TickProbe(const QString& id)
        : BasicScheduledTask(id, ReportGenerateCallback())
    {
    }
    bool Run() override
    {
        ++ticks;
        return false;
    }
    void Update(const ReportConfig&) override {}

    int ticks = 0;

protected:
    ReportPeriod PeriodOfRunAt(const QDateTime&) const override { return {}; }
    void ScheduleFrom(const QDateTime&) override {}
    std::unique_ptr<BasicScheduledTask> Clone() const override { return std::make_unique<TickProbe>(*this); }
};

QDateTime at(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}

ReportConfig makeConfig(const QString& id, const QVariantMap& settings)
{
    QVariantMap map = settings;
    map.insert(QStringLiteral("ExportConfigId"), id);
    ReportConfig config;
    config.fromMap(map);
    return config;
}

QStringList idsOf(const QList<QSharedPointer<BasicScheduledTask>>& tasks)
{
    QStringList ids;
    for (const QSharedPointer<BasicScheduledTask>& task : tasks)
        ids << task->GetID();
    return ids;
}

} // namespace

class tst_TaskRunner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void dueTasksRunInOneTickInInsertionOrder();
    void laterTasksSeeTheTimeAReportRunTook();
    void deleteTask_data();
    void deleteTask();
    void missedTaskRunsOnceAfterRestart();
    void clockJumpIsSeenOnce_data();
    void clockJumpIsSeenOnce();
    void gateSkipsAHandledWindow();

private:
    ReportGenerateCallback recorder();

    QStringList m_runs;
};

void tst_TaskRunner::initTestCase()
{
    qputenv("TZ", "Europe/Berlin");
    tzset();
}

void tst_TaskRunner::cleanup()
{
    ScheduleClock::ClearFixedDateTime();
    m_runs.clear();
}

ReportGenerateCallback tst_TaskRunner::recorder()
{
    return [this](const QDateTime&, const QDateTime&, const QString& id, int) { m_runs << id; };
}

void tst_TaskRunner::dueTasksRunInOneTickInInsertionOrder()
{
    ScheduleClock::SetFixedDateTime(at("2024-06-12T07:00:00"));
    const QVariantMap at0800{{"DailyReport", true}, {"DailyReportTime", "08:00:00"}};
    const QVariantMap at0900{{"DailyReport", true}, {"DailyReportTime", "09:00:00"}};

    TickableRunner runner;
    runner.AddTask(QSharedPointer<DailyReport>::create(makeConfig("b", at0800), recorder()));
    runner.AddTask(QSharedPointer<DailyReport>::create(makeConfig("later", at0900), recorder()));
    runner.AddTask(QSharedPointer<DailyReport>::create(makeConfig("a", at0800), recorder()));
    // Same id again: no duplicate check, both run.
    runner.AddTask(QSharedPointer<DailyReport>::create(makeConfig("b", at0800), recorder()));

    runner.OnTimeout();
    QVERIFY(m_runs.isEmpty());

    ScheduleClock::SetFixedDateTime(at("2024-06-12T08:02:01"));
    runner.OnTimeout();
    QCOMPARE(m_runs, QStringList({"b", "a", "b"}));

    // Running removes nothing; each ran task now waits for tomorrow.
    runner.OnTimeout();
    QCOMPARE(m_runs.size(), 3);
    QCOMPARE(idsOf(runner.GetTaskList()), QStringList({"b", "later", "a", "b"}));
}

// The tick reads the clock once, but a report run in it is synchronous: tasks after it must see
// the time it took, as if each had read the clock itself.
void tst_TaskRunner::laterTasksSeeTheTimeAReportRunTook()
{
    ScheduleClock::SetFixedDateTime(at("2024-06-12T07:00:00"));
    TickableRunner runner;
    const ReportGenerateCallback slowReport = [this](const QDateTime&, const QDateTime&, const QString& id, int) {
        m_runs << id;
        ScheduleClock::SetFixedDateTime(at("2024-06-12T08:30:00"));
    };
    runner.AddTask(QSharedPointer<DailyReport>::create(
        makeConfig("slow", {{"DailyReport", true}, {"DailyReportTime", "07:30:00"}}), slowReport));
    const auto next = QSharedPointer<DailyReport>::create(
        makeConfig("next", {{"DailyReport", true}, {"DailyReportTime", "08:00:00"}}), recorder());
    runner.AddTask(next);

    // A fixed clock set inside a tick is the test's stand-in for time passing.
    ScheduleClock::SetFixedDateTime(at("2024-06-12T07:32:01"));
    runner.OnTimeout();
    QCOMPARE(m_runs, QStringList({"slow", "next"}));
    QCOMPARE(next->GetNextReportDateTime(), at("2024-06-13T08:02:00"));
}

void tst_TaskRunner::deleteTask_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QStringList>("left");

    QTest::newRow("id-with-two-tasks") << "s1" << QStringList({"s2", "s3", "s2"});
    QTest::newRow("id-in-the-middle") << "s2" << QStringList({"s1", "s1", "s3"});
    QTest::newRow("unknown-id") << "s9" << QStringList({"s1", "s2", "s1", "s3", "s2"});
    QTest::newRow("case-differs") << "S1" << QStringList({"s1", "s2", "s1", "s3", "s2"});
    QTest::newRow("empty-id") << "" << QStringList({"s1", "s2", "s1", "s3", "s2"});
}

void tst_TaskRunner::deleteTask()
{
    QFETCH(QString, id);
    QFETCH(QStringList, left);

    TickableRunner runner;
    const auto kept = QSharedPointer<TickProbe>::create(QStringLiteral("s1"));
    runner.AddTask(kept);
    for (const char* taskId : {"s2", "s1", "s3", "s2"})
        runner.AddTask(QSharedPointer<TickProbe>::create(QString::fromLatin1(taskId)));

    runner.DeleteTask(id);
    QCOMPARE(idsOf(runner.GetTaskList()), left);

    // Only the runner's share goes; the other holder's task still works.
    runner.OnTimeout();
    QCOMPARE(kept->ticks, left.contains(QStringLiteral("s1")) ? 1 : 0);
}

void tst_TaskRunner::missedTaskRunsOnceAfterRestart()
{
    ScheduleClock::SetFixedDateTime(at("2024-06-12T10:00:30"));
    VCAScheduledTaskRunner runner;
    const auto probe = QSharedPointer<TickProbe>::create(QStringLiteral("probe"));
    const auto everyMinute = QSharedPointer<FrequentlyReport>::create(
        makeConfig("every-minute", {{"FrequentlyReport", true}, {"ActionFrequency", 1}}), recorder());
    runner.AddTask(probe);
    runner.AddTask(everyMinute);
    QCOMPARE(everyMinute->GetNextReportDateTime(), at("2024-06-12T10:03:00"));

    runner.Start();
    QTRY_VERIFY(probe->ticks >= 1);
    runner.Stop();
    const int ticksWhenStopped = probe->ticks;

    // Ten due times pass while stopped.
    ScheduleClock::SetFixedDateTime(at("2024-06-12T10:12:30"));
    QTest::qWait(1500);
    QCOMPARE(probe->ticks, ticksWhenStopped);
    QVERIFY(m_runs.isEmpty());

    runner.Start();
    QTRY_COMPARE(m_runs.size(), 1);
    QTRY_VERIFY(probe->ticks >= ticksWhenStopped + 2);
    QCOMPARE(m_runs, QStringList({"every-minute"}));
    QCOMPARE(everyMinute->GetNextReportDateTime(), at("2024-06-12T10:15:00"));
    runner.Stop();
}

void tst_TaskRunner::clockJumpIsSeenOnce_data()
{
    QTest::addColumn<QString>("then"); // the moment of the next tick, after one at 07:00:00
    QTest::addColumn<bool>("restarted");
    QTest::addColumn<int>("jumps");
    QTest::newRow("next-second") << "2024-06-12T07:00:01" << false << 0;
    QTest::newRow("a-minute-late") << "2024-06-12T07:01:00" << false << 0;
    QTest::newRow("two-hours-forward") << "2024-06-12T09:00:00" << false << 1;
    QTest::newRow("three-days-forward") << "2024-06-15T07:00:00" << false << 1;
    QTest::newRow("an-hour-back") << "2024-06-12T06:00:00" << false << 0;
    // Stopped and started in one host: its missed due times are not made up.
    QTest::newRow("stopped-meanwhile") << "2024-06-12T09:00:00" << true << 0;
}

// A tick that finds the clock far ahead of the last tick reports a jump once, before the tasks run.
void tst_TaskRunner::clockJumpIsSeenOnce()
{
    QFETCH(QString, then);
    QFETCH(bool, restarted);
    QFETCH(int, jumps);
    ScheduleClock::SetFixedDateTime(at("2024-06-12T07:00:00"));
    TickableRunner runner;
    const auto probe = QSharedPointer<TickProbe>::create("p");
    runner.AddTask(probe);
    QStringList seen;
    runner.SetClockJumpHandler([&seen, &probe] { seen << QStringLiteral("jump before tick %1").arg(probe->ticks); });
    runner.Start();
    runner.OnTimeout();
    ScheduleClock::SetFixedDateTime(QDateTime::fromString(then, Qt::ISODate));
    if (restarted) {
        runner.Stop();
        runner.Start();
    }
    runner.OnTimeout();
    runner.OnTimeout();
    runner.Stop();
    QCOMPARE(seen, jumps ? QStringList { "jump before tick 1" } : QStringList());
    QCOMPARE(probe->ticks, 3);
}

// A due task whose gate says its window was handled reports nothing and waits for its next due time.
void tst_TaskRunner::gateSkipsAHandledWindow()
{
    ScheduleClock::SetFixedDateTime(at("2024-06-12T07:00:00"));
    TickableRunner runner;
    const auto task = QSharedPointer<DailyReport>::create(
        makeConfig("d", { { "DailyReport", true }, { "DailyReportTime", "08:00:00" } }), recorder());
    QStringList asked;
    bool open = false;
    task->SetDueGate([&asked, &open](const QDateTime& due, const ReportPeriod& window) {
        asked << due.toString(Qt::ISODate) + QLatin1Char(' ') + window.start.date().toString(Qt::ISODate);
        return open;
    });
    runner.AddTask(task);
    ScheduleClock::SetFixedDateTime(at("2024-06-12T08:05:00"));
    runner.OnTimeout();
    runner.OnTimeout();
    QVERIFY(m_runs.isEmpty());
    QCOMPARE(asked, QStringList { "2024-06-12T08:02:00 2024-06-11" });
    QCOMPARE(task->GetNextReportDateTime(), at("2024-06-13T08:02:00"));
    open = true;
    ScheduleClock::SetFixedDateTime(at("2024-06-13T08:02:01"));
    runner.OnTimeout();
    QCOMPARE(m_runs, QStringList { "d" });
}

QTEST_GUILESS_MAIN(tst_TaskRunner)

#include "tst_taskrunner.moc"
