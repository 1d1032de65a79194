#pragma once

#include "BlobStore.h"
#include "DataFolderLock.h"
#include "FrameworkTools.h"
#include "LocalPluginCommunication.h"
#include "PluginSettings.h"
#include "SiteConfig.h"

#include <QSharedPointer>
#include <QString>

#include <memory>

class ClientApiServer;
class EventDatabase;
class EventDatabaseFactory;
class PluginHost;
class RelayControl;
class RelayServer;
class RunDeliveries;
class RunQueue;
class RunRecorder;
class TunnelClient;

// One running host on one data folder: its services and its plug-ins.
class HostRuntime
{
public:
    // Prepares the process for a host on dataDir, before anything logs: the log folder, the
    // public folder and the working directory (the install root).
    static void prepareEnvironment(const QString& dataDir, const QString& installRoot);

    static constexpr int DefaultApiPort = 8642;

    struct Settings
    {
        QString dataDir;
        QString installRoot;
        int apiPort = DefaultApiPort; // 0: any free port; -1: no client API
        int replyTimeoutSeconds = 300;
        QString siteFile; // empty: the one-station demo site
    };

    explicit HostRuntime(const Settings& settings);
    ~HostRuntime();
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    // Takes the data folder, starts the services, loads the plug-ins and opens the client API.
    bool start(QString* error);
    void stop();

    const PluginHost& plugins() const { return *m_plugins; }
    PluginHost& plugins() { return *m_plugins; }
    quint16 apiPort() const;
    // Null when the host serves no client API.
    ClientApiServer* api() const { return m_api.get(); }
    // Null before start(); open while the host runs.
    EventDatabase* eventDatabase() const { return m_eventDatabase.data(); }
    // 0 when this station does not listen for other stations.
    quint16 relayPort() const;
    const SiteConfig& site() const { return m_site; }
    const QString& dataDir() const { return m_settings.dataDir; }
    // Null when the run ledger could not be opened.
    RunRecorder* runRecorder() const { return m_runRecorder.get(); }

private:
    // The site, before the plug-ins load: the services they are given depend on it.
    bool startSite(QString* error);
    // The counting data and the heatmap cameras, before the plug-ins load.
    bool startData(QString* error);
    // The site's mail settings, the outbox folder filled in.
    MailSettings mailSettings() const;
    // The mail service, the run ledger and what joins them after a run.
    void startDeliveries();
    bool startApi(QString* error);
    // The site, once the plug-ins are loaded: their areas, and the relay's listening end.
    bool serveSite(QString* error);
    void stopRelay();
    // Under TLS, the certificate beside the API's address, for the commands on this machine.
    bool publishCertificate(QString* error);

    Settings m_settings;
    DataFolderLock m_lock;
    BlobStore m_blobStore;
    FrameworkTools m_tools;
    QSharedPointer<EventDatabase> m_eventDatabase;
    std::unique_ptr<EventDatabaseFactory> m_eventDatabaseFactory;
    SiteConfig m_site;
    LocalPluginCommunication m_localCommunication;
    PluginSettings m_pluginSettings;
    std::unique_ptr<RelayControl> m_relayControl;
    std::unique_ptr<RelayServer> m_relayServer;
    std::unique_ptr<RunRecorder> m_runRecorder;
    std::unique_ptr<RunQueue> m_runQueue; // goes after the plug-ins, which give their places back
    std::unique_ptr<TunnelClient> m_tunnelClient;
    std::unique_ptr<RunDeliveries> m_deliveries; // joins the two above, so it goes before them
    std::unique_ptr<PluginHost> m_plugins;
    std::unique_ptr<ClientApiServer> m_api;
};
