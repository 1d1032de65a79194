#pragma once

#include <QString>
#include <QVariant>

#include <functional>

// Who sent a request. The client id is opaque to plug-ins: they hand it back to the host
// (for example to the tunnel client) to address that client.
struct RequestSenderInfo
{
    QString userName;
    QString clientAddress;
    void* clientId = nullptr;
};

// Reply of an asynchronous request; "final" is false while more replies follow.
using ResponseCallback =
    std::function<void(bool final, const QString& code, const QString& name, const QVariant& payload)>;
