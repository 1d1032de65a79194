// The four schedule kinds: first due time, the period a run reports, the due time after a run,
// settings that can never fall due, and days with a daylight-saving change. "Now" is fixed
// through the schedule clock; the zone is Europe/Berlin so the changes fall on known dates.

#include "LogCapture.h"
#include "CatchUp.h"
#include "DailyReport.h"
#include "FrequentlyReport.h"
#include "MonthlyReport.h"
#include "NextRuns.h"
#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "ScheduleClock.h"
#include "VCAScheduledTaskRunner.h"
#include "WeeklyReport.h"

#include <QDir>
#include <QFile>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QVector>
#include <QtTest>

#include <ctime>

// The schedule's modules register their log module as the program starts.
LOG_CAPTURE_FROM_PROGRAM_START

namespace {

// Chooses which of the four schedule classes makeTask builds. It is not the report kind the
// callback receives: checkSchedule expects 0 for Daily and Frequently, 1 for Weekly and 2 for
// Monthly.
enum TaskKind { Daily, Frequently, Weekly, Monthly };

// One recorded invocation of the report callback: the period start and end the task passed, the
// config id, and the integer report kind.
struct Call
{
    QDateTime start;
    QDateTime end;
    QString id;
    int kind;
};

// Local time for "2024-06-12T10:30:00"; an explicit offset ("+02:00") picks one side of a
// daylight-saving change.
QDateTime at(const char* text)
{
    // Without an offset the text parses as local time in the zone set in initTestCase. With an
    // offset it names a fixed instant. QDateTime equality compares instants, so either form
    // matches what a task returns. qFatal stops the whole run on a malformed table entry, so a
    // typo cannot turn into a comparison against an invalid QDateTime.
    const QDateTime result = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
    if (!result.isValid())
        qFatal("bad date-time in test table: %s", text);
    return result;
}

// Works on a copy of the settings and adds ExportConfigId. The default "sub-1" is the id
// checkSchedule and updateKeepsIdAndCallback expect the callback to carry;
// unusableSettingNeverFallsDue passes its own id so it can find its log line.
ReportConfig makeConfig(const QVariantMap& settings, const QString& id = QStringLiteral("sub-1"))
{
    QVariantMap map = settings;
    map.insert(QStringLiteral("ExportConfigId"), id);
    ReportConfig config;
    config.fromMap(map);
    return config;
}

// The callback captures the caller's vector by pointer and appends one Call per report, so that
// vector must outlive the task. A value outside the four kinds falls through the switch and yields
// a null pointer.
QSharedPointer<BasicScheduledTask> makeTask(TaskKind kind, const ReportConfig& config, QVector<Call>* calls)
{
    ReportGenerateCallback callback = [calls](const QDateTime& start, const QDateTime& end, const QString& id, int reportKind) {
        calls->append(Call{start, end, id, reportKind});
    };
    switch (kind) {
    case Daily:
        return QSharedPointer<DailyReport>::create(config, callback);
    case Frequently:
        return QSharedPointer<FrequentlyReport>::create(config, callback);
    case Weekly:
        return QSharedPointer<WeeklyReport>::create(config, callback);
    case Monthly:
        return QSharedPointer<MonthlyReport>::create(config, callback);
    }
    return {};
}

// Turns the daily schedule on and stores the report time as text. windowContaining passes times
// without seconds, such as "07:00".
QVariantMap dailyAt(const char* time)
{
    return {{"DailyReport", true}, {"DailyReportTime", QString::fromLatin1(time)}};
}

// The settings arrive by value, so adding the three frame keys leaves the caller's map untouched.
// Rows can therefore wrap a helper's result directly.
QVariantMap withFrame(QVariantMap settings, const char* start, const char* end)
{
    settings.insert(QStringLiteral("SpecifyTimeFrame"), true);
    settings.insert(QStringLiteral("SpecifyStartTime"), QString::fromLatin1(start));
    settings.insert(QStringLiteral("SpecifyEndTime"), QString::fromLatin1(end));
    return settings;
}

// Frequency in minutes. Zero and negative values appear only in the never-due rows.
QVariantMap everyMinutes(int minutes)
{
    return {{"FrequentlyReport", true}, {"ActionFrequency", minutes}};
}

// Weekday numbers follow Qt::DayOfWeek, 1 for Monday to 7 for Sunday. The tests also pass 0,
// negatives, 8, 9 and 13 to probe the edges.
QVariantMap weeklyOn(int weekday)
{
    return {{"WeeklyReport", true}, {"WeeklyReportDay", weekday}};
}

// The type selects how the day is read. In the rows below, type 0 and type 1 fall on the 1st
// whatever day is stored, while types 2 and 7 use the stored day of the month, capped to the
// month's last day.
QVariantMap monthlyOn(int type, int day)
{
    return {{"MonthlyReport", true}, {"MonthlyReportType", type}, {"MonthlyReportDay", day}};
}

} // namespace

// Lets QTest::addColumn<TaskKind> and QFETCH store the enum in the QVariant-based data tables.
Q_DECLARE_METATYPE(TaskKind)

namespace {

// Lets a test drive the runner's ticks without its timer.
class TickableRunner : public VCAScheduledTaskRunner
{
public:
    using VCAScheduledTaskRunner::OnTimeout;
};

} // namespace

// Each *_data slot fills a table, and QtTest calls the matching slot once per row. The schedule
// helpers sit outside the slots so QtTest does not run them as tests.
class tst_ScheduledTasks : public QObject
{
    Q_OBJECT

private slots:
    // Fixes the time zone and starts the log capture once, before any test builds a task.
    void initTestCase();
    // Runs after every test function and every data row, so a fixed clock never leaks into the
    // next case.
    void cleanup();

    void daily_data();
    void daily();
    void frequently_data();
    void frequently();
    void weekly_data();
    void weekly();
    void monthly_data();
    void monthly();

    // The remaining slots cover behaviour that checkSchedule's single-run pattern cannot express:
    // switching off, updating, never-due settings, daylight-saving days, prediction, and catch-up.
    void disabledTaskNeverRuns();
    void taskWithoutCallbackStillAdvances();
    void updateKeepsIdAndCallback();
    void unusableSettingNeverFallsDue_data();
    void unusableSettingNeverFallsDue();
    void weekdayAboveSevenIsLogged();
    void daylightSaving_data();
    void daylightSaving();
    void nextRunsAgreeWithRunner_data();
    void nextRunsAgreeWithRunner();
    void catchUp_data();
    void catchUp();
    void windowContaining_data();
    void windowContaining();

private:
    // Shared by daily, frequently, weekly and monthly, which differ only in the TaskKind passed to
    // checkSchedule.
    void addScheduleColumns();
    void checkSchedule(TaskKind kind);

    // Collects log output so tests can compare the text before and after making a task and look
    // only at the new part.
    LogCapture m_log;
    // Set once in initTestCase. Tests that assert on log lines skip their log checks while it is
    // false.
    bool m_logAvailable = false;
};

void tst_ScheduledTasks::initTestCase()
{
    // TZ must be set and tzset called before any local time is converted. The two offsets then
    // confirm the zone took hold: two hours in summer, one in winter. Without that, every expected
    // date in the tables would be off.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QCOMPARE(at("2024-07-01T12:00:00").offsetFromUtc(), 2 * 3600);
    QCOMPARE(at("2024-01-01T12:00:00").offsetFromUtc(), 3600);

    // QVERIFY2 aborts initTestCase, and with it the whole run, when the capture cannot start.
    QVERIFY2(m_log.start(), "cannot make a folder for the log");
    m_logAvailable = QuorvexSrvLog().isAvailable();
}

void tst_ScheduledTasks::cleanup()
{
    // Returns ScheduleClock to real time. Every test fixes it again before it makes a task.
    ScheduleClock::ClearFixedDateTime();
}

