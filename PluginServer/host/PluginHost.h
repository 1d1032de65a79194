#pragma once

#include <QList>
#include <QString>

class IFrameworkTools;
class IPluginObjectBase;
class QPluginLoader;

// Loads the plug-ins of a folder, starts them with the host's services, and destroys them.
class PluginHost
{
public:
    struct Plugin
    {
        QString pluginId;
        QString className;
        QString filePath;
        IPluginObjectBase* object = nullptr;
        bool started = false; // InitialPluginBase returned true
        QPluginLoader* loader = nullptr;
    };

    explicit PluginHost(IFrameworkTools* tools);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Loads and starts every acceptable plug-in in the folder; returns how many were loaded.
    int loadFolder(const QString& folder);
    // Destroys the plug-in objects, last loaded first, and unloads their libraries.
    void unloadAll();

    const QList<Plugin>& plugins() const { return m_plugins; }
    IPluginObjectBase* plugin(const QString& pluginId) const;

private:
    bool load(const QString& filePath);

    IFrameworkTools* m_tools;
    QList<Plugin> m_plugins;
};
