#include "PluginHost.h"

#include "HostLog.h"
#include "IPluginObjectBase.h"

#include <QDir>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>

PluginHost::PluginHost(IFrameworkTools* tools)
    : m_tools(tools)
{
}

PluginHost::~PluginHost()
{
    unloadAll();
}

int PluginHost::loadFolder(const QString& folder)
{
    int loaded = 0;
    const QDir dir(folder);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files, QDir::Name)) {
        if (QLibrary::isLibrary(entry.fileName()) && load(entry.absoluteFilePath()))
            ++loaded;
    }
    return loaded;
}

bool PluginHost::load(const QString& filePath)
{
    static const char func[] = "PluginHost::load";
    const QByteArray path = filePath.toLocal8Bit();
    auto loader = new QPluginLoader(filePath);
    const QJsonObject metaData = loader->metaData();
    const QString iid = metaData.value(QStringLiteral("IID")).toString();
    const QString pluginId =
        metaData.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("PluginID")).toString();

    QString refusal;
    if (metaData.isEmpty())
        refusal = QStringLiteral("not a plug-in: ") + loader->errorString();
    else if (iid != QLatin1String(PLUGIN_SERVER_INTERFACE_ID))
        refusal = QStringLiteral("interface id %1 is not %2").arg(iid, QLatin1String(PLUGIN_SERVER_INTERFACE_ID));
    else if (pluginId.isEmpty())
        refusal = QStringLiteral("its metadata has no PluginID");
    else if (plugin(pluginId))
        refusal = QStringLiteral("plug-in id %1 is already loaded").arg(pluginId);
    if (!refusal.isEmpty()) {
        HOST_LOG(LogError, "%s, skipped %s: %s", func, path.constData(), refusal.toLocal8Bit().constData());
        delete loader;
        return false;
    }

    auto object = qobject_cast<IPluginObjectBase*>(loader->instance());
    if (!object) {
        HOST_LOG(LogError, "%s, skipped %s: no plug-in object (%s)", func, path.constData(),
                 loader->errorString().toLocal8Bit().constData());
        loader->unload();
        delete loader;
        return false;
    }

    Plugin plugin;
    plugin.pluginId = pluginId;
    plugin.className = metaData.value(QStringLiteral("className")).toString();
    plugin.filePath = filePath;
    plugin.object = object;
    plugin.loader = loader;
    plugin.started = object->InitialPluginBase(m_tools);
    if (plugin.started)
        HOST_LOG(LogInfo, "%s, started %s (%s) from %s", func, plugin.className.toLocal8Bit().constData(),
                 pluginId.toLocal8Bit().constData(), path.constData());
    else
        HOST_LOG(LogError, "%s, %s (%s) from %s failed to start; it stays loaded", func,
                 plugin.className.toLocal8Bit().constData(), pluginId.toLocal8Bit().constData(), path.constData());
    m_plugins.append(plugin);
    return true;
}

void PluginHost::unloadAll()
{
    while (!m_plugins.isEmpty()) {
        Plugin plugin = m_plugins.takeLast();
        delete plugin.object;
        plugin.loader->unload();
        delete plugin.loader;
    }
}

IPluginObjectBase* PluginHost::plugin(const QString& pluginId) const
{
    for (const Plugin& plugin : m_plugins) {
        if (plugin.pluginId == pluginId)
            return plugin.object;
    }
    return nullptr;
}