// Each row: the kind's settings, the moment the task is made, its first due time, the period
// its run one second after that reports, and the due time the run leaves.
void tst_ScheduledTasks::addScheduleColumns()
{
    // The order of these columns must match the order in which the rows stream their values,
    // because QTest matches the values by position.
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QDateTime>("made");
    QTest::addColumn<QDateTime>("due");
    QTest::addColumn<QDateTime>("reportStart");
    QTest::addColumn<QDateTime>("reportEnd");
    QTest::addColumn<QDateTime>("nextDue");
}

// Follows one task through its first due time, a tick exactly at that time, a tick one second
// later, and a repeat tick at the same moment. The same moment is used to show that a run advances
// the due time instead of firing twice.
void tst_ScheduledTasks::checkSchedule(TaskKind kind)
{
    QFETCH(QVariantMap, settings);
    QFETCH(QDateTime, made);
    QFETCH(QDateTime, due);
    QFETCH(QDateTime, reportStart);
    QFETCH(QDateTime, reportEnd);
    QFETCH(QDateTime, nextDue);

    // The first due time is computed when the task is built, so the clock must be fixed before
    // makeTask is called.
    ScheduleClock::SetFixedDateTime(made);
    QVector<Call> calls;
    const QSharedPointer<BasicScheduledTask> task = makeTask(kind, makeConfig(settings), &calls);
    QCOMPARE(task->GetNextReportDateTime(), due);

    // Due only once the due time lies strictly in the past.
    ScheduleClock::SetFixedDateTime(due);
    // Run returns false and the callback stays silent while now equals the due time.
    QVERIFY(!task->Run());
    QVERIFY(calls.isEmpty());

    ScheduleClock::SetFixedDateTime(due.addSecs(1));
    // One second after the due time the task reports exactly once and returns true.
    QVERIFY(task->Run());
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].start, reportStart);
    QCOMPARE(calls[0].end, reportEnd);
    QCOMPARE(calls[0].id, QStringLiteral("sub-1"));
    // The report kind is 1 for weekly, 2 for monthly, and 0 for both daily and frequently.
    QCOMPARE(calls[0].kind, kind == Weekly ? 1 : kind == Monthly ? 2 : 0);
    QCOMPARE(task->GetNextReportDateTime(), nextDue);

    // A second Run at the same moment finds the new due time still ahead and reports nothing more.
    QVERIFY(!task->Run());
    QCOMPARE(calls.size(), 1);
}

void tst_ScheduledTasks::daily_data()
{
    // Across these rows the due time is the report time, or the frame end when a frame is set,
    // plus two minutes. For example 07:00 gives 07:02. In every daily row the reported start and
    // end are the same instant.
    addScheduleColumns();
    // 2024-06-12 is a Wednesday far from any daylight-saving change.
    QTest::newRow("23:59-made-at-noon-reports-day-before")
        << dailyAt("23:59:00") << at("2024-06-12T12:00:00") << at("2024-06-13T00:01:00")
        << at("2024-06-11T23:59:01") << at("2024-06-11T23:59:01") << at("2024-06-14T00:01:00");
    // Made at noon with a 08:00 to 22:00 frame, the reported day is the 12th itself. Without the
    // frame, as in the row above, the report covers the 11th.
    QTest::newRow("23:59-after-frame-start-reports-its-day")
        << withFrame(dailyAt("23:59:00"), "08:00:00", "22:00:00") << at("2024-06-12T12:00:00")
        << at("2024-06-13T00:01:00") << at("2024-06-12T23:59:01") << at("2024-06-12T23:59:01")
        << at("2024-06-14T00:01:00");
    // A 22:00 to 06:00 frame crosses midnight. The 07:00 run on the 12th still reports the 11th,
    // and the due time is 07:02, with two minutes added as usual.
    QTest::newRow("frame-crossing-midnight-reports-day-before")
        << withFrame(dailyAt("07:00:00"), "22:00:00", "06:00:00") << at("2024-06-12T06:00:00")
        << at("2024-06-12T07:02:00") << at("2024-06-11T07:00:01") << at("2024-06-11T07:00:01")
        << at("2024-06-13T07:02:00");
    // The report time 08:00 comes before the frame start 09:00, so the day reported is the one
    // before, as in the midnight-crossing case.
    QTest::newRow("time-before-frame-start-reports-day-before")
        << withFrame(dailyAt("08:00:00"), "09:00:00", "17:00:00") << at("2024-06-12T06:00:00")
        << at("2024-06-12T08:02:00") << at("2024-06-11T08:00:01") << at("2024-06-11T08:00:01")
        << at("2024-06-13T08:02:00");
    // Made exactly at 07:00, today's time counts as reached. The first due time is therefore
    // tomorrow's 07:02, not today's.
    QTest::newRow("time-reached-is-due-tomorrow")
        << dailyAt("07:00:00") << at("2024-06-12T07:00:00") << at("2024-06-13T07:02:00")
        << at("2024-06-12T07:00:01") << at("2024-06-12T07:00:01") << at("2024-06-14T07:02:00");
    // With no DailyReportTime the task falls back to 00:02 of the next day and reports 00:00:01 of
    // the current day.
    QTest::newRow("invalid-time-due-next-day-00:02")
        << QVariantMap{{"DailyReport", true}} << at("2024-06-12T10:00:00") << at("2024-06-13T00:02:00")
        << at("2024-06-12T00:00:01") << at("2024-06-12T00:00:01") << at("2024-06-14T00:02:00");
}

void tst_ScheduledTasks::daily()
{
    checkSchedule(Daily);
}

void tst_ScheduledTasks::frequently_data()
{
    addScheduleColumns();
    // Due times count from 00:02 in steps of the frequency. The first after 10:30 with a step of
    // 60 is 11:02. For frequent runs the reported start and end equal the run time plus one
    // second.
    QTest::newRow("60-made-at-10:30")
        << everyMinutes(60) << at("2024-06-12T10:30:00") << at("2024-06-12T11:02:00")
        << at("2024-06-12T11:02:01") << at("2024-06-12T11:02:01") << at("2024-06-12T12:02:00");
    // The step after 23:02 is 00:02 of the next day, so the last run of the 12th leaves the next
    // due time on the 13th.
    QTest::newRow("60-made-at-22:59-last-of-the-day")
        << everyMinutes(60) << at("2024-06-12T22:59:00") << at("2024-06-12T23:02:00")
        << at("2024-06-12T23:02:01") << at("2024-06-12T23:02:01") << at("2024-06-13T00:02:00");
    // Made after the day's last slot, the 00:02 run on the 13th reports a period dated the 12th.
    QTest::newRow("60-made-at-23:30-reports-previous-day")
        << everyMinutes(60) << at("2024-06-12T23:30:00") << at("2024-06-13T00:02:00")
        << at("2024-06-12T00:02:01") << at("2024-06-12T00:02:01") << at("2024-06-13T01:02:00");
    // Steps of 100 from 00:02 reach 23:22. The next step, at 25:02, would pass midnight, so the
    // schedule restarts at 00:02 instead of continuing to 01:02. The following due time is 00:02
    // plus 100 minutes, which is 01:42.
    QTest::newRow("100-made-at-23:30-due-00:02-not-01:02")
        << everyMinutes(100) << at("2024-06-12T23:30:00") << at("2024-06-13T00:02:00")
        << at("2024-06-12T00:02:01") << at("2024-06-12T00:02:01") << at("2024-06-13T01:42:00");
    // A step of 1440 minutes yields one run per day, at 00:02.
    QTest::newRow("1440-once-a-day-after-midnight")
        << everyMinutes(1440) << at("2024-06-12T10:00:00") << at("2024-06-13T00:02:00")
        << at("2024-06-12T00:02:01") << at("2024-06-12T00:02:01") << at("2024-06-14T00:02:00");
    // With 00:02 as the origin, 10:04 is 602 minutes later, which is 86 steps of 7, and the next
    // step is 10:11. Building the task at 10:00:30 does not shift this grid.
    QTest::newRow("7-counts-from-midnight-not-from-now")
        << everyMinutes(7) << at("2024-06-12T10:00:30") << at("2024-06-12T10:04:00")
        << at("2024-06-12T10:04:01") << at("2024-06-12T10:04:01") << at("2024-06-12T10:11:00");
}

