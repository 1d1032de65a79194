#pragma once

#include "BasicScheduledTask.h"
#include "PluginQuorvexCommon.h"

// A report of the month before, once a month: on the 1st for the calendar-month types, else on
// a day of the month capped to the month's length.
class MonthlyReport : public BasicScheduledTask
{
public:
    MonthlyReport(const ReportConfig& config, ReportGenerateCallback callback);
    MonthlyReport(const MonthlyReport& other) = default;
    MonthlyReport& operator=(const MonthlyReport& other) = default;

    bool Run() override;
    void Update(const ReportConfig& config) override;

    // Sets and returns the next due time as seen on the given day.
    QDateTime CalculateNextReportDateTime(const QDate& today);
    // Start of the period a run on the given day reports.
    QDateTime CalculateSendReportStartDateTime(const QDate& today) const;

protected:
    ReportPeriod PeriodOfRunAt(const QDateTime& now) const override;
    void ScheduleFrom(const QDateTime& now) override;
    std::unique_ptr<BasicScheduledTask> Clone() const override;

private:
    void ReadConfig(const ReportConfig& config, const char* operation);
    bool IsCalendarMonth() const;

    bool m_hasTimeFrame = false;
    QTime m_timeFrameEnd;
    PluginQuorvexCommon::MonthlyReportType m_monthlyType = PluginQuorvexCommon::CalendarMonth;
};
