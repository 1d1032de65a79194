#pragma once

#include "IPluginObjectBase.h"
#include "ReportGenerateCallback.h"

#include <QSet>
#include <QSharedPointer>
#include <QStringList>

class ChartGeneratorAdaptor;
class ICSVGenerator;
class IHeatmapDataProvider;
class IMailman;
class IReportConfigManager;
class ISerializationStorer;
class ReportConfig;
class VCAExportCollector;
class VCAScheduledTaskRunner;
struct ReportRun;

// The report plug-in's one object: owns every component, turns the stored subscriptions into
// schedule tasks, and serves the clients' requests.
class PluginQuorvexSrv : public IPluginObjectBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID PLUGIN_SERVER_INTERFACE_ID FILE "PluginQuorvexSrv.json")
    Q_INTERFACES(IPluginObjectBase)

public:
    PluginQuorvexSrv();
    ~PluginQuorvexSrv() override;
    Q_DISABLE_COPY(PluginQuorvexSrv)

    bool InitialPluginBase(IFrameworkTools* tools) override;
    void Request(const QString& name, const QVariant& params, const RequestSenderInfo& sender,
                 ResponseCallback callback) override;
    void RequestBlock(const QString& name, const QVariant& params, const RequestSenderInfo& sender,
                      IResponser& responser) override;
    void SubscribeEventBlock(const QString& eventName, const QString& subscriberName, const QVariant& params,
                             const RequestSenderInfo& sender, IResponser& responser) override;
    void UnsubscribeEventBlock(const QString& eventName, const QVariant& params, IResponser& responser) override;

    void setVCAExportCollector(const QSharedPointer<VCAExportCollector>& collector);
    void setMailman(const QSharedPointer<IMailman>& mailman);
    void setReportConfigManager(const QSharedPointer<IReportConfigManager>& manager);
    void setHeatmapDataProvider(const QSharedPointer<IHeatmapDataProvider>& provider);
    void setChartGenerator(const QSharedPointer<ChartGeneratorAdaptor>& generator);
    void setCSVGenerator(const QSharedPointer<ICSVGenerator>& generator);
    void setSerializationStore(ISerializationStorer* storer);

    void invokeGenerateReport(const QDateTime& start, const QDateTime& end, const QString& configId, int kind,
                              ResponseCallback callback);

public slots:
    void GenerateHeatmapSnapshotDone(bool success, const QString& filePath);

private:
    // Client requests.
    void HandleLoadExportConfig(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleSendTestMail(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleSendReportNow(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleAddReportConfig(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleDeleteReportConfig(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleUpdateeportConfig(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    static QSet<QString> getMacAddressList();
    static bool isClientSameSystem(const QSet<QString>& clientAddresses);
    bool StoreConfigs();

    // Delivery.
    void SendTestMailResponse(bool success, bool final, const QString& resultCode, ResponseCallback callback);

    // Report generation.
    void AddConfigToTaskRunner(const ReportConfig& config);
    void GenerateReport(const QDateTime& start, const QDateTime& end, const QString& configId, int kind,
                        ResponseCallback callback);

    QSharedPointer<VCAExportCollector> m_spVcaExpCollector;
    QSharedPointer<IMailman> m_spMailman;
    QSharedPointer<IReportConfigManager> m_spReportConfigManager;
    QSharedPointer<VCAScheduledTaskRunner> m_spTaskRunner;
    QSharedPointer<IHeatmapDataProvider> m_spHeatmapDataProvider;
    QSharedPointer<ChartGeneratorAdaptor> m_spChartGenerator;
    QSharedPointer<ICSVGenerator> m_spCSVGenerator;
    ISerializationStorer* m_pSerializationStorer = nullptr;
    QString m_pluginId;
    QString m_serialKey;
    QStringList m_generatedFiles;
    qint64 m_heatmapTotal = 0;
    qint64 m_heatmapDone = 0;
    QSharedPointer<ReportRun> m_spReportRun;

    friend class tst_PluginLifecycle;
    friend class tst_RequestHandlers;
};
