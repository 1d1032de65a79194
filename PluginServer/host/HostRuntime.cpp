#include "HostRuntime.h"

#include "ApiAccess.h"
#include "ClientApiServer.h"
#include "EventDatabase.h"
#include "EventDatabaseFactory.h"
#include "HeatmapCameras.h"
#include "HeatmapDataProvider.h"
#include "HostLog.h"
#include "HostStatusProbe.h"
#include "IPluginObjectBase.h"
#include "PluginHost.h"
#include "PluginQuorvexCommon.h"
#include "RelayControl.h"
#include "RelayServer.h"
#include "RunQueue.h"
#include "RunRecorder.h"
#include "RunDeliveries.h"
#include "SiteOverview.h"
#include "TunnelClient.h"
#include "WholeFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

HostRuntime::HostRuntime(const Settings& settings)
    : m_settings(settings)
    , m_lock(settings.dataDir + QStringLiteral("/pluginserver.lock"))
    , m_blobStore(settings.dataDir + QStringLiteral("/store"))
    , m_localCommunication([this](const QString& pluginId) -> QObject* {
        return m_plugins ? m_plugins->plugin(pluginId) : nullptr;
    })
{
    m_tools.serializationStorer = &m_blobStore;
    m_tools.localCommunication = &m_localCommunication;
}

HostRuntime::~HostRuntime()
{
    stop();
}

quint16 HostRuntime::apiPort() const
{
    return m_api ? m_api->port() : 0;
}

quint16 HostRuntime::relayPort() const
{
    return m_relayServer ? m_relayServer->port() : 0;
}

void HostRuntime::prepareEnvironment(const QString& dataDir, const QString& installRoot)
{
    QDir().mkpath(dataDir + QStringLiteral("/logs"));
    qputenv("KORBLOG_DIR", QFile::encodeName(dataDir + QStringLiteral("/logs")));
    // The heatmap data component finds the heatmap store of this data folder through it.
    qputenv(HeatmapDataProvider::DataDirVariable, QFile::encodeName(dataDir));
    if (qEnvironmentVariableIsEmpty("PUBLIC"))
        qputenv("PUBLIC", QFile::encodeName(dataDir + QStringLiteral("/public")));
    // Reports convert a local time per time slice. Without TZ the C library reads the zone file's
    // status again at every conversion; named, the zone is read once (the same system zone).
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    // The plug-in finds the chart program and its data files relative to the working folder.
    QDir::setCurrent(installRoot);
}

bool HostRuntime::start(QString* error)
{
    if (!QDir().mkpath(m_settings.dataDir)) {
        *error = QStringLiteral("cannot create the data folder %1").arg(m_settings.dataDir);
        return false;
    }
    if (!m_lock.tryLock(error))
        return false;
    const QString publicDir = QString::fromLocal8Bit(qgetenv("PUBLIC"));
    for (const char* sub : { "/Downloads", "/Documents" })
        QDir().mkpath(publicDir + QLatin1String(sub));

    if (!startSite(error) || !startData(error))
        return false;
    startDeliveries();
    m_plugins = std::make_unique<PluginHost>(&m_tools);
    const QString pluginDir = m_settings.installRoot + QStringLiteral("/plugins");
    if (m_plugins->loadFolder(pluginDir) == 0) {
        *error = QStringLiteral("no plug-in could be loaded from %1").arg(pluginDir);
        return false;
    }
    return serveSite(error) && startApi(error);
}

bool HostRuntime::startData(QString* error)
{
    // The site chooses where the counting data lives: its PostgreSQL server, else the SQLite file
    // of the data folder. A server that is down now does not stop the host.
    m_eventDatabase = QSharedPointer<EventDatabase>::create();
    if (!m_eventDatabase->openFor(m_site, m_settings.dataDir, error))
        return false;
    m_eventDatabaseFactory = std::make_unique<EventDatabaseFactory>(m_eventDatabase);
    m_tools.eventDatabaseFactory = m_eventDatabaseFactory.get();
    // Before the plug-ins load: the heatmap data component reads the cameras from the store.
    // Counting reports do not need it, so a store that cannot be written does not stop the host.
    QString heatmapError;
    int heatmapCameras = 0;
    if (HeatmapCameras::publish(m_settings.dataDir, m_site, &heatmapCameras, &heatmapError))
        HOST_LOG(LogInfo, "%s, %d heatmap cameras", "HostRuntime::start", heatmapCameras);
    else
        HOST_LOG(LogError, "%s, %s", "HostRuntime::start", heatmapError.toLocal8Bit().constData());
    return true;
}

