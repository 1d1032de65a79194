#include "DailyReport.h"

#include "ReportConfig.h"
#include "ScheduleClock.h"

#include <utility>

DailyReport::DailyReport(const ReportConfig& config, ReportGenerateCallback callback)
    : BasicScheduledTask(config.getID(), std::move(callback))
{
    ReadConfig(config);
}

bool DailyReport::Run()
{
    return RunIfDue();
}

ReportPeriod DailyReport::PeriodOfRunAt(const QDateTime& now) const
{
    const QDateTime reportTime = now.addSecs(-120);
    const QDateTime day = m_reportToday ? reportTime : reportTime.addDays(-1);
    return ReportPeriod { day, day, 0 };
}

std::unique_ptr<BasicScheduledTask> DailyReport::Clone() const
{
    return std::make_unique<DailyReport>(*this);
}

void DailyReport::Update(const ReportConfig& config)
{
    ReadConfig(config);
}

void DailyReport::ReadConfig(const ReportConfig& config)
{
    m_enabled = config.hasDailyReport();
    m_param = config.getDailyReportTime();
    m_hasTimeFrame = config.HasSpecifyTimeFrame();
    m_crossesMidnight = m_hasTimeFrame && config.getSpecifyEndTime() <= config.getSpecifyStartTime();
    m_timeFrameStart = config.getSpecifyStartTime();
    ScheduleFrom(ScheduleClock::CurrentDateTime());
}

void DailyReport::ScheduleFrom(const QDateTime& now)
{
    const QTime reportTime = m_param.toTime();
    QDate date = now.date();
    // An invalid time counts as passed: the task is due the next day at 00:02.
    if (!reportTime.isValid() || reportTime <= now.time())
        date = date.addDays(1);
    const QTime at = reportTime.isValid() ? reportTime : QTime(0, 0);

    // On a day the clock goes back, the report time may already have passed once while it is
    // still ahead on the wall clock; the later occurrence keeps the due time in the future.
    const qint64 laterThan = now.toMSecsSinceEpoch() - 120 * 1000;
    SetNextReportDateTime(LocalDateTime(date, at, laterThan).addSecs(120));
    m_reportToday = !m_crossesMidnight && m_hasTimeFrame && reportTime > m_timeFrameStart;
}
