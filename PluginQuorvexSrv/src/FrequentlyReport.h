#pragma once

#include "BasicScheduledTask.h"

// A report of the day so far every N minutes counted from midnight, and one of the whole
// previous day just after midnight.
class FrequentlyReport : public BasicScheduledTask
{
public:
    FrequentlyReport(const ReportConfig& config, ReportGenerateCallback callback);
    FrequentlyReport(const FrequentlyReport& other) = default;
    FrequentlyReport& operator=(const FrequentlyReport& other) = default;

    bool Run() override;
    void Update(const ReportConfig& config) override;
    bool ReportsLatestOnly() const override { return true; }

protected:
    ReportPeriod PeriodOfRunAt(const QDateTime& now) const override;
    void ScheduleFrom(const QDateTime& now) override;
    std::unique_ptr<BasicScheduledTask> Clone() const override;

private:
    void ReadConfig(const ReportConfig& config, const char* operation);

    // The next due time is the first after midnight, which reports the previous day.
    bool m_rolledOver = false;
    bool m_hasTimeFrame = false;
    QTime m_timeFrameStart;
};