void tst_ScheduledTasks::frequently()
{
    checkSchedule(Frequently);
}

void tst_ScheduledTasks::weekly_data()
{
    addScheduleColumns();
    // On the report weekday itself the first run is a week later. The reported period runs from
    // the previous report day's 00:02:01 to the eve of the due day.
    QTest::newRow("wednesday-made-on-wednesday-due-next-week")
        << weeklyOn(Qt::Wednesday) << at("2024-06-12T10:00:00") << at("2024-06-19T00:02:00")
        << at("2024-06-12T00:02:01") << at("2024-06-18T00:02:01") << at("2024-06-26T00:02:00");
    // Made the day after the report weekday, the first run is six days away, with the same period
    // as the row above.
    QTest::newRow("wednesday-made-on-thursday-due-in-six-days")
        << weeklyOn(Qt::Wednesday) << at("2024-06-13T10:00:00") << at("2024-06-19T00:02:00")
        << at("2024-06-12T00:02:01") << at("2024-06-18T00:02:01") << at("2024-06-26T00:02:00");
    // Late on Sunday the Monday run is only an hour away. It reports the seven days from the
    // previous Monday.
    QTest::newRow("monday-made-on-sunday-due-tomorrow")
        << weeklyOn(Qt::Monday) << at("2024-06-16T23:00:00") << at("2024-06-17T00:02:00")
        << at("2024-06-10T00:02:01") << at("2024-06-16T00:02:01") << at("2024-06-24T00:02:00");
    // With a frame, the due time is the frame end plus two minutes on the report day. The period
    // is the seven days that end at that run.
    QTest::newRow("frame-reports-seven-days-ending-today")
        << withFrame(weeklyOn(Qt::Wednesday), "08:00:00", "18:00:00") << at("2024-06-12T10:00:00")
        << at("2024-06-19T18:02:00") << at("2024-06-13T18:02:01") << at("2024-06-19T18:02:01")
        << at("2024-06-26T18:02:00");
    // A frame ending at 23:59 gives 00:01. The due time stays at 00:01 on the report day itself
    // rather than rolling into the following day.
    QTest::newRow("frame-ending-23:59-due-00:01-of-the-day-itself")
        << withFrame(weeklyOn(Qt::Wednesday), "08:00:00", "23:59:00") << at("2024-06-12T10:00:00")
        << at("2024-06-19T00:01:00") << at("2024-06-13T00:01:01") << at("2024-06-19T00:01:01")
        << at("2024-06-26T00:01:00");
    // Above 7 the arithmetic wraps to the weekday 7 less.
    QTest::newRow("day-8-is-a-monday")
        << weeklyOn(8) << at("2024-06-12T10:00:00") << at("2024-06-17T00:02:00")
        << at("2024-06-10T00:02:01") << at("2024-06-16T00:02:01") << at("2024-06-24T00:02:00");
    // Thirteen less seven is six, which is Saturday. Made on a Sunday, the next Saturday is the
    // 22nd.
    QTest::newRow("day-13-made-on-a-sunday-is-a-saturday")
        << weeklyOn(13) << at("2024-06-16T10:00:00") << at("2024-06-22T00:02:00")
        << at("2024-06-15T00:02:01") << at("2024-06-21T00:02:01") << at("2024-06-29T00:02:00");
}

void tst_ScheduledTasks::weekly()
{
    checkSchedule(Weekly);
}

void tst_ScheduledTasks::monthly_data()
{
    addScheduleColumns();
    // Day 31 is capped to April 30. The reported period starts at midnight of the previous month's
    // matching day.
    QTest::newRow("day-31-in-april")
        << monthlyOn(2, 31) << at("2024-04-15T10:00:00") << at("2024-04-30T00:02:00")
        << at("2024-03-31T00:00:00") << at("2024-04-29T00:02:01") << at("2024-05-31T00:02:00");
    // Made on June 30, the first run is July 31, because July has a day 31. The capped date seen
    // in other months does not carry over.
    QTest::newRow("day-31-made-on-june-30")
        << monthlyOn(2, 31) << at("2024-06-30T10:00:00") << at("2024-07-31T00:02:00")
        << at("2024-06-30T00:00:00") << at("2024-07-30T00:02:01") << at("2024-08-31T00:02:00");
    // In a leap year, made on February 29, the next run is March 31. The run after that is capped
    // to April 30.
    QTest::newRow("day-31-made-on-leap-february-29")
        << monthlyOn(2, 31) << at("2024-02-29T10:00:00") << at("2024-03-31T00:02:00")
        << at("2024-02-29T00:00:00") << at("2024-03-30T00:02:01") << at("2024-04-30T00:02:00");
    // Day 30 in February 2023 is capped to the 28th. The period starts on January 30.
    QTest::newRow("day-30-in-february-of-common-year")
        << monthlyOn(2, 30) << at("2023-02-10T10:00:00") << at("2023-02-28T00:02:00")
        << at("2023-01-30T00:00:00") << at("2023-02-27T00:02:01") << at("2023-03-30T00:02:00");
    // A day past any month's length behaves like the month's last day: the 30th in June and the
    // 31st in July.
    QTest::newRow("day-past-31-caps-to-month-end")
        << monthlyOn(2, 40) << at("2024-06-03T10:00:00") << at("2024-06-30T00:02:00")
        << at("2024-05-31T00:00:00") << at("2024-06-29T00:02:01") << at("2024-07-31T00:02:00");
    // The frame end 23:59 plus two minutes again gives 00:01 on the 15th itself. The period starts
    // at midnight on the 16th of the previous month.
    QTest::newRow("frame-ending-23:59-due-00:01-of-the-day-itself")
        << withFrame(monthlyOn(2, 15), "08:00:00", "23:59:00") << at("2024-06-01T10:00:00")
        << at("2024-06-15T00:01:00") << at("2024-05-16T00:00:00") << at("2024-06-15T00:01:01")
        << at("2024-07-15T00:01:00");
    // Type 0 ignores the stored day 15. The run falls on the 1st and covers the whole previous
    // calendar month.
    QTest::newRow("type-0-due-on-the-1st-whatever-day-is-stored")
        << monthlyOn(0, 15) << at("2024-05-20T10:00:00") << at("2024-06-01T00:02:00")
        << at("2024-05-01T00:00:00") << at("2024-05-31T00:02:01") << at("2024-07-01T00:02:00");
    // With type 1 and a frame ending 18:00, the run is due at 18:02 on the 1st. The period runs
    // from the 2nd of the previous month to that moment.
    QTest::newRow("type-1-with-frame-reports-2nd-to-1st")
        << withFrame(monthlyOn(1, 15), "08:00:00", "18:00:00") << at("2024-05-20T10:00:00")
        << at("2024-06-01T18:02:00") << at("2024-05-02T00:00:00") << at("2024-06-01T18:02:01")
        << at("2024-07-01T18:02:00");
    // On the 1st itself, a type 0 schedule waits for the next month's 1st, just as the weekly
    // schedule does on its own weekday.
    QTest::newRow("type-0-made-on-the-1st-due-next-month")
        << monthlyOn(0, 1) << at("2024-06-01T10:00:00") << at("2024-07-01T00:02:00")
        << at("2024-06-01T00:00:00") << at("2024-06-30T00:02:01") << at("2024-08-01T00:02:00");
    // An unlisted type such as 7 behaves like type 2 and uses the stored day of the month.
    QTest::newRow("type-7-behaves-as-day-of-month")
        << monthlyOn(7, 10) << at("2024-06-01T10:00:00") << at("2024-06-10T00:02:00")
        << at("2024-05-10T00:00:00") << at("2024-06-09T00:02:01") << at("2024-07-10T00:02:00");
}

void tst_ScheduledTasks::monthly()
{
    checkSchedule(Monthly);
}

