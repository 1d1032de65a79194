#pragma once

#include "ILocalPluginCommunication.h"

#include <functional>

class QObject;

// Calls invokable methods of the host's loaded plug-ins, directly on the calling thread.
class LocalPluginCommunication : public ILocalPluginCommunication
{
public:
    // Finds the loaded plug-in object of an id, or null.
    using PluginLookup = std::function<QObject*(const QString& pluginId)>;

    explicit LocalPluginCommunication(PluginLookup lookup);

    // False when the plug-in is not loaded, has no method of that name taking these argument
    // types, or the return type does not match ret.
    bool InvokePluginMethod(const QString& pluginId, const char* method, QGenericReturnArgument ret,
                            QList<QGenericArgument> args) override;

private:
    PluginLookup m_lookup;
};
