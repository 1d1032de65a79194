#pragma once

#include "BasicScheduledTask.h"

// A one-day report every day, two minutes after the daily report time.
class DailyReport : public BasicScheduledTask
{
public:
    DailyReport(const ReportConfig& config, ReportGenerateCallback callback);
    DailyReport(const DailyReport& other) = default;
    DailyReport& operator=(const DailyReport& other) = default;

    bool Run() override;
    void Update(const ReportConfig& config) override;

protected:
    ReportPeriod PeriodOfRunAt(const QDateTime& now) const override;
    void ScheduleFrom(const QDateTime& now) override;
    std::unique_ptr<BasicScheduledTask> Clone() const override;

private:
    void ReadConfig(const ReportConfig& config);

    bool m_crossesMidnight = false;
    bool m_hasTimeFrame = false;
    QTime m_timeFrameStart;
    // Report the day the report time falls on rather than the day before.
    bool m_reportToday = false;
};