// The schedule is switched off through DailyReport false while a time is still stored. A clock
// eight days later produces no run and leaves the due time unchanged.
void tst_ScheduledTasks::disabledTaskNeverRuns()
{
    ScheduleClock::SetFixedDateTime(at("2024-06-12T10:00:00"));
    QVector<Call> calls;
    QVariantMap settings = dailyAt("08:00:00");
    settings.insert(QStringLiteral("DailyReport"), false);
    const QSharedPointer<BasicScheduledTask> task = makeTask(Daily, makeConfig(settings), &calls);
    const QDateTime due = task->GetNextReportDateTime();

    ScheduleClock::SetFixedDateTime(at("2024-06-20T10:00:00"));
    QVERIFY(!task->Run());
    QVERIFY(calls.isEmpty());
    QCOMPARE(task->GetNextReportDateTime(), due);
}

void tst_ScheduledTasks::taskWithoutCallbackStillAdvances()
{
    ScheduleClock::SetFixedDateTime(at("2024-06-12T10:00:00"));
    // An empty callback is accepted. Run still returns true and moves the due time a week on, so a
    // task with nothing to call still advances.
    WeeklyReport task(makeConfig(weeklyOn(Qt::Friday)), ReportGenerateCallback());
    QCOMPARE(task.GetNextReportDateTime(), at("2024-06-14T00:02:00"));

    ScheduleClock::SetFixedDateTime(at("2024-06-14T00:02:01"));
    QVERIFY(task.Run());
    QCOMPARE(task.GetNextReportDateTime(), at("2024-06-21T00:02:00"));
}

// Update replaces the schedule but not the identity. The id stays "sub-1" although the new config
// carries "other-id", the callback still reaches the same vector, and the due time is recomputed
// from the new time.
void tst_ScheduledTasks::updateKeepsIdAndCallback()
{
    ScheduleClock::SetFixedDateTime(at("2024-06-12T06:00:00"));
    QVector<Call> calls;
    const QSharedPointer<BasicScheduledTask> task = makeTask(Daily, makeConfig(dailyAt("08:00:00")), &calls);
    QCOMPARE(task->GetNextReportDateTime(), at("2024-06-12T08:02:00"));

    // The clock still reads 06:00, so moving the report time from 08:00 to 09:00 gives today's
    // 09:02.
    task->Update(makeConfig(dailyAt("09:00:00"), QStringLiteral("other-id")));
    QCOMPARE(task->GetID(), QStringLiteral("sub-1"));
    QCOMPARE(task->GetNextReportDateTime(), at("2024-06-12T09:02:00"));

    ScheduleClock::SetFixedDateTime(at("2024-06-12T09:02:01"));
    QVERIFY(task->Run());
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].id, QStringLiteral("sub-1"));

    // Switching the schedule off stops it without a recomputation mattering.
    task->Update(makeConfig(QVariantMap{{"DailyReport", false}, {"DailyReportTime", "09:00:00"}}));
    ScheduleClock::SetFixedDateTime(at("2024-06-14T09:02:01"));
    // Two days later, after the switch-off update, Run stays false and the call count stays at
    // one.
    QVERIFY(!task->Run());
    QCOMPARE(calls.size(), 1);
}

// Settings whose due-time search would not end, or would land on today or earlier and run the
// task every tick: such a task never falls due, and says so once when it is made.
void tst_ScheduledTasks::unusableSettingNeverFallsDue_data()
{
    // Each row pairs the schedule kind with a setting that cannot produce a future due time.
    QTest::addColumn<TaskKind>("kind");
    QTest::addColumn<QVariantMap>("settings");

    QTest::newRow("frequency-0") << Frequently << everyMinutes(0);
    QTest::newRow("frequency-negative") << Frequently << everyMinutes(-15);
    QTest::newRow("weekday-0-on-a-sunday") << Weekly << weeklyOn(0);
    QTest::newRow("weekday-negative") << Weekly << weeklyOn(-3);
    QTest::newRow("month-day-0") << Monthly << monthlyOn(2, 0);
    // Without MonthlyReportDay the day is missing altogether. The row expects this to be treated
    // like day 0.
    QTest::newRow("month-day-missing") << Monthly << QVariantMap{{"MonthlyReport", true}, {"MonthlyReportType", 2}};
}

void tst_ScheduledTasks::unusableSettingNeverFallsDue()
{
    QFETCH(TaskKind, kind);
    QFETCH(QVariantMap, settings);

    // The data tag goes into the id so each row's log line can be counted separately.
    const QString id = QStringLiteral("unusable-%1").arg(QString::fromLatin1(QTest::currentDataTag()));
    const QString logBefore = m_log.text();
    const QDateTime made = at("2024-06-16T10:00:00"); // a Sunday
    ScheduleClock::SetFixedDateTime(made);
    QVector<Call> calls;
    const QSharedPointer<BasicScheduledTask> task = makeTask(kind, makeConfig(settings, id), &calls);
    // The task still counts as enabled. What blocks it is the invalid due time, not the switch.
    QVERIFY(task->IsEnabled());
    QVERIFY(!task->GetNextReportDateTime().isValid());

    // Ticks every 7 hours for 40 days, which is 138 ticks. Because 7 does not divide 24, they fall
    // on different hours of the day and different weekdays. None may run.
    for (int hour = 0; hour < 24 * 40; hour += 7) {
        ScheduleClock::SetFixedDateTime(made.addSecs(hour * 3600));
        QVERIFY(!task->Run());
    }
    QVERIFY(calls.isEmpty());

    // QSKIP comes after the schedule checks, so those still pass or fail before the row skips.
    if (!m_logAvailable)
        QSKIP("the logging library was not found; the log line cannot be checked");
    const QString newLog = m_log.text().mid(logBefore.size());
    // The id must appear exactly once in the new log text. The warning comes when the task is
    // made, not on each of the failing ticks.
    QCOMPARE(newLog.count(id), 1);
    QVERIFY2(newLog.contains(QStringLiteral("it never runs")), qPrintable(newLog));
}

// A weekly day above 7 still runs, and says once, when the task is made, that it is out of range.
void tst_ScheduledTasks::weekdayAboveSevenIsLogged()
{
    if (!m_logAvailable)
        QSKIP("the logging library was not found; the log line cannot be checked");
    const QString logBefore = m_log.text();
    ScheduleClock::SetFixedDateTime(at("2024-06-12T10:00:00"));
    QVector<Call> calls;
    // Nine less seven is two, which is Tuesday. From Wednesday the 12th the next Tuesday is the
    // 18th.
    const QSharedPointer<BasicScheduledTask> task = makeTask(Weekly, makeConfig(weeklyOn(9), "weekday-9"), &calls);
    QCOMPARE(task->GetNextReportDateTime(), at("2024-06-18T00:02:00"));
    ScheduleClock::SetFixedDateTime(at("2024-06-18T00:02:01"));
    QVERIFY(task->Run());
    const QString newLog = m_log.text().mid(logBefore.size());
    QCOMPARE(newLog.count(QStringLiteral("weekday-9")), 1);
    QVERIFY2(newLog.contains(QStringLiteral("weekly report day 9, out of range")), qPrintable(newLog));
    // A wrapped weekday is reported as out of range but still usable, so the never-runs message
    // must not appear.
    QVERIFY2(!newLog.contains(QStringLiteral("never runs")), qPrintable(newLog));
}

