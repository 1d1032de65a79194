#include "PluginQuorvexSrv.h"

#include "ChartGeneratorAdaptor.h"
#include "DailyReport.h"
#include "FrequentlyReport.h"
#include "HeatmapDataProvider.h"
#include "HeatmapSnapshotGeneratorLog.h"
#include "IFrameworkTools.h"
#include "IPluginSettings.h"
#include "ISerializationStorer.h"
#include "MonthlyReport.h"
#include "PluginQuorvexCommon.h"
#include "QuorvexSrvLog.h"
#include "ReportConfigManager.h"
#include "ReportRun.h"
#include "VCACSVGenerator.h"
#include "VCAExportCollector.h"
#include "VCAExportCollectorLog.h"
#include "VCAMailman.h"
#include "VCAMailmanLog.h"
#include "VCAScheduledTaskRunner.h"
#include "WeeklyReport.h"

#include <stdexcept>

namespace {

// Every source module of the plug-in registers its log module when the library loads.
void registerLogModules()
{
    QuorvexSrvLog();
    VCAExportCollectorLog();
    VCAMailmanLog();
    HeatmapSnapshotGeneratorLog();
}

// A whole number of at least minimum the host sets for this plug-in, else fallback.
int hostSetting(IFrameworkTools* tools, const char* key, int fallback, int minimum = 1)
{
    const IPluginSettings* settings = tools->GetPluginSettings();
    if (!settings)
        return fallback;
    bool ok = false;
    const int value =
        settings->GetPluginSetting(QString::fromLatin1(PluginQuorvexCommon::PluginId), QLatin1String(key)).toInt(&ok);
    return ok && value >= minimum ? value : fallback;
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(registerLogModules)

PluginQuorvexSrv::PluginQuorvexSrv() = default;

PluginQuorvexSrv::~PluginQuorvexSrv()
{
    QS_LOG(LogTrace, "%s, Enter", "PluginQuorvexSrv::~PluginQuorvexSrv");
    if (m_spTaskRunner)
        m_spTaskRunner->Stop();
    QS_LOG(LogTrace, "%s, Leave", "PluginQuorvexSrv::~PluginQuorvexSrv");
    // The members go in reverse declaration order: run state first, collector last.
}

bool PluginQuorvexSrv::InitialPluginBase(IFrameworkTools* tools)
{
    static const char func[] = "PluginQuorvexSrv::InitialPluginBase";
    try {
        QS_LOG(LogTrace, "%s, Enter", func);
        m_pluginId = QString::fromLatin1(PluginQuorvexCommon::PluginId);
        m_serialKey = QString::fromLatin1(PluginQuorvexCommon::SerialKey);
        m_pSerializationStorer = nullptr;
        if (!tools)
            throw std::invalid_argument("no framework tools");

        m_pSerializationStorer = tools->GetSerializationStorer();
        m_pRunRecorder = tools->GetRunRecorder();
        m_pRunQueue = tools->GetRunQueue();
        if (!m_spReportConfigManager)
            m_spReportConfigManager = QSharedPointer<ReportConfigManager>::create();
        m_spTaskRunner = QSharedPointer<VCAScheduledTaskRunner>::create();
        if (!m_spVcaExpCollector)
            m_spVcaExpCollector = QSharedPointer<VCAExportCollector>::create();
        if (!m_spMailman)
            m_spMailman = QSharedPointer<VCAMailman>::create();
        if (!m_spHeatmapDataProvider)
            m_spHeatmapDataProvider = QSharedPointer<HeatmapDataProvider>::create(
                tools->GetTunnelClient(), tools->GetLocalPluginCommunication(), QSharedPointer<ISimpleHTTPClient>());
        if (!m_spChartGenerator)
            m_spChartGenerator = QSharedPointer<ChartGeneratorAdaptor>::create();
        if (!m_spCSVGenerator)
            m_spCSVGenerator = QSharedPointer<VCACSVGenerator>::create();

        using namespace PluginQuorvexCommon::Setting;
        m_maxDrawingSnapshots = hostSetting(tools, HeatmapDrawingLimit, m_maxDrawingSnapshots);
        m_heatmapSnapshotTimeoutSeconds =
            hostSetting(tools, HeatmapSnapshotTimeoutSeconds, m_heatmapSnapshotTimeoutSeconds);
        m_spChartGenerator->SetTimeLimit(hostSetting(tools, ChartTimeoutSeconds, m_spChartGenerator->TimeLimit()));
        m_catchUpDays = hostSetting(tools, CatchUpDays, m_catchUpDays, 0);
        // No run of an earlier process can finish now; its files would stay for ever.
        RemoveStaleRunFolders();

        // Without a store there is nothing to load; the request handlers report the missing store.
        // Nothing stored yet is how every new data folder starts, not a failure.
        bool nothingStored = false;
        if (!m_pSerializationStorer || !RetrieveConfigList(&nothingStored))
            QS_LOG(LogError, "%s, Retrieve from serial data failed.", func);
        else if (nothingStored)
            QS_LOG(LogInfo, "%s, no report configs stored yet.", func);
        // A list converted from an older format is stored in the current one at once (the old bytes
        // kept beside it), so the ids given in the conversion are those every later read finds.
        if (m_pSerializationStorer && m_spReportConfigManager->ReadOlderFormat())
            StoreConfigList(func);

        for (const ReportConfig& config : m_spReportConfigManager->GetReportConfigList())
            AddConfigToTaskRunner(config);

        if (!m_spVcaExpCollector->Init(tools, m_pluginId, QString::fromLatin1(PluginQuorvexCommon::Request::QueryReportOfArea))) {
            QS_LOG(LogError, "%s, Init VCA exp collector failed.", func);
            QS_LOG(LogTrace, "%s, Leave", func);
            return false;
        }
        if (!m_spMailman->Init(tools, m_pluginId)) {
            QS_LOG(LogError, "%s, Init VCA mailman failed.", func);
            QS_LOG(LogTrace, "%s, Leave", func);
            return false;
        }
        m_spTaskRunner->SetClockJumpHandler([this] { CatchUpAfterClockJump(); });
        m_spTaskRunner->Start();
        CatchUpSchedules(true);
        QS_LOG(LogTrace, "%s, Leave", func);
        return true;
    } catch (...) {
        QS_LOG(LogError, "%s, Initialize plugin error.", func);
        return false;
    }
}

void PluginQuorvexSrv::SubscribeEventBlock(const QString& /*eventName*/, const QString& /*subscriberName*/,
                                           const QVariant& /*params*/, const RequestSenderInfo& /*sender*/,
                                           IResponser& /*responser*/)
{
    QS_LOG(LogTrace, "%s, Enter", "PluginQuorvexSrv::SubscribeEventBlock");
    QS_LOG(LogTrace, "%s, Leave", "PluginQuorvexSrv::SubscribeEventBlock");
}

void PluginQuorvexSrv::UnsubscribeEventBlock(const QString& /*eventName*/, const QVariant& /*params*/,
                                             IResponser& /*responser*/)
{
    QS_LOG(LogTrace, "%s, Enter", "PluginQuorvexSrv::UnsubscribeEventBlock");
    QS_LOG(LogTrace, "%s, Leave", "PluginQuorvexSrv::UnsubscribeEventBlock");
}

// Each setter takes its new reference before the old one goes.
void PluginQuorvexSrv::setVCAExportCollector(const QSharedPointer<VCAExportCollector>& collector)
{
    m_spVcaExpCollector = collector;
}

void PluginQuorvexSrv::setMailman(const QSharedPointer<IMailman>& mailman)
{
    m_spMailman = mailman;
}

void PluginQuorvexSrv::setReportConfigManager(const QSharedPointer<IReportConfigManager>& manager)
{
    m_spReportConfigManager = manager;
}

void PluginQuorvexSrv::setHeatmapDataProvider(const QSharedPointer<IHeatmapDataProvider>& provider)
{
    m_spHeatmapDataProvider = provider;
}

void PluginQuorvexSrv::setChartGenerator(const QSharedPointer<ChartGeneratorAdaptor>& generator)
{
    m_spChartGenerator = generator;
}

void PluginQuorvexSrv::setCSVGenerator(const QSharedPointer<ICSVGenerator>& generator)
{
    m_spCSVGenerator = generator;
}

void PluginQuorvexSrv::setSerializationStore(ISerializationStorer* storer)
{
    m_pSerializationStorer = storer;
}
