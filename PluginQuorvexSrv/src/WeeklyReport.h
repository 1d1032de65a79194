/*
 * Declares the weekly schedule task. It is copyable, so Clone can duplicate it, and it keeps the
 * time-frame settings it reads from the config on top of the base class's state.
 */
#pragma once

#include "BasicScheduledTask.h"

// A seven-day report once a week on one weekday.
class WeeklyReport : public BasicScheduledTask
{
public:
    WeeklyReport(const ReportConfig& config, ReportGenerateCallback callback);
    WeeklyReport(const WeeklyReport& other) = default;
    WeeklyReport& operator=(const WeeklyReport& other) = default;

    bool Run() override;
    void Update(const ReportConfig& config) override;

protected:
    ReportPeriod PeriodOfRunAt(const QDateTime& now) const override;
    void ScheduleFrom(const QDateTime& now) override;
    std::unique_ptr<BasicScheduledTask> Clone() const override;

private:
    // Shared by the constructor and Update; operation names the caller in the log lines.
    void ReadConfig(const ReportConfig& config, const char* operation);

    bool m_hasTimeFrame = false;
    QTime m_timeFrameEnd;
};
