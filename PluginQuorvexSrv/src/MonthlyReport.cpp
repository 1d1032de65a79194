/*
 * Schedules a report once a month for a subscription. ReadConfig copies the subscription's monthly
 * fields and recomputes the next due time from the schedule clock, at construction and on each
 * Update; ScheduleFrom recomputes it from a given moment. Run leaves the due check to RunIfDue.
 * PeriodOfRunAt gives the span that a run at a given moment reports, starting in the month before.
 */
#include "MonthlyReport.h"

#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "ScheduleClock.h"

#include <QtGlobal>

#include <utility>

MonthlyReport::MonthlyReport(const ReportConfig& config, ReportGenerateCallback callback)
    : BasicScheduledTask(config.getID(), std::move(callback))
{
    ReadConfig(config, "MonthlyReport::MonthlyReport");
}

bool MonthlyReport::Run()
{
    return RunIfDue();
}

ReportPeriod MonthlyReport::PeriodOfRunAt(const QDateTime& now) const
{
    const QDateTime start = CalculateSendReportStartDateTime(now.date());
    // With a time frame the period starts a day after that start and ends at the run itself;
    // without one it ends a day before the run.
    if (m_hasTimeFrame)
        return ReportPeriod { start.addDays(1), now, 2 };
    return ReportPeriod { start, now.addDays(-1), 2 };
}

void MonthlyReport::ScheduleFrom(const QDateTime& now)
{
    CalculateNextReportDateTime(now.date());
}

std::unique_ptr<BasicScheduledTask> MonthlyReport::Clone() const
{
    return std::make_unique<MonthlyReport>(*this);
}

void MonthlyReport::Update(const ReportConfig& config)
{
    ReadConfig(config, "MonthlyReport::Update");
}

void MonthlyReport::ReadConfig(const ReportConfig& config, const char* operation)
{
    m_enabled = config.hasMonthlyReport();
    m_param = config.getMonthlyReportDay();
    m_hasTimeFrame = config.HasSpecifyTimeFrame();
    m_timeFrameEnd = config.getSpecifyEndTime();
    m_monthlyType = config.getMonthlyReportType();
    if (m_enabled && m_param.toInt() < 1) {
        KORB_LOG(QuorvexSrvLog(), LogError,
                 "%s, subscription %s has monthly report day %d, below 1; it never runs",
                 operation, qPrintable(m_id), m_param.toInt());
    }
    CalculateNextReportDateTime(ScheduleClock::CurrentDateTime().date());
}

bool MonthlyReport::IsCalendarMonth() const
{
    return m_monthlyType == PluginQuorvexCommon::CalendarMonth
        || m_monthlyType == PluginQuorvexCommon::CalendarMonthAlt;
}

QDateTime MonthlyReport::CalculateNextReportDateTime(const QDate& today)
{
    // Below 1 there is no such day in any month; a day past the month's end is capped.
    const int day = m_param.toInt();
    if (day < 1) {
        SetNextReportDateTime(QDateTime());
        return m_nextReportDateTime;
    }
    // Due this month only while today is before the day and is not the month's last day: with day
    // 31 in a 28-day February, on the 10th the due date is the 28th, but on the 28th it moves to
    // 31 March.
    const bool thisMonth = today.day() < day && today.day() != today.daysInMonth();
    const QDate month = thisMonth ? today : today.addMonths(1);
    const QDate date(month.year(), month.month(), qMin(day, month.daysInMonth()));
    SetNextReportDateTime(LocalDateTime(date, DueTimeOfDay(m_hasTimeFrame, m_timeFrameEnd)));
    return m_nextReportDateTime;
}

QDateTime MonthlyReport::CalculateSendReportStartDateTime(const QDate& today) const
{
    const QDate month = today.addMonths(-1);
    // The configured day is bounded to the previous month's length: day 31 on 31 March, after a
    // 28-day February, starts the period on 28 February.
    const int day = IsCalendarMonth() ? 1 : qBound(1, m_param.toInt(), month.daysInMonth());
    return QDate(month.year(), month.month(), day).startOfDay();
}
