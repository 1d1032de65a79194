#pragma once

#include "BasicScheduledTask.h"
#include "IPluginObjectBase.h"
#include "PluginQuorvexCommon.h"
#include "ReportGenerateCallback.h"
#include "SubscriptionCheck.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>

struct AreaReport;
class ChartGeneratorAdaptor;
class HeatmapSnapshotGenerator;
class ICSVGenerator;
class IHeatmapDataProvider;
class IMailman;
class IReportConfigManager;
class IRunQueue;
class IRunRecorder;
class ISerializationStorer;
class ReportConfig;
class VCAExportCollector;
class VCAScheduledTaskRunner;
struct ReportRun;
class ReportRunRecord;
class RunPlace;

// The report plug-in's one object: owns every component, turns the stored subscriptions into
// schedule tasks, and serves the clients' requests.
// The local time a run of the period start..end reports on: its days, within the subscription's
// time frame (a frame that ends at or before its start runs into the next day).
QPair<QDateTime, QDateTime> ReportDataWindow(const ReportConfig& config, const QDateTime& start, const QDateTime& end);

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
    void invokeHandleQueryReport(const qint64& queryId, const QDateTime& start, const QDateTime& end,
                                 const QString& configId, int kind, ResponseCallback callback);

public slots:
    // A heatmap snapshot of the latest run has ended.
    void GenerateHeatmapSnapshotDone(bool success, const QString& filePath);

protected:
    // Makes the generator of one heatmap snapshot; throws std::exception when it cannot.
    virtual HeatmapSnapshotGenerator* CreateSnapshotGenerator();