// Europe/Berlin: on 2024-03-31 the clock jumps from 02:00 to 03:00, on 2024-10-27 it goes back
// from 03:00 to 02:00. Ticks are simulated every ten seconds from the moment the task is made.
void tst_ScheduledTasks::daylightSaving_data()
{
    QTest::addColumn<TaskKind>("kind");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QDateTime>("made");
    QTest::addColumn<QDateTime>("due");
    QTest::addColumn<QDateTime>("until");
    QTest::addColumn<int>("runs");
    QTest::addColumn<QDateTime>("nextDue");

    // 02:30 does not exist on 2024-03-31, so the daily run lands an hour later, at 03:32 in summer
    // time. The next day it is back at 02:32.
    QTest::newRow("daily-02:30-skipped-runs-an-hour-later")
        << Daily << dailyAt("02:30:00") << at("2024-03-31T00:30:00+01:00") << at("2024-03-31T03:32:00+02:00")
        << at("2024-04-01T00:00:00+02:00") << 1 << at("2024-04-01T02:32:00+02:00");
    // 02:00 is the first skipped minute. The due time becomes 03:02 in summer time.
    QTest::newRow("daily-02:00-skipped-runs-at-03:02")
        << Daily << dailyAt("02:00:00") << at("2024-03-30T12:00:00+01:00") << at("2024-03-31T03:02:00+02:00")
        << at("2024-04-01T00:00:00+02:00") << 1 << at("2024-04-01T02:02:00+02:00");
    // 01:59 plus two minutes crosses the jump and gives 03:01 in summer time. This is two real
    // minutes later, not an hour and two minutes.
    QTest::newRow("daily-01:59-two-minutes-later-across-the-jump")
        << Daily << dailyAt("01:59:00") << at("2024-03-31T00:30:00+01:00") << at("2024-03-31T03:01:00+02:00")
        << at("2024-04-01T00:00:00+02:00") << 1 << at("2024-04-01T02:01:00+02:00");
    // On the autumn day 02:32 happens twice. The row expects one run, at the first pass in summer
    // time.
    QTest::newRow("daily-02:30-repeated-runs-on-first-pass-only")
        << Daily << dailyAt("02:30:00") << at("2024-10-27T00:30:00+02:00") << at("2024-10-27T02:32:00+02:00")
        << at("2024-10-28T00:00:00+01:00") << 1 << at("2024-10-28T02:32:00+01:00");
    // Made during the second pass, at 02:10 winter time, the task runs at 02:32 winter time and
    // only once.
    QTest::newRow("daily-02:30-made-during-second-pass-runs-once")
        << Daily << dailyAt("02:30:00") << at("2024-10-27T02:10:00+01:00") << at("2024-10-27T02:32:00+01:00")
        << at("2024-10-28T00:00:00+01:00") << 1 << at("2024-10-28T02:32:00+01:00");
    // Made at 02:40 summer time, after the first 02:22 has passed, the task does not use the
    // repeated hour. It waits for tomorrow, and no run falls before until.
    QTest::newRow("daily-02:20-made-after-first-pass-waits-for-tomorrow")
        << Daily << dailyAt("02:20:00") << at("2024-10-27T02:40:00+02:00") << at("2024-10-28T02:22:00+01:00")
        << at("2024-10-28T00:00:00+01:00") << 0 << at("2024-10-28T02:22:00+01:00");
    // Hourly runs at :02 exist at 01:02 and from 03:02 to 23:02, since 02:02 is skipped. That
    // makes 1 + 21 = 22 runs before 00:00:30 the next day.
    QTest::newRow("every-60-on-the-23-hour-day")
        << Frequently << everyMinutes(60) << at("2024-03-31T00:00:30+01:00") << at("2024-03-31T01:02:00+01:00")
        << at("2024-04-01T00:00:30+02:00") << 22 << at("2024-04-01T00:02:00+02:00");
    // On the 25-hour day the runs are at 01:02, 02:02 summer time, 02:02 winter time, and from
    // 03:02 to 23:02. That makes 2 + 1 + 21 = 24 runs.
    QTest::newRow("every-60-on-the-25-hour-day")
        << Frequently << everyMinutes(60) << at("2024-10-27T00:00:30+02:00") << at("2024-10-27T01:02:00+02:00")
        << at("2024-10-28T00:00:30+01:00") << 24 << at("2024-10-28T00:02:00+01:00");
    // The frame end 02:28 falls in the skipped hour. The run lands at 03:30 summer time, an hour
    // after 02:28 plus two minutes.
    QTest::newRow("weekly-frame-end-in-skipped-hour")
        << Weekly << withFrame(weeklyOn(Qt::Sunday), "00:00:00", "02:28:00") << at("2024-03-30T12:00:00+01:00")
        << at("2024-03-31T03:30:00+02:00") << at("2024-04-01T00:00:00+02:00") << 1
        << at("2024-04-07T02:30:00+02:00");
    // The frame end 02:28 falls in the repeated hour. The run uses the first pass, 02:30 summer
    // time, and next month's run is at 02:30 winter time.
    QTest::newRow("monthly-frame-end-in-repeated-hour")
        << Monthly << withFrame(monthlyOn(2, 27), "00:00:00", "02:28:00") << at("2024-10-20T12:00:00+02:00")
        << at("2024-10-27T02:30:00+02:00") << at("2024-10-28T00:00:00+01:00") << 1
        << at("2024-11-27T02:30:00+01:00");
}

void tst_ScheduledTasks::daylightSaving()
{
    QFETCH(TaskKind, kind);
    QFETCH(QVariantMap, settings);
    QFETCH(QDateTime, made);
    QFETCH(QDateTime, due);
    QFETCH(QDateTime, until);
    QFETCH(int, runs);
    QFETCH(QDateTime, nextDue);

    ScheduleClock::SetFixedDateTime(made);
    QVector<Call> calls;
    const QSharedPointer<BasicScheduledTask> task = makeTask(kind, makeConfig(settings), &calls);
    QCOMPARE(task->GetNextReportDateTime(), due);
    // Every daylight-saving row needs a real due time, so an invalid one fails here with a clearer
    // cause than the tick loop would give.
    QVERIFY(task->GetNextReportDateTime().isValid());

    int ran = 0;
    // The loop steps in UTC milliseconds, ten seconds at a time. Local time can then skip or
    // repeat an hour while the ticks stay evenly spaced. The until value is exclusive.
    for (qint64 t = made.toMSecsSinceEpoch(); t < until.toMSecsSinceEpoch(); t += 10 * 1000) {
        ScheduleClock::SetFixedDateTime(QDateTime::fromMSecsSinceEpoch(t, Qt::UTC));
        if (task->Run()) {
            ++ran;
            // Each run moves the due time past the moment it ran.
            QVERIFY2(task->GetNextReportDateTime().toMSecsSinceEpoch() > t,
                     qPrintable(task->GetNextReportDateTime().toString(Qt::ISODate)));
        }
    }
    QCOMPARE(ran, runs);
    QCOMPARE(calls.size(), runs);
    // Each recorded period must be valid even where a wall-clock time was skipped or repeated.
    for (const Call& call : qAsConst(calls)) {
        QVERIFY(call.start.isValid());
        QVERIFY(call.end.isValid());
    }
    QCOMPARE(task->GetNextReportDateTime(), nextDue);
}

