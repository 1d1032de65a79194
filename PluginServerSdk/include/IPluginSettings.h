#pragma once

#include <QString>
#include <QVariant>

// Settings the host keeps for its plug-ins: what an operator tunes (time limits, how much runs
// at once), as opposed to what clients ask for.
class IPluginSettings
{
public:
    virtual ~IPluginSettings() = default;
    // The value of key for the plug-in pluginId; invalid when the host sets none, and the
    // plug-in keeps its own default.
    virtual QVariant GetPluginSetting(const QString& pluginId, const QString& key) const = 0;
};
