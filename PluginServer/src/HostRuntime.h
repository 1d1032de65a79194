#pragma once

#include "BlobStore.h"
#include "ClientApiServer.h"
#include "FrameworkTools.h"
#include "PluginHost.h"

#include <QLockFile>
#include <QString>

#include <memory>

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
    quint16 apiPort() const { return m_api ? m_api->port() : 0; }

private:
    Settings m_settings;
    QLockFile m_lock;
    BlobStore m_blobStore;
    FrameworkTools m_tools;
    std::unique_ptr<PluginHost> m_plugins;
    std::unique_ptr<ClientApiServer> m_api;
};