// Each row: the moment the task is made and its coming runs as "due | data window", in the form
// the next-runs request answers. Europe/Berlin changes on 2024-03-31 (02:00 -> 03:00) and on
// 2024-10-27 (03:00 -> 02:00).
void tst_ScheduledTasks::nextRunsAgreeWithRunner_data()
{
    // The expected strings list the due time, then the data window as start and end, each with its
    // offset, so both passes of the autumn hour stay distinct.
    QTest::addColumn<TaskKind>("kind");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QDateTime>("made");
    QTest::addColumn<QStringList>("expected");

    // The 00:02 run reports the whole previous day, up to 23:59:59. The runs from 01:02 onward
    // report the current day from midnight up to the run itself, across the jump to summer time.
    QTest::newRow("every-60-spring")
        << Frequently << everyMinutes(60) << at("2024-03-30T22:30:00+01:00")
        << QStringList {
               "2024-03-30T23:02:00+01:00 | 2024-03-30T00:00:00+01:00 .. 2024-03-30T23:02:00+01:00",
               "2024-03-31T00:02:00+01:00 | 2024-03-30T00:00:00+01:00 .. 2024-03-30T23:59:59+01:00",
               "2024-03-31T01:02:00+01:00 | 2024-03-31T00:00:00+01:00 .. 2024-03-31T01:02:00+01:00",
               "2024-03-31T03:02:00+02:00 | 2024-03-31T00:00:00+01:00 .. 2024-03-31T03:02:00+02:00",
               "2024-03-31T04:02:00+02:00 | 2024-03-31T00:00:00+01:00 .. 2024-03-31T04:02:00+02:00",
           };
    // Both 02:02 runs on the autumn day appear, first in summer and then in winter time, each with
    // its own window end.
    QTest::newRow("every-60-autumn")
        << Frequently << everyMinutes(60) << at("2024-10-27T01:30:00+02:00")
        << QStringList {
               "2024-10-27T02:02:00+02:00 | 2024-10-27T00:00:00+02:00 .. 2024-10-27T02:02:00+02:00",
               "2024-10-27T02:02:00+01:00 | 2024-10-27T00:00:00+02:00 .. 2024-10-27T02:02:00+01:00",
               "2024-10-27T03:02:00+01:00 | 2024-10-27T00:00:00+02:00 .. 2024-10-27T03:02:00+01:00",
           };
    // Before the 14:00 frame start, the 13:02 run reports yesterday's full frame. From 14:02 the
    // window is today's frame so far.
    QTest::newRow("every-60-frame-not-begun-reports-yesterday")
        << Frequently << withFrame(everyMinutes(60), "14:00:00", "18:00:00") << at("2024-03-30T12:30:00+01:00")
        << QStringList {
               "2024-03-30T13:02:00+01:00 | 2024-03-29T14:00:00+01:00 .. 2024-03-29T18:00:00+01:00",
               "2024-03-30T14:02:00+01:00 | 2024-03-30T14:00:00+01:00 .. 2024-03-30T14:02:00+01:00",
           };
    // With the 22:00 to 02:00 frame, the 01:02 run reports from last night's 22:00 up to itself.
    // The 02:02 run ends at the frame end, 02:00.
    QTest::newRow("every-60-over-midnight-frame-reports-last-night")
        << Frequently << withFrame(everyMinutes(60), "22:00:00", "02:00:00") << at("2024-03-30T00:30:00+01:00")
        << QStringList {
               "2024-03-30T01:02:00+01:00 | 2024-03-29T22:00:00+01:00 .. 2024-03-30T01:02:00+01:00",
               "2024-03-30T02:02:00+01:00 | 2024-03-29T22:00:00+01:00 .. 2024-03-30T02:00:00+01:00",
           };
    QTest::newRow("daily-02:30-spring")
        << Daily << dailyAt("02:30:00") << at("2024-03-30T12:00:00+01:00")
        << QStringList {
               "2024-03-31T03:32:00+02:00 | 2024-03-30T00:00:00+01:00 .. 2024-03-30T23:59:59+01:00",
               "2024-04-01T02:32:00+02:00 | 2024-03-31T00:00:00+01:00 .. 2024-03-31T23:59:59+02:00",
           };
    QTest::newRow("daily-02:30-autumn-runs-once")
        << Daily << dailyAt("02:30:00") << at("2024-10-26T12:00:00+02:00")
        << QStringList {
               "2024-10-27T02:32:00+02:00 | 2024-10-26T00:00:00+02:00 .. 2024-10-26T23:59:59+02:00",
               "2024-10-28T02:32:00+01:00 | 2024-10-27T00:00:00+02:00 .. 2024-10-27T23:59:59+01:00",
           };
    // At 19:00 the 18:02 run has already passed, so the first planned run is tomorrow's. It
    // reports from the frame start up to the run itself.
    QTest::newRow("daily-18:00-frame-reports-today-so-far")
        << Daily << withFrame(dailyAt("18:00:00"), "08:00:00", "20:00:00") << at("2024-03-30T19:00:00+01:00")
        << QStringList {
               "2024-03-31T18:02:00+02:00 | 2024-03-31T08:00:00+02:00 .. 2024-03-31T18:02:00+02:00",
           };
    QTest::newRow("weekly-frame-end-in-skipped-hour")
        << Weekly << withFrame(weeklyOn(Qt::Sunday), "00:00:00", "02:28:00") << at("2024-03-30T12:00:00+01:00")
        << QStringList {
               "2024-03-31T03:30:00+02:00 | 2024-03-25T00:00:00+01:00 .. 2024-03-31T03:28:00+02:00",
               "2024-04-07T02:30:00+02:00 | 2024-04-01T00:00:00+02:00 .. 2024-04-07T02:28:00+02:00",
           };
    // The window of the first Monday run starts in summer time and ends in winter time. It spans
    // the autumn change.
    QTest::newRow("weekly-monday-autumn")
        << Weekly << weeklyOn(Qt::Monday) << at("2024-10-27T12:00:00+01:00")
        << QStringList {
               "2024-10-28T00:02:00+01:00 | 2024-10-21T00:00:00+02:00 .. 2024-10-27T23:59:59+01:00",
               "2024-11-04T00:02:00+01:00 | 2024-10-28T00:00:00+01:00 .. 2024-11-03T23:59:59+01:00",
           };
    // March 31 falls after the change, yet the first run is due at 00:02 winter time, before the
    // 02:00 jump. The next month's window starts on March 31.
    QTest::newRow("monthly-day-31-spring")
        << Monthly << monthlyOn(2, 31) << at("2024-03-15T12:00:00+01:00")
        << QStringList {
               "2024-03-31T00:02:00+01:00 | 2024-02-29T00:00:00+01:00 .. 2024-03-30T23:59:59+01:00",
               "2024-04-30T00:02:00+02:00 | 2024-03-31T00:00:00+01:00 .. 2024-04-29T23:59:59+02:00",
           };
    QTest::newRow("monthly-frame-end-in-repeated-hour")
        << Monthly << withFrame(monthlyOn(2, 27), "00:00:00", "02:28:00") << at("2024-10-20T12:00:00+02:00")
        << QStringList {
               "2024-10-27T02:30:00+02:00 | 2024-09-28T00:00:00+02:00 .. 2024-10-27T02:28:00+02:00",
               "2024-11-27T02:30:00+01:00 | 2024-10-28T00:00:00+01:00 .. 2024-11-27T02:28:00+01:00",
           };
}

void tst_ScheduledTasks::nextRunsAgreeWithRunner()
{
    QFETCH(TaskKind, kind);
    QFETCH(QVariantMap, settings);
    QFETCH(QDateTime, made);
    QFETCH(QStringList, expected);

    ScheduleClock::SetFixedDateTime(made);
    QVector<Call> calls;
    const ReportConfig config = makeConfig(settings);
    const QSharedPointer<BasicScheduledTask> task = makeTask(kind, config, &calls);
    const QDateTime dueBefore = task->GetNextReportDateTime();

    // The task predicts its own coming runs, and the count must match the table.
    const QList<PlannedRun> planned = task->NextRuns(expected.size());
    QCOMPARE(planned.size(), expected.size());
    // The answer of the request, from the same prediction.
    const QVariantList schedules = NextRuns::OfSchedules(config, { task }, expected.size());
    QCOMPARE(schedules.size(), 1);
    QStringList answered;
    for (const QVariant& run : schedules[0].toMap().value(QStringLiteral("Runs")).toList()) {
        const QVariantMap map = run.toMap();
        answered << map.value(QStringLiteral("Due")).toString() + QStringLiteral(" | ")
                + map.value(QStringLiteral("WindowStart")).toString() + QStringLiteral(" .. ")
                + map.value(QStringLiteral("WindowEnd")).toString();
    }
    QCOMPARE(answered, expected);
    // Predicting leaves the task as it was and reports nothing.
    QCOMPARE(task->GetNextReportDateTime(), dueBefore);
    QVERIFY(calls.isEmpty());

    // The runner, its clock stepped a minute at a time, first runs the task one tick after each
    // predicted due time, not at it, with the predicted period.
    TickableRunner runner;
    // The runner gets the same task, so its runs land in the same calls vector the predictions are
    // checked against.
    runner.AddTask(task);
    qint64 t = made.toMSecsSinceEpoch();
    for (int i = 0; i < planned.size(); ++i) {
        const qint64 due = planned[i].due.toMSecsSinceEpoch();
        // Ticks a minute at a time up to, but not including, the predicted due time. The call
        // count must stay at i throughout.
        for (; t < due; t += 60 * 1000) {
            ScheduleClock::SetFixedDateTime(QDateTime::fromMSecsSinceEpoch(t, Qt::UTC));
            runner.OnTimeout();
            QVERIFY2(calls.size() == i, qPrintable(QStringLiteral("run %1 came early, at %2").arg(i).arg(
                                            NextRuns::IsoTime(QDateTime::fromMSecsSinceEpoch(t)))));
        }
        // A tick exactly at the due time must not run, matching checkSchedule's rule.
        ScheduleClock::SetFixedDateTime(QDateTime::fromMSecsSinceEpoch(due, Qt::UTC));
        runner.OnTimeout();
        QCOMPARE(calls.size(), i);
        // One second after the due time the run happens. The call it records must carry the
        // predicted period and kind.
        t = due + 1000;
        ScheduleClock::SetFixedDateTime(QDateTime::fromMSecsSinceEpoch(t, Qt::UTC));
        runner.OnTimeout();
        QCOMPARE(calls.size(), i + 1);
        QCOMPARE(calls[i].start, planned[i].period.start);
        QCOMPARE(calls[i].end, planned[i].period.end);
        QCOMPARE(calls[i].kind, planned[i].period.kind);
        // The next search resumes a minute past the run, so the loop never ticks at a moment that
        // has already been checked.
        t += 60 * 1000;
    }
}

