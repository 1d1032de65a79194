#pragma once

#include <QPluginLoader>
#include <QString>

#include <memory>
#include <vector>

class IFrameworkTools;
class IPluginObjectBase;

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
        std::unique_ptr<QPluginLoader> loader;
    };

    // What became of one library of the folder, refused ones too.
    struct LoadRecord
    {
        enum State { Started, FailedToStart, Refused };
        QString filePath;
        State state = Refused;
        QString pluginId; // empty when the metadata named none
        QString error;    // why it was refused or failed to start; empty when started
    };

    explicit PluginHost(IFrameworkTools* tools);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Loads and starts every acceptable plug-in in the folder; returns how many were loaded.
    int loadFolder(const QString& folder);
    // Destroys the plug-in objects, last loaded first, and unloads their libraries.
    void unloadAll();

    const std::vector<Plugin>& plugins() const { return m_plugins; }
    const std::vector<LoadRecord>& loadRecords() const { return m_records; }
    IPluginObjectBase* plugin(const QString& pluginId) const;

private:
    bool load(const QString& filePath);
    bool refuse(const QString& filePath, const QString& pluginId, const QString& reason);

    IFrameworkTools* m_tools;
    std::vector<Plugin> m_plugins;
    std::vector<LoadRecord> m_records;
};
