/*
 * Weekly schedule task. It reads its enabled flag, its weekday as text (1 Monday to 7 Sunday) and
 * an optional time frame from a ReportConfig, and sets its next due time from the schedule clock
 * at once. The constructor and Update share ReadConfig, so a changed config reschedules straight
 * away. Run leaves the due check to the base's RunIfDue.
 */
#include "WeeklyReport.h"

#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "ScheduleClock.h"

#include <utility>

WeeklyReport::WeeklyReport(const ReportConfig& config, ReportGenerateCallback callback)
    : BasicScheduledTask(config.getID(), std::move(callback))
{
    ReadConfig(config, "WeeklyReport::WeeklyReport");
}

bool WeeklyReport::Run()
{
    return RunIfDue();
}

ReportPeriod WeeklyReport::PeriodOfRunAt(const QDateTime& now) const
{
    // With a time frame the period ends at the run and starts six days earlier. Without one it is
    // the seven days before the run day: a run on Monday 8 covers Monday 1 to Sunday 7.
    if (m_hasTimeFrame)
        return ReportPeriod { now.addDays(-6), now, 1 };
    return ReportPeriod { now.addDays(-7), now.addDays(-1), 1 };
}

std::unique_ptr<BasicScheduledTask> WeeklyReport::Clone() const
{
    return std::make_unique<WeeklyReport>(*this);
}

void WeeklyReport::Update(const ReportConfig& config)
{
    ReadConfig(config, "WeeklyReport::Update");
}

void WeeklyReport::ReadConfig(const ReportConfig& config, const char* operation)
{
    m_enabled = config.hasWeeklyReport();
    m_param = config.getWeeklyReportDay();
    m_hasTimeFrame = config.HasSpecifyTimeFrame();
    m_timeFrameEnd = config.getSpecifyEndTime();
    // Scheduling comes before the range checks so the log line for a day above 7 can show the due
    // time it gave. A day that is not a number reads as 0 and lands in the first branch.
    ScheduleFrom(ScheduleClock::CurrentDateTime());
    const int weekday = m_param.toInt();
    if (m_enabled && weekday < Qt::Monday) {
        KORB_LOG(QuorvexSrvLog(), LogError,
                 "%s, subscription %s has weekly report day %d, not 1 (Monday) to 7 (Sunday); it never runs",
                 operation, qPrintable(m_id), weekday);
    } else if (m_enabled && weekday > Qt::Sunday) {
        KORB_LOG(QuorvexSrvLog(), LogError,
                 "%s, subscription %s has weekly report day %d, out of range 1 (Monday) to 7 (Sunday); "
                 "it is next due at %s",
                 operation, qPrintable(m_id), weekday,
                 qPrintable(GetNextReportDateTime().toString(Qt::ISODate)));
    }
}

void WeeklyReport::ScheduleFrom(const QDateTime& now)
{
    // Below 1 the due date could be today or earlier, and the task would run every tick. Above 7
    // the arithmetic still gives a day after today (8 to 13 fall on the weekday 7 less), so it
    // is kept.
    const int weekday = m_param.toInt();
    if (weekday < Qt::Monday) {
        SetNextReportDateTime(QDateTime());
        return;
    }
    const QDate today = now.date();
    const int todayWeekday = today.dayOfWeek();
    // Today Wednesday (3) and day Monday (1) gives 1 - 3 + 7 = 5 days. The same weekday as today
    // gives 7, so the task is pushed a full week rather than falling due later today.
    const int days = todayWeekday < weekday ? weekday - todayWeekday : weekday - todayWeekday + 7;
    SetNextReportDateTime(LocalDateTime(today.addDays(days), DueTimeOfDay(m_hasTimeFrame, m_timeFrameEnd)));
}