// A past window asked for by hand: the scheduled run whose window holds the date, with its due
// time, as the schedule computes it.
void tst_ScheduledTasks::windowContaining_data()
{
    // Each row asks which scheduled run would cover a past calendar day.
    QTest::addColumn<TaskKind>("kind");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QDate>("date");
    // An empty string marks a date that no run covers.
    QTest::addColumn<QString>("expected"); // "due first-day..last-day", or empty for none

    QTest::newRow("daily-next-morning")
        << Daily << dailyAt("07:00") << QDate(2024, 3, 4) << "2024-03-05T07:02:00+01:00 2024-03-04..2024-03-04";
    // With a frame ending 18:00, the 19:00 report covers the same day, so it is due the same
    // evening.
    QTest::newRow("daily-frame-reported-the-same-evening")
        << Daily << withFrame(dailyAt("19:00"), "08:00", "18:00") << QDate(2024, 3, 4)
        << "2024-03-04T19:02:00+01:00 2024-03-04..2024-03-04";
    QTest::newRow("daily-frame-past-midnight")
        << Daily << withFrame(dailyAt("07:00"), "22:00", "06:00") << QDate(2024, 3, 4)
        << "2024-03-05T07:02:00+01:00 2024-03-04..2024-03-04";
    // The window of the 30th closes with the run that was moved to 03:32 summer time by the jump.
    QTest::newRow("daily-spring-forward")
        << Daily << dailyAt("02:30") << QDate(2024, 3, 30) << "2024-03-31T03:32:00+02:00 2024-03-30..2024-03-30";
    // Weekday 3 is Wednesday. Sunday the 10th lies in the week from Wednesday the 6th to Tuesday
    // the 12th, reported on the 13th.
    QTest::newRow("weekly-sunday-in-wednesday-week")
        << Weekly << weeklyOn(3) << QDate(2024, 3, 10) << "2024-03-13T00:02:00+01:00 2024-03-06..2024-03-12";
    // The report day itself begins the next window and is covered by the run a week later.
    QTest::newRow("weekly-report-day-starts-next-week")
        << Weekly << weeklyOn(3) << QDate(2024, 3, 13) << "2024-03-20T00:02:00+01:00 2024-03-13..2024-03-19";
    // With a frame, the window ends on the report day itself, from the 7th to the 13th, and is
    // reported at 18:02 that day.
    QTest::newRow("weekly-frame-ends-on-report-day")
        << Weekly << withFrame(weeklyOn(3), "08:00", "18:00") << QDate(2024, 3, 13)
        << "2024-03-13T18:02:00+01:00 2024-03-07..2024-03-13";
    // Type 0 covers whole calendar months. February 2024 ends on the 29th.
    QTest::newRow("monthly-calendar-leap-february")
        << Monthly << monthlyOn(0, 1) << QDate(2024, 2, 14) << "2024-03-01T00:02:00+01:00 2024-02-01..2024-02-29";
    QTest::newRow("monthly-calendar-first-day")
        << Monthly << monthlyOn(0, 5) << QDate(2024, 3, 1) << "2024-04-01T00:02:00+02:00 2024-03-01..2024-03-31";
    // Day 31 is capped in February to the 29th. March 1 therefore lies in the window from February
    // 29 to March 30.
    QTest::newRow("monthly-day-31-capped-in-february")
        << Monthly << monthlyOn(2, 31) << QDate(2024, 3, 1) << "2024-03-31T00:02:00+01:00 2024-02-29..2024-03-30";
    QTest::newRow("monthly-day-15-with-frame")
        << Monthly << withFrame(monthlyOn(2, 15), "08:00", "18:00") << QDate(2024, 3, 15)
        << "2024-03-15T18:02:00+01:00 2024-02-16..2024-03-15";
    // A schedule that never falls due has no window.
    QTest::newRow("weekly-never-due") << Weekly << weeklyOn(0) << QDate(2024, 3, 10) << QString();
}

void tst_ScheduledTasks::windowContaining()
{
    QFETCH(TaskKind, kind);
    QFETCH(QVariantMap, settings);
    QFETCH(QDate, date);
    QFETCH(QString, expected);

    // The clock is fixed after every asked-for date, so each window lies in the past when the task
    // is made.
    ScheduleClock::SetFixedDateTime(at("2024-06-01T12:00:00"));
    QVector<Call> calls;
    const QSharedPointer<BasicScheduledTask> task = makeTask(kind, makeConfig(settings), &calls);
    PlannedRun run;
    QString found;
    // When WindowContaining returns false, found stays empty and is compared with the empty
    // expected string. Otherwise the string is the due time, then the first and last day of the
    // window.
    if (CatchUp::WindowContaining(*task, date, &run))
        found = QStringLiteral("%1 %2..%3")
                    .arg(NextRuns::IsoTime(run.due), run.period.start.date().toString(Qt::ISODate),
                         run.period.end.date().toString(Qt::ISODate));
    QCOMPARE(found, expected);
    // Looking up a window must not call back.
    QVERIFY(calls.isEmpty());
}

// Provides main with a QCoreApplication, which is enough for a test without widgets.
QTEST_GUILESS_MAIN(tst_ScheduledTasks)

#include "tst_scheduledtasks.moc"

