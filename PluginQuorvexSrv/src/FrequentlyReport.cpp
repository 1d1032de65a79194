#include "FrequentlyReport.h"

#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "ScheduleClock.h"

#include <utility>

FrequentlyReport::FrequentlyReport(const ReportConfig& config, ReportGenerateCallback callback)
    : BasicScheduledTask(config.getID(), std::move(callback))
{
    ReadConfig(config, "FrequentlyReport::FrequentlyReport");
}

bool FrequentlyReport::Run()
{
    return RunIfDue();
}

ReportPeriod FrequentlyReport::PeriodOfRunAt(const QDateTime& now) const
{
    // The day so far holds none of a time frame that has not begun yet: the run reports the
    // latest occurrence that has, yesterday's.
    const bool frameAhead = m_hasTimeFrame && now.time() <= m_timeFrameStart;
    const QDateTime day = m_rolledOver || frameAhead ? now.addDays(-1) : now;
    return ReportPeriod { day, day, 0 };
}

std::unique_ptr<BasicScheduledTask> FrequentlyReport::Clone() const
{
    return std::make_unique<FrequentlyReport>(*this);
}

void FrequentlyReport::Update(const ReportConfig& config)
{
    ReadConfig(config, "FrequentlyReport::Update");
}

void FrequentlyReport::ReadConfig(const ReportConfig& config, const char* operation)
{
    m_enabled = config.hasFrequentlyReport();
    m_param = config.getFrequency();
    m_hasTimeFrame = config.HasSpecifyTimeFrame();
    m_timeFrameStart = config.getSpecifyStartTime();
    m_rolledOver = false;
    if (m_enabled && m_param.toInt() <= 0) {
        KORB_LOG(QuorvexSrvLog(), LogError,
                 "%s, subscription %s has an every-N-minutes schedule of %d minutes; it never runs",
                 operation, qPrintable(m_id), m_param.toInt());
    }
    ScheduleFrom(ScheduleClock::CurrentDateTime());
}

void FrequentlyReport::ScheduleFrom(const QDateTime& now)
{
    const qint64 minutes = m_param.toInt();
    if (minutes <= 0) {
        m_rolledOver = false;
        SetNextReportDateTime(QDateTime());
        return;
    }

    // Boundaries are counted in real time from the start of today, so a day with a
    // daylight-saving change has one boundary more or less, never two at once.
    const qint64 nowMSecs = now.toMSecsSinceEpoch();
    const qint64 midnight = now.date().startOfDay().toMSecsSinceEpoch();
    const qint64 step = minutes * 60 * 1000;
    const qint64 boundary = midnight + ((nowMSecs - midnight) / step + 1) * step;

    QDateTime next = QDateTime::fromMSecsSinceEpoch(boundary + 120 * 1000);
    m_rolledOver = next.date() > now.date();
    if (m_rolledOver)
        next = LocalDateTime(next.date(), QTime(0, 2));
    SetNextReportDateTime(next);
}
