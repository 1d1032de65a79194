#include "HostRuntime.h"

#include "HostLog.h"

#include <QDir>

HostRuntime::HostRuntime(const QString& dataDir, const QString& installRoot)
    : m_dataDir(dataDir)
    , m_installRoot(installRoot)
    , m_lock(dataDir + QStringLiteral("/pluginserver.lock"))
    , m_blobStore(dataDir + QStringLiteral("/store"))
{
    m_tools.serializationStorer = &m_blobStore;
}

HostRuntime::~HostRuntime()
{
    stop();
}

void HostRuntime::prepareEnvironment(const QString& dataDir, const QString& installRoot)
{
    QDir().mkpath(dataDir + QStringLiteral("/logs"));
    qputenv("KORBLOG_DIR", QFile::encodeName(dataDir + QStringLiteral("/logs")));
    if (qEnvironmentVariableIsEmpty("PUBLIC"))
        qputenv("PUBLIC", QFile::encodeName(dataDir + QStringLiteral("/public")));
    // The plug-in finds the chart program and its data files relative to the working folder.
    QDir::setCurrent(installRoot);
}

bool HostRuntime::start(QString* error)
{
    if (!QDir().mkpath(m_dataDir)) {
        *error = QStringLiteral("cannot create the data folder %1").arg(m_dataDir);
        return false;
    }
    m_lock.setStaleLockTime(0);
    if (!m_lock.tryLock()) {
        qint64 pid = 0;
        QString host, application;
        m_lock.getLockInfo(&pid, &host, &application);
        *error = QStringLiteral("the data folder %1 is in use by another pluginserver (process %2)")
                     .arg(m_dataDir)
                     .arg(pid);
        return false;
    }
    const QString publicDir = QString::fromLocal8Bit(qgetenv("PUBLIC"));
    for (const char* sub : { "/Downloads", "/Documents" })
        QDir().mkpath(publicDir + QLatin1String(sub));

    m_plugins = std::make_unique<PluginHost>(&m_tools);
    const QString pluginDir = m_installRoot + QStringLiteral("/plugins");
    if (m_plugins->loadFolder(pluginDir) == 0) {
        *error = QStringLiteral("no plug-in could be loaded from %1").arg(pluginDir);
        return false;
    }
    return true;
}

void HostRuntime::stop()
{
    if (m_plugins)
        m_plugins->unloadAll();
    m_plugins.reset();
    if (m_lock.isLocked())
        m_lock.unlock();
}