// After a stop: the due times between the schedule's cursor and now, each run with the window it
// would have had or, past the horizon, recorded as missed. Europe/Berlin changes on 2024-03-31
// (02:00 -> 03:00) and on 2024-10-27 (03:00 -> 02:00).
void tst_ScheduledTasks::catchUp_data()
{
    // Each row gives the kind and settings, the schedule's cursor, the current time, the catch-up
    // horizon in days, and the expected list.
    QTest::addColumn<TaskKind>("kind");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QDateTime>("cursor");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("horizonDays");
    QTest::addColumn<QStringList>("expected"); // "run|missed due first-day..last-day", oldest first

    // With a 7-day horizon, all four due times between the cursor and now are run. The cursor's
    // own 07:02 is not repeated.
    QTest::newRow("daily-four-days-stopped")
        << Daily << dailyAt("07:00") << at("2024-03-01T07:02:00") << at("2024-03-05T07:30:00") << 7
        << QStringList { "run 2024-03-02T07:02:00+01:00 2024-03-01..2024-03-01",
                         "run 2024-03-03T07:02:00+01:00 2024-03-02..2024-03-02",
                         "run 2024-03-04T07:02:00+01:00 2024-03-03..2024-03-03",
                         "run 2024-03-05T07:02:00+01:00 2024-03-04..2024-03-04" };
    // A 2-day horizon marks the two oldest due times as missed and runs the last two.
    QTest::newRow("daily-older-than-horizon")
        << Daily << dailyAt("07:00") << at("2024-03-01T07:02:00") << at("2024-03-05T07:30:00") << 2
        << QStringList { "missed 2024-03-02T07:02:00+01:00 2024-03-01..2024-03-01",
                         "missed 2024-03-03T07:02:00+01:00 2024-03-02..2024-03-02",
                         "run 2024-03-04T07:02:00+01:00 2024-03-03..2024-03-03",
                         "run 2024-03-05T07:02:00+01:00 2024-03-04..2024-03-04" };
    // A horizon of 0 runs nothing and records every due time in the gap as missed.
    QTest::newRow("daily-catch-up-off")
        << Daily << dailyAt("07:00") << at("2024-03-01T07:02:00") << at("2024-03-03T08:00:00") << 0
        << QStringList { "missed 2024-03-02T07:02:00+01:00 2024-03-01..2024-03-01",
                         "missed 2024-03-03T07:02:00+01:00 2024-03-02..2024-03-02" };
    QTest::newRow("daily-nothing-missed")
        << Daily << dailyAt("07:00") << at("2024-03-05T07:02:00") << at("2024-03-05T09:00:00") << 7 << QStringList();
    // Now equals the next due time exactly, so nothing is listed. It is due at the next tick,
    // following the run-after-due rule.
    QTest::newRow("daily-due-before-the-next-tick")
        << Daily << dailyAt("07:00") << at("2024-03-05T07:02:00") << at("2024-03-06T07:02:00") << 7 << QStringList();
    // The cursor lies before the report time, so that day's 07:02 run counts as missed and runs.
    QTest::newRow("daily-cursor-started-before-report-time")
        << Daily << dailyAt("07:00") << at("2024-03-05T06:55:00") << at("2024-03-05T07:30:00") << 7
        << QStringList { "run 2024-03-05T07:02:00+01:00 2024-03-04..2024-03-04" };
    // A now earlier than the cursor gives an empty list rather than a reversed range.
    QTest::newRow("daily-clock-went-back")
        << Daily << dailyAt("07:00") << at("2024-03-05T07:02:00") << at("2024-03-01T07:30:00") << 7 << QStringList();
    // The skipped 02:30 on March 31 still yields one catch-up run, at 03:32 summer time.
    QTest::newRow("daily-time-skipped-in-spring")
        << Daily << dailyAt("02:30") << at("2024-03-30T02:32:00") << at("2024-04-01T03:00:00") << 7
        << QStringList { "run 2024-03-31T03:32:00+02:00 2024-03-30..2024-03-30",
                         "run 2024-04-01T02:32:00+02:00 2024-03-31..2024-03-31" };
    // The repeated 02:30 on October 27 yields one run, at the first pass in summer time.
    QTest::newRow("daily-time-twice-in-autumn")
        << Daily << dailyAt("02:30") << at("2024-10-26T02:32:00") << at("2024-10-28T03:00:00") << 7
        << QStringList { "run 2024-10-27T02:32:00+02:00 2024-10-26..2024-10-26",
                         "run 2024-10-28T02:32:00+01:00 2024-10-27..2024-10-27" };
    // The cursor stands at the first pass. The second pass, at 02:32 winter time, is not listed.
    QTest::newRow("daily-autumn-cursor-at-first-occurrence")
        << Daily << dailyAt("02:30") << at("2024-10-27T02:32:00+02:00") << at("2024-10-27T02:40:00+01:00") << 7
        << QStringList();
    // Frequent schedules catch up only the latest due time, however many hourly slots were passed.
    QTest::newRow("every-60-latest-only")
        << Frequently << everyMinutes(60) << at("2024-03-05T09:02:00") << at("2024-03-05T13:30:00") << 7
        << QStringList { "run 2024-03-05T13:02:00+01:00 2024-03-05..2024-03-05" };
    QTest::newRow("every-60-over-midnight")
        << Frequently << everyMinutes(60) << at("2024-03-04T22:02:00") << at("2024-03-05T00:30:00") << 7
        << QStringList { "run 2024-03-05T00:02:00+01:00 2024-03-04..2024-03-04" };
    // Even after two months stopped, only the latest slot runs, with today's window.
    QTest::newRow("every-60-stopped-for-weeks")
        << Frequently << everyMinutes(60) << at("2024-01-05T09:02:00") << at("2024-03-05T10:30:00") << 7
        << QStringList { "run 2024-03-05T10:02:00+01:00 2024-03-05..2024-03-05" };
    // A horizon of 0 records that latest slot as missed.
    QTest::newRow("every-60-catch-up-off")
        << Frequently << everyMinutes(60) << at("2024-03-05T09:02:00") << at("2024-03-05T10:30:00") << 0
        << QStringList { "missed 2024-03-05T10:02:00+01:00 2024-03-05..2024-03-05" };
    // After the jump, the latest slot is 03:02 summer time.
    QTest::newRow("every-60-spring-forward")
        << Frequently << everyMinutes(60) << at("2024-03-31T01:02:00") << at("2024-03-31T03:30:00") << 7
        << QStringList { "run 2024-03-31T03:02:00+02:00 2024-03-31..2024-03-31" };
    QTest::newRow("weekly-two-weeks")
        << Weekly << weeklyOn(3) << at("2024-03-06T00:02:00") << at("2024-03-21T10:00:00") << 30
        << QStringList { "run 2024-03-13T00:02:00+01:00 2024-03-06..2024-03-12",
                         "run 2024-03-20T00:02:00+01:00 2024-03-13..2024-03-19" };
    // The missed Monday run falls after the spring change, with a window from the 25th to the
    // 31st.
    QTest::newRow("weekly-over-spring-forward")
        << Weekly << weeklyOn(1) << at("2024-03-25T00:02:00") << at("2024-04-02T00:00:00") << 7
        << QStringList { "run 2024-04-01T00:02:00+02:00 2024-03-25..2024-03-31" };
    // Day 31 is capped to February 29. The window ends the day before each run, and March's run
    // covers February 29 to March 30.
    QTest::newRow("monthly-day-31-over-month-ends")
        << Monthly << monthlyOn(2, 31) << at("2024-01-31T00:02:00") << at("2024-04-15T10:00:00") << 90
        << QStringList { "run 2024-02-29T00:02:00+01:00 2024-01-31..2024-02-28",
                         "run 2024-03-31T00:02:00+01:00 2024-02-29..2024-03-30" };
    QTest::newRow("monthly-first-of-month")
        << Monthly << monthlyOn(0, 1) << at("2024-01-01T00:02:00") << at("2024-03-10T10:00:00") << 60
        << QStringList { "run 2024-02-01T00:02:00+01:00 2024-01-01..2024-01-31",
                         "run 2024-03-01T00:02:00+01:00 2024-02-01..2024-02-29" };
    // A 7-day horizon is shorter than either gap, so both monthly runs are listed as missed.
    QTest::newRow("monthly-older-than-horizon")
        << Monthly << monthlyOn(0, 1) << at("2024-01-01T00:02:00") << at("2024-03-10T10:00:00") << 7
        << QStringList { "missed 2024-02-01T00:02:00+01:00 2024-01-01..2024-01-31",
                         "missed 2024-03-01T00:02:00+01:00 2024-02-01..2024-02-29" };
}

void tst_ScheduledTasks::catchUp()
{
    QFETCH(TaskKind, kind);
    QFETCH(QVariantMap, settings);
    QFETCH(QDateTime, cursor);
    QFETCH(QDateTime, now);
    QFETCH(int, horizonDays);
    QFETCH(QStringList, expected);

    // The clock shows now while the task is built. Plan is given the cursor and now directly.
    ScheduleClock::SetFixedDateTime(now);
    QVector<Call> calls;
    const QSharedPointer<BasicScheduledTask> task = makeTask(kind, makeConfig(settings), &calls);
    QStringList planned;
    // Each line reads "run" or "missed", then the due time and the first and last day of the
    // window, oldest first.
    for (const CatchUpWindow& window : CatchUp::Plan(*task, cursor, now, horizonDays))
        planned << QStringLiteral("%1 %2 %3..%4")
                       .arg(window.run ? "run" : "missed", NextRuns::IsoTime(window.due),
                            window.period.start.date().toString(Qt::ISODate),
                            window.period.end.date().toString(Qt::ISODate));
    QCOMPARE(planned, expected);
    // Planning only lists windows and never calls back.
    QVERIFY(calls.isEmpty());
}