MailSettings HostRuntime::mailSettings() const
{
    // Mail goes to <data>/outbox unless the site file's "mail" object says otherwise.
    MailSettings mail = m_site.mail;
    if (mail.outboxDir.isEmpty())
        mail.outboxDir = m_settings.dataDir + QStringLiteral("/outbox");
    return mail;
}

void HostRuntime::startDeliveries()
{
    const MailSettings mail = mailSettings();
    // Reports still go out without a ledger; their runs are then only in the log.
    m_runRecorder = std::make_unique<RunRecorder>(m_settings.dataDir, m_site.runs.keepDays);
    QString ledgerError;
    if (m_runRecorder->start(&ledgerError)) {
        m_tools.runRecorder = m_runRecorder.get();
    } else {
        HOST_LOG(LogError, "%s, no record of report runs is kept: %s", "HostRuntime::start",
                 ledgerError.toLocal8Bit().constData());
        m_runRecorder.reset();
    }
    m_runQueue = std::make_unique<RunQueue>(m_site.reports.concurrentRuns, m_runRecorder.get());
    m_tools.runQueue = m_runQueue.get();
    m_tunnelClient = std::make_unique<TunnelClient>(mail);
    m_tools.tunnelClient = m_tunnelClient.get();
    m_deliveries = std::make_unique<RunDeliveries>(m_runRecorder.get(), m_tunnelClient.get(), m_site.runs);
}

bool HostRuntime::startApi(QString* error)
{
    if (m_settings.apiPort < 0)
        return true;
    const QByteArray token = ApiAccess::loadOrCreateToken(m_settings.dataDir, error);
    if (token.isEmpty())
        return false;
    const auto reportPlugin = [this]() -> IPluginObjectBase* {
        return m_plugins ? m_plugins->plugin(QString::fromLatin1(PluginQuorvexCommon::PluginId)) : nullptr;
    };
    m_api = std::make_unique<ClientApiServer>(reportPlugin, token, m_settings.replyTimeoutSeconds);
    if (m_runRecorder)
        m_api->setRunLedger(&m_runRecorder->ledger());
    if (m_deliveries->canResend())
        m_api->setResender([deliveries = m_deliveries.get()](const QString& runId, ClientApiServer::ResendDone done) {
            deliveries->resend(runId, std::move(done));
        });
    m_api->setListen({ m_site.api.listenAddress, m_site.api.certificateFile, m_site.api.keyFile });
    m_api->setConsoleFolder(m_settings.installRoot + QStringLiteral("/console"));
    m_api->setSiteSource([this](std::function<void(const QJsonObject&)> done) {
        SiteOverview::describe(m_site, SiteOverview::ProbeTimeoutMs, std::move(done));
    });
    m_api->setStatusSource([probe = HostStatusProbe(m_settings.dataDir, mailSettings(), m_site.stations, m_eventDatabase)] {
        return probe.probe();
    });
    m_api->setMetricsWithoutToken(m_site.api.metricsWithoutToken);
    return m_api->start(quint16(m_settings.apiPort), error)
        && ApiAccess::writeAddress(m_settings.dataDir, m_api->address(), error) && publishCertificate(error);
}

bool HostRuntime::publishCertificate(QString* error)
{
    // The commands on this machine trust exactly this certificate (it is public; its key stays put).
    if (!m_site.api.usesTls())
        return true;
    QFile certificate(m_site.api.certificateFile);
    QSaveFile copy(ApiAccess::certificatePath(m_settings.dataDir));
    if (!certificate.open(QIODevice::ReadOnly) || !copy.open(QIODevice::WriteOnly)
        || copy.write(certificate.readAll()) < 0 || !WholeFile::commit(copy, error)) {
        *error = QStringLiteral("cannot copy the certificate %1 to %2").arg(certificate.fileName(), copy.fileName());
        return false;
    }
    return true;
}

