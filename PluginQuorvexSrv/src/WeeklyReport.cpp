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
    if (!m_enabled || !IsDue())
        return false;
    const QDateTime now = ScheduleClock::CurrentDateTime();
    if (m_hasTimeFrame)
        Report(now.addDays(-6), now, 1);
    else
        Report(now.addDays(-7), now.addDays(-1), 1);
    CalculateNextReportDateTime();
    return true;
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
    CalculateNextReportDateTime();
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

void WeeklyReport::CalculateNextReportDateTime()
{
    // Below 1 the due date could be today or earlier, and the task would run every tick. Above 7
    // the arithmetic still gives a day after today (8 to 13 fall on the weekday 7 less), so it
    // is kept.
    const int weekday = m_param.toInt();
    if (weekday < Qt::Monday) {
        SetNextReportDateTime(QDateTime());
        return;
    }
    const QDate today = ScheduleClock::CurrentDateTime().date();
    const int todayWeekday = today.dayOfWeek();
    const int days = todayWeekday < weekday ? weekday - todayWeekday : weekday - todayWeekday + 7;
    SetNextReportDateTime(LocalDateTime(today.addDays(days), DueTimeOfDay(m_hasTimeFrame, m_timeFrameEnd)));
}