private:
    // Client requests.
    void HandleLoadExportConfig(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleSendTestMail(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleSendReportNow(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleAddReportConfig(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleDeleteReportConfig(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleUpdateeportConfig(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleQueryNextRuns(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    void HandleRunPastWindow(const QVariant& params, const RequestSenderInfo& sender, ResponseCallback callback);
    // The blocking area query of another station; may throw, RequestBlock answers then.
    void QueryReportOfArea(const QString& name, const QVariant& params, IResponser& responser);
    static QSet<QString> getMacAddressList();
    static bool isClientSameSystem(const QSet<QString>& clientAddresses);
    // Each answers the request with "-9" when it fails.
    bool HasStore(const char* func, const QString& name, const ResponseCallback& callback);
    // Answers "-8" naming the key when the map cannot be a subscription. For a change, stored is
    // the subscription as it is stored now: what the change leaves as it is is not checked again.
    bool IsValidSubscription(const char* func, const QString& name, const QVariant& params,
                             ResponseCallback callback, const QVariantMap& stored = QVariantMap());
    void RefuseSubscription(const char* func, const QString& name, const SubscriptionCheck::Problem& problem,
                            ResponseCallback callback);
    bool StoreConfigs(const char* func, const QString& name, const ResponseCallback& callback);
    // Stores the whole list, keeping a blob that must not be replaced in place beside it first.
    bool StoreConfigList(const char* func);
    // Loads the stored list into the manager; false when a stored list could not be read. Nothing
    // stored yet is no failure: the list is empty then and nothingStored says so.
    bool RetrieveConfigList(bool* nothingStored = nullptr);

    // Report generation. startCursors: the subscription is new or changed, its schedules start
    // their cursors now.
    void AddConfigToTaskRunner(const ReportConfig& config, bool startCursors = false);
    // Schedule cursors and catch-up. The gate of a scheduled run: false when the due time was
    // handled already or its window is claimed.
    bool ClaimScheduledWindow(const QString& configId, const QString& scheduleKind, const QDateTime& due,
                              const ReportPeriod& window);
    // The due times each schedule missed since its cursor, queued oldest first or recorded as
    // missed, and each task's next due time the first after them; at start, also the windows
    // whose runs the last stop interrupted.
    void CatchUpSchedules(bool withInterrupted);
    // The clock jumped forward past due times: caught up, and every task looks ahead from now.
    void CatchUpAfterClockJump();
    // Claims the windows to run late and hands their runs to the run queue, which bounds how many
    // go on at once: a long stop must not start dozens of runs together.
    void RunNextCatchUp();
    // trigger: what started the run (IRunRecorder's names); empty for a client's send-now.
    // notAfter: the moment a run sent now was asked for, or an every-N-minutes run started; its
    // time frame, when it runs past midnight, stops there.
    // due: where the run goes in the host's run queue (invalid: now).
    void GenerateReport(const QDateTime& start, const QDateTime& end, const QString& configId, int kind,
                        ResponseCallback callback, const QString& trigger = QString(),
                        const QDateTime& notAfter = QDateTime(), const QDateTime& due = QDateTime());
    // The run's work, once it has its place in the queue: the counts or the heatmap data read,
    // then the files made and delivered.
    void StartReportRun(const QSharedPointer<ReportRun>& run, int kind, const QDateTime& notAfter);
    // record: the host's record the run started, if any.
    void HandleQueryReport(const qint64& queryId, const QDateTime& start, const QDateTime& end,
                           const QString& configId, int kind, ResponseCallback callback,
                           const QSharedPointer<ReportRunRecord>& record = {},
                           const QDateTime& notAfter = QDateTime(), const QSharedPointer<RunPlace>& place = {});
    // Starts the host's record of a run; null when the host keeps none.
    QSharedPointer<ReportRunRecord> StartRunRecord(const ReportConfig& config, const QString& trigger,
                                                   const QDateTime& start, const QDateTime& end);
    // The CSV files of a counting run, once its charts are made, then its delivery.
    void FinishCountingReport(const ReportConfig& config, const QSharedPointer<ReportRun>& run,
                              const QList<AreaReport>& reports, int kind);
    // Makes the run's own work folder; false (logged) when it cannot.
    bool CreateRunFolder(ReportRun& run, const char* func);
    // Removes the work folders that runs of an earlier process left behind.
    void RemoveStaleRunFolders();
    static QString RunFoldersRoot();

    // Heatmap reports.
    QList<QVariant> GetHeatmapCameraQueryList(const QStringList& areaIds);
    void GenerateHeatmapSnapshot(const QSharedPointer<ReportRun>& run, const QVariant& data, const QDateTime& start,
                                 const QDateTime& end, int format);
    void StartHeatmapSnapshot(const QSharedPointer<ReportRun>& run, const QVariant& data, const QDateTime& start,
                              const QDateTime& end, int format);
    // Starts waiting snapshots while drawing slots are free.
    void StartWaitingSnapshots();
    void HeatmapSnapshotDone(const QSharedPointer<ReportRun>& run, bool success, const QString& filePath,
                             const QString& camera = QString());

    // Delivery of a run's files.
    void ExportFileAndSendMail(const ReportConfig& config, const QSharedPointer<ReportRun>& run);
    // The number of files written into the folder.
    int ExportFile(const QString& destinationFolder, const QStringList& files, ReportRunRecord* record = nullptr);
    static QString ComposeDailyReportSubject(const QString& name, const QDateTime& start);
    static QString ComposeWeeklyReportSubject(const QString& name, const QDateTime& start, const QDateTime& end);
    void RemoveGeneratedFiles(ReportRun& run);
    void SendReportMailResponse(bool success, bool final, const QSharedPointer<ReportRun>& run);
    void SendTestMailResponse(bool success, bool final, const QString& resultCode, ResponseCallback callback);

    QSharedPointer<VCAExportCollector> m_spVcaExpCollector;
    QSharedPointer<IMailman> m_spMailman;
    QSharedPointer<IReportConfigManager> m_spReportConfigManager;
    QSharedPointer<VCAScheduledTaskRunner> m_spTaskRunner;
    QSharedPointer<IHeatmapDataProvider> m_spHeatmapDataProvider;
    QSharedPointer<ChartGeneratorAdaptor> m_spChartGenerator;
    QSharedPointer<ICSVGenerator> m_spCSVGenerator;
    ISerializationStorer* m_pSerializationStorer = nullptr;
    IRunRecorder* m_pRunRecorder = nullptr; // optional host service
    IRunQueue* m_pRunQueue = nullptr;       // optional host service
    QString m_pluginId;
    QString m_serialKey;
    // The stored list was read (or nothing was stored): the manager holds it from then on.
    bool m_configListLoaded = false;
    // The latest run; each run's files and counters live in its own state.
    QSharedPointer<ReportRun> m_spReportRun;
    // Each snapshot draws in its own browser page: at most this many at once, the others wait.
    int m_maxDrawingSnapshots = PluginQuorvexCommon::Setting::DefaultHeatmapDrawingLimit;
    int m_heatmapSnapshotTimeoutSeconds = PluginQuorvexCommon::Setting::DefaultHeatmapSnapshotTimeoutSeconds;
    int m_drawingSnapshots = 0;
    int m_catchUpDays = PluginQuorvexCommon::Setting::DefaultCatchUpDays;
    // A window to run late; due is null for a window whose run was interrupted.
    struct CatchUpRun
    {
        QString configId;
        QString scheduleKind;
        QDateTime due;
        ReportPeriod window;
        QDateTime notAfter;
    };
    QList<CatchUpRun> m_catchUps; // oldest first
    QList<std::function<void()>> m_waitingSnapshots;

    friend class tst_PluginLifecycle;
    friend class tst_HeatmapRuns;
    friend class tst_RequestHandlers;
};
