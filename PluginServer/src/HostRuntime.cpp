/*
 * Starts and stops one plug-in host on one data folder. The constructor ties the lock to
 * dataDir/pluginserver.lock and the blob store to dataDir/store, and hands that store to the
 * plug-ins through the tool set. prepareEnvironment has to run first, because start reads the
 * PUBLIC variable that it sets. start then takes the lock, loads the plug-ins and, unless the port
 * is -1, opens the client API. stop releases these in reverse order.
 */
#include "HostRuntime.h"

#include "ApiAccess.h"
#include "HostLog.h"
#include "PluginQuorvexCommon.h"

#include <QDir>

HostRuntime::HostRuntime(const Settings& settings)
    : m_settings(settings)
    , m_lock(settings.dataDir + QStringLiteral("/pluginserver.lock"))
    , m_blobStore(settings.dataDir + QStringLiteral("/store"))
{
    // Plug-ins reach the blob store only through this pointer, and stop() releases them before the
    // store is destroyed.
    m_tools.serializationStorer = &m_blobStore;
}

HostRuntime::~HostRuntime()
{
    // stop checks each part before releasing it, so it also cleans up after a start that failed
    // part-way or a stop already made.
    stop();
}

void HostRuntime::prepareEnvironment(const QString& dataDir, const QString& installRoot)
{
    QDir().mkpath(dataDir + QStringLiteral("/logs"));
    qputenv("KORBLOG_DIR", QFile::encodeName(dataDir + QStringLiteral("/logs")));
    // A PUBLIC value the caller already set is kept.
    if (qEnvironmentVariableIsEmpty("PUBLIC"))
        qputenv("PUBLIC", QFile::encodeName(dataDir + QStringLiteral("/public")));
    // The plug-in finds the chart program and its data files relative to the working folder.
    QDir::setCurrent(installRoot);
}

bool HostRuntime::start(QString* error)
{
    if (!QDir().mkpath(m_settings.dataDir)) {
        *error = QStringLiteral("cannot create the data folder %1").arg(m_settings.dataDir);
        return false;
    }
    // A stale time of 0 turns off treating a lock as stale because of its age.
    m_lock.setStaleLockTime(0);
    if (!m_lock.tryLock()) {
        qint64 pid = 0;
        QString host, application;
        // pid stays 0 when the lock's owner cannot be read.
        m_lock.getLockInfo(&pid, &host, &application);
        *error = QStringLiteral("the data folder %1 is in use by another pluginserver (process %2)")
                     .arg(m_settings.dataDir)
                     .arg(pid);
        return false;
    }
    const QString publicDir = QString::fromLocal8Bit(qgetenv("PUBLIC"));
    for (const char* sub : { "/Downloads", "/Documents" })
        QDir().mkpath(publicDir + QLatin1String(sub));

    m_plugins = std::make_unique<PluginHost>(&m_tools);
    const QString pluginDir = m_settings.installRoot + QStringLiteral("/plugins");
    // loadFolder's count of loaded plug-ins decides here: zero ends the start.
    if (m_plugins->loadFolder(pluginDir) == 0) {
        *error = QStringLiteral("no plug-in could be loaded from %1").arg(pluginDir);
        return false;
    }

    if (m_settings.apiPort >= 0) {
        const QByteArray token = ApiAccess::loadOrCreateToken(m_settings.dataDir, error);
        if (token.isEmpty())
            return false;
        m_api = std::make_unique<ClientApiServer>(*m_plugins, QString::fromLatin1(PluginQuorvexCommon::PluginId),
                                                  token, m_settings.replyTimeoutSeconds);
        // The address is written only after the server is listening, so a requested port of 0 is
        // recorded as the port actually bound.
        if (!m_api->start(quint16(m_settings.apiPort), error)
            || !ApiAccess::writeAddress(m_settings.dataDir, m_api->port(), error))
            return false;
    }
    return true;
}

void HostRuntime::stop()
{
    // The API goes first, so no client request reaches plug-ins that are being unloaded.
    if (m_api) {
        m_api->stop();
        m_api.reset();
        ApiAccess::removeAddress(m_settings.dataDir);
    }
    if (m_plugins)
        m_plugins->unloadAll();
    m_plugins.reset();
    if (m_lock.isLocked())
        m_lock.unlock();
}
