#pragma once

#include <QGenericArgument>
#include <QList>
#include <QString>

// Calls an invokable method of another plug-in loaded by the same host.
class ILocalPluginCommunication
{
public:
    virtual ~ILocalPluginCommunication() = default;
    // True when the method ran and ret holds its return value.
    virtual bool InvokePluginMethod(const QString& pluginId, const char* method, QGenericReturnArgument ret,
                                    QList<QGenericArgument> args) = 0;
};
