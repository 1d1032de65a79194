#pragma once

#include <QString>
#include <QVariant>

#include <functional>

// Sends a plug-in request to the same plug-in on another station. The reply callback is
// called exactly once, later, from the event loop: success, data, result code, message, final.
using RelayReplyCallback = std::function<void(bool, QVariant, QString, QString, bool)>;

class IRelayControl
{
public:
    virtual ~IRelayControl() = default;
    virtual bool RelayPluginRequest(const QString& targetPluginId, const QString& requestName, const QVariant& payload,
                                    int flag, const QString& relayPath, RelayReplyCallback callback) = 0;
};
