#pragma once

#include "RequestSenderInfo.h"

#include <QObject>
#include <QString>
#include <QVariant>

class IFrameworkTools;
class IResponser;

#define PLUGIN_SERVER_INTERFACE_ID "com.ORMALUX.PluginServer.PluginInterface"

// Base of every plug-in object the host loads. Replies to Request come later from the
// host's event loop, through the callback.
class IPluginObjectBase : public QObject
{
public:
    ~IPluginObjectBase() override = default;

    virtual bool InitialPluginBase(IFrameworkTools* tools) = 0;
    virtual void Request(const QString& name, const QVariant& params, const RequestSenderInfo& sender,
                         ResponseCallback callback) = 0;
    virtual void RequestBlock(const QString& name, const QVariant& params, const RequestSenderInfo& sender,
                              IResponser& responser) = 0;
    virtual void SubscribeEventBlock(const QString& eventName, const QString& subscriberName, const QVariant& params,
                                     const RequestSenderInfo& sender, IResponser& responser) = 0;
    virtual void UnsubscribeEventBlock(const QString& eventName, const QVariant& params, IResponser& responser) = 0;

    // Host notifications a plug-in may care about; the defaults ignore them.
    virtual void OnClientConnected(const RequestSenderInfo& /*sender*/) {}
    virtual void OnClientDisconnected(const RequestSenderInfo& /*sender*/) {}
    virtual void OnStationConnected(const QString& /*relayPath*/) {}
    virtual void OnStationDisconnected(const QString& /*relayPath*/) {}
    virtual void OnPluginLoaded(const QString& /*pluginId*/) {}
    virtual void OnServerShutdown() {}
};

Q_DECLARE_INTERFACE(IPluginObjectBase, PLUGIN_SERVER_INTERFACE_ID)
