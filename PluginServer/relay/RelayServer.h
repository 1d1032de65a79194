#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QThreadPool>

#include "RelayProtocol.h"

#include <functional>

class IPluginObjectBase;
class RelayChannel;

// The receiving end of the relay: accepts stations that prove they hold the site's secret and
// hands their requests to the target plug-in's RequestBlock on a worker thread, answering with its
// result.
class RelayServer : public QObject
{
    Q_OBJECT
public:
    using PluginLookup = std::function<IPluginObjectBase*(const QString& pluginId)>;

    RelayServer(const QString& stationName, const QByteArray& secret, PluginLookup lookup, QObject* parent = nullptr);
    ~RelayServer() override;
    Q_DISABLE_COPY(RelayServer)

    // Port 0 picks a free port.
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const { return m_server.serverPort(); }
    QHostAddress address() const { return m_server.serverAddress(); }
    // Stops listening and drops every connection.
    void close();

private:
    void onNewConnection();
    void onMessage(RelayChannel* channel, const QByteArray& message);
    void sendReply(RelayChannel* channel, const RelayProtocol::Request& request, const RelayProtocol::Reply& reply);

    QString m_stationName;
    QByteArray m_secret;
    PluginLookup m_lookup;
    QTcpServer m_server;
    // Where the plug-ins' blocking requests run; waited for when the server goes.
    QThreadPool m_workers;
};
