#pragma once

#include "BlobStore.h"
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

    explicit HostRuntime(const QString& dataDir, const QString& installRoot);
    ~HostRuntime();
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    // Takes the data folder, starts the services and loads the plug-ins.
    bool start(QString* error);
    void stop();

    const PluginHost& plugins() const { return *m_plugins; }
    PluginHost& plugins() { return *m_plugins; }

private:
    QString m_dataDir;
    QString m_installRoot;
    QLockFile m_lock;
    BlobStore m_blobStore;
    FrameworkTools m_tools;
    std::unique_ptr<PluginHost> m_plugins;
};
