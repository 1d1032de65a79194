#pragma once

#include <QString>

#include <functional>

// One request through the host's service tunnel.
struct TunnelRequest
{
    bool waitForConnection = false;
    int timeoutMs = 15000;
    QString content;
    QString contentType;
    // success, service name, message, result code, detail, final
    std::function<void(bool, const QString&, const QString&, const QString&, const QString&, bool)> callback;
};

// The host's service tunnel; replies come once, later, from the event loop.
class ITezaTunnelClient
{
public:
    virtual ~ITezaTunnelClient() = default;
    virtual void* GetOwnClientId() = 0;
    virtual bool InsertTunnelRequest(const QString& senderPluginId, void* clientId, int priority,
                                     const QString& requestName, const TunnelRequest& request) = 0;
};
