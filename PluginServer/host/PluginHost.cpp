/*
 * Loads Qt plug-in libraries from a folder, accepting one only when its metadata carries the
 * expected interface id and a PluginID not already in use, then starts it with the framework
 * tools. Every library tried leaves a LoadRecord; accepted plug-ins, started or not, stay in
 * m_plugins, each owning its loader. unloadAll, also run by the destructor, destroys them in
 * reverse load order.
 */
#include "PluginHost.h"

#include "HostLog.h"
#include "IPluginObjectBase.h"

#include <QDir>
#include <QJsonObject>
#include <QLibrary>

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
    // Files are taken in name order, so of two libraries with the same PluginID the first by name
    // is loaded and the other refused.
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files, QDir::Name)) {
        // Files whose names are not library names are skipped without a record.
        if (QLibrary::isLibrary(entry.fileName()) && load(entry.absoluteFilePath()))
            ++loaded;
    }
    return loaded;
}

// Logs, records the refusal, and returns false so that load() can return its result directly.
bool PluginHost::refuse(const QString& filePath, const QString& pluginId, const QString& reason)
{
    HOST_LOG(LogError, "PluginHost::load, skipped %s: %s", filePath.toLocal8Bit().constData(),
             reason.toLocal8Bit().constData());
    m_records.push_back({ filePath, LoadRecord::Refused, pluginId, reason });
    return false;
}

bool PluginHost::load(const QString& filePath)
{
    static const char func[] = "PluginHost::load";
    const QByteArray path = filePath.toLocal8Bit();
    auto loader = std::make_unique<QPluginLoader>(filePath);
    // The metadata is read without running the library's code; the id is read before the checks so
    // that refusals record it when present.
    const QJsonObject metaData = loader->metaData();
    const QString iid = metaData.value(QStringLiteral("IID")).toString();
    const QString pluginId =
        metaData.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("PluginID")).toString();

    if (metaData.isEmpty())
        return refuse(filePath, pluginId, QStringLiteral("not a plug-in: ") + loader->errorString());
    if (iid != QLatin1String(PLUGIN_SERVER_INTERFACE_ID))
        return refuse(filePath, pluginId,
                      QStringLiteral("interface id %1 is not %2").arg(iid, QLatin1String(PLUGIN_SERVER_INTERFACE_ID)));
    if (pluginId.isEmpty())
        return refuse(filePath, pluginId, QStringLiteral("its metadata has no PluginID"));
    if (plugin(pluginId))
        return refuse(filePath, pluginId, QStringLiteral("plug-in id %1 is already loaded").arg(pluginId));

    // instance() loads the library and makes its root object; one that is not an IPluginObjectBase
    // is refused and its library unloaded again.
    auto object = qobject_cast<IPluginObjectBase*>(loader->instance());
    if (!object) {
        const QString reason = QStringLiteral("no plug-in object (%1)").arg(loader->errorString());
        loader->unload();
        return refuse(filePath, pluginId, reason);
    }

    Plugin plugin;
    plugin.pluginId = pluginId;
    plugin.className = metaData.value(QStringLiteral("className")).toString();
    plugin.filePath = filePath;
    plugin.object = object;
    plugin.loader = std::move(loader);
    // The plug-in is kept even when it fails to start, so that it is still found by plugin() and
    // unloaded later.
    plugin.started = object->InitialPluginBase(m_tools);
    if (plugin.started) {
        HOST_LOG(LogInfo, "%s, started %s (%s) from %s", func, plugin.className.toLocal8Bit().constData(),
                 pluginId.toLocal8Bit().constData(), path.constData());
        m_records.push_back({ filePath, LoadRecord::Started, pluginId, QString() });
    } else {
        HOST_LOG(LogError, "%s, %s (%s) from %s failed to start; it stays loaded", func,
                 plugin.className.toLocal8Bit().constData(), pluginId.toLocal8Bit().constData(), path.constData());
        m_records.push_back({ filePath, LoadRecord::FailedToStart, pluginId,
                              QStringLiteral("InitialPluginBase returned false") });
    }
    // Added only after InitialPluginBase, so during its own start a plug-in is not yet found by
    // plugin().
    m_plugins.push_back(std::move(plugin));
    return true;
}

void PluginHost::unloadAll()
{
    while (!m_plugins.empty()) {
        Plugin plugin = std::move(m_plugins.back());
        m_plugins.pop_back();
        // The object goes before its library is unloaded, since its destructor is code inside that
        // library.
        delete plugin.object;
        plugin.loader->unload();
    }
}

// Linear search over loaded plug-ins, started or not; null when no loaded plug-in has that id.
IPluginObjectBase* PluginHost::plugin(const QString& pluginId) const
{
    for (const Plugin& plugin : m_plugins) {
        if (plugin.pluginId == pluginId)
            return plugin.object;
    }
    return nullptr;
}
