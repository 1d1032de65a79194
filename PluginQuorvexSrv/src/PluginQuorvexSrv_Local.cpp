// Report generation: the schedule tasks of a subscription and the report runs.

#include "PluginQuorvexSrv.h"

#include "DailyReport.h"
#include "FrequentlyReport.h"
#include "MonthlyReport.h"
#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "ReportRun.h"
#include "VCAScheduledTaskRunner.h"
#include "WeeklyReport.h"

void PluginQuorvexSrv::AddConfigToTaskRunner(const ReportConfig& config)
{
    const ReportGenerateCallback generate = [this](const QDateTime& start, const QDateTime& end,
                                                   const QString& configId, int kind) {
        GenerateReport(start, end, configId, kind, ResponseCallback());
    };
    if (config.hasFrequentlyReport())
        m_spTaskRunner->AddTask(QSharedPointer<FrequentlyReport>::create(config, generate));
    if (config.hasDailyReport())
        m_spTaskRunner->AddTask(QSharedPointer<DailyReport>::create(config, generate));
    if (config.hasWeeklyReport())
        m_spTaskRunner->AddTask(QSharedPointer<WeeklyReport>::create(config, generate));
    if (config.hasMonthlyReport())
        m_spTaskRunner->AddTask(QSharedPointer<MonthlyReport>::create(config, generate));
}

void PluginQuorvexSrv::invokeGenerateReport(const QDateTime& start, const QDateTime& end, const QString& configId,
                                            int kind, ResponseCallback callback)
{
    GenerateReport(start, end, configId, kind, callback);
}

void PluginQuorvexSrv::GenerateReport(const QDateTime& start, const QDateTime& end, const QString& configId, int kind,
                                      ResponseCallback callback)
{
    if (start.daysTo(end) < 0) {
        if (callback)
            callback(true, QStringLiteral("-1"), QString(), QVariant());
        return;
    }
    m_spReportRun = QSharedPointer<ReportRun>::create(ReportRun { configId, start, end, callback });
    // Collecting and delivering reports is not built yet: the run ends here, and a waiting
    // requester is told so rather than left waiting.
    QS_LOG(LogError, "%s, report generation is not available (config %s, kind %d)", "PluginQuorvexSrv::GenerateReport",
           configId.toLocal8Bit().constData(), kind);
    if (callback)
        callback(true, QStringLiteral("-1"), QString(), QVariant());
}

void PluginQuorvexSrv::GenerateHeatmapSnapshotDone(bool /*success*/, const QString& /*filePath*/)
{
}