void HostRuntime::stop()
{
    if (m_api) {
        m_api->stop();
        m_api.reset();
        ApiAccess::removeAddress(m_settings.dataDir);
    }
    stopRelay();
    // Runs going on now are interrupted; the plug-in's unloading must not end them as failed.
    if (m_runRecorder)
        m_runRecorder->stop();
    // Waiting runs never start now; they stay recorded as interrupted and run at the next start.
    if (m_runQueue)
        m_runQueue->stop();
    // No mail reply may reach a plug-in that is being unloaded.
    if (m_tunnelClient)
        m_tunnelClient->cancelPending();
    m_deliveries.reset();
    if (m_plugins)
        m_plugins->unloadAll();
    m_plugins.reset();
    m_tools.eventDatabaseFactory = nullptr;
    m_eventDatabaseFactory.reset();
    if (m_eventDatabase)
        m_eventDatabase->close();
    m_eventDatabase.reset();
    m_tools.tunnelClient = nullptr;
    m_tunnelClient.reset();
    m_tools.runQueue = nullptr;
    m_runQueue.reset();
    m_tools.runRecorder = nullptr;
    m_runRecorder.reset();
    m_lock.unlock();
}

bool HostRuntime::startSite(QString* error)
{
    static const char func[] = "HostRuntime::startSite";
    if (m_settings.siteFile.isEmpty())
        m_site = SiteConfig::demo();
    else if (!SiteConfig::load(m_settings.siteFile, &m_site, error))
        return false;
    m_pluginSettings.setReports(m_site.reports);
    m_tools.pluginSettings = &m_pluginSettings;
    QByteArray secret;
    if (!m_site.loadStationSecret(&secret, error))
        return false;
    m_relayControl = std::make_unique<RelayControl>(m_site.stationName, m_site.stations, secret,
                                                    m_site.relayTimeoutSeconds * 1000);
    m_tools.relayControl = m_relayControl.get();
    // The demo site is never reachable from outside.
    if (m_site.fromFile && !secret.isEmpty()) {
        m_relayServer = std::make_unique<RelayServer>(
            m_site.stationName, secret,
            [this](const QString& pluginId) { return m_plugins ? m_plugins->plugin(pluginId) : nullptr; });
    } else {
        HOST_LOG(LogInfo, "%s, station \"%s\" does not listen for other stations: %s", func,
                 m_site.stationName.toLocal8Bit().constData(),
                 m_site.fromFile ? "no station secret" : "demo site");
    }
    return true;
}

bool HostRuntime::serveSite(QString* error)
{
    QString handOverError;
    // Without the people-counting plug-in the host still runs; reports then find no areas.
    if (!m_site.handAreasTo(m_localCommunication, &handOverError))
        HOST_LOG(LogError, "%s, %s", "HostRuntime::serveSite", handOverError.toLocal8Bit().constData());
    if (!m_relayServer)
        return true;
    const QHostAddress address = m_site.relayListenAddress.isEmpty() ? QHostAddress(QHostAddress::Any)
                                                                     : QHostAddress(m_site.relayListenAddress);
    if (!m_relayServer->listen(address, m_site.relayPort, error))
        return false;
    QSaveFile file(m_settings.dataDir + QStringLiteral("/relay-address"));
    const QByteArray line = address.toString().toUtf8() + ':' + QByteArray::number(m_relayServer->port()) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(line) != line.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return WholeFile::commit(file, error);
}

void HostRuntime::stopRelay()
{
    // Before the plug-ins go: nothing may call into them once they are destroyed.
    if (m_relayServer) {
        m_relayServer.reset();
        QFile::remove(m_settings.dataDir + QStringLiteral("/relay-address"));
    }
    if (m_relayControl)
        m_relayControl->shutdown();
}
