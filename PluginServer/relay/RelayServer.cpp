/*
 * Serves the relay's receiving end: accepts TCP connections from other stations, wraps each one in
 * a server-role RelayChannel, and turns each request message arriving from it into a call of the
 * target plug-in's RequestBlock. Decoding, the flag check and the plug-in lookup run on the event
 * loop, while the plug-in call runs on m_workers. Its reply is posted back with a queued call, so
 * sendReply always runs in the server's thread. Channels are children of the server and are
 * deleted once they close; close() deletes any still left, and the destructor then waits for
 * requests still under way.
 */
#include "RelayServer.h"

#include "HostLog.h"
#include "IPluginObjectBase.h"
#include "IResponser.h"
#include "RelayChannel.h"
#include "RelayProtocol.h"

#include <QPointer>
#include <QTcpSocket>
#include <QThread>

namespace {

// Keeps what the plug-in answers; a plug-in that never calls SetResult answers an empty code.
class RelayResponser : public IResponser
{
public:
    // Each request gets its own responser on the worker's stack, so concurrent requests never
    // share code, message or data.
    void SetResult(const QString& code, const QString& message) override
    {
        this->code = code;
        this->message = message;
    }
    void SetData(const QVariant& data) override { this->data = data; }

    QString code;
    QString message;
    QVariant data;
};

// A refusal always carries delivered false and code "-1", whatever step produced it.
RelayProtocol::Reply refusal(quint64 id, const QString& message)
{
    RelayProtocol::Reply reply;
    reply.id = id;
    reply.delivered = false;
    reply.code = QStringLiteral("-1");
    reply.message = message;
    return reply;
}

} // namespace

RelayServer::RelayServer(const QString& stationName, const QByteArray& secret, PluginLookup lookup, QObject* parent)
    : QObject(parent)
    , m_stationName(stationName)
    , m_secret(secret)
    , m_lookup(std::move(lookup))
{
    connect(&m_server, &QTcpServer::newConnection, this, &RelayServer::onNewConnection);
    // A few long reads at once, whatever the number of cores, so one cannot hold up the rest.
    m_workers.setMaxThreadCount(qMax(4, QThread::idealThreadCount()));
}

RelayServer::~RelayServer()
{
    // Listening stops and channels go first, so no new request starts while the pool is drained.
    close();
    // A request under way holds its plug-in, which is unloaded after the relay is gone.
    m_workers.waitForDone();
}

bool RelayServer::listen(const QHostAddress& address, quint16 port, QString* error)
{
    // On failure, error gets the address, the port and QTcpServer's own reason.
    if (!m_server.listen(address, port)) {
        *error = QStringLiteral("cannot listen for stations on %1 port %2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(m_server.errorString());
        return false;
    }
    // Logs serverPort() rather than the argument, so port 0 logs the port that was actually
    // picked.
    HOST_LOG(LogInfo, "%s, station \"%s\" listens for stations on %s port %u", "RelayServer::listen",
             m_stationName.toLocal8Bit().constData(), address.toString().toLocal8Bit().constData(),
             unsigned(m_server.serverPort()));
    return true;
}

void RelayServer::close()
{
    m_server.close();
    // Channels are created with this server as parent, so the direct children are exactly the
    // connections still open; findChildren returns a copy of the list, which stays valid while
    // they are deleted.
    for (RelayChannel* channel : findChildren<RelayChannel*>(QString(), Qt::FindDirectChildrenOnly))
        delete channel;
}

void RelayServer::onNewConnection()
{
    // One newConnection signal can stand for several connections, so the queue is drained
    // completely.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        auto channel = new RelayChannel(RelayChannel::Role::Server, socket, m_secret, m_stationName, QString(), this);
        connect(channel, &RelayChannel::messageReceived, this,
                [this, channel](const QByteArray& message) { onMessage(channel, message); });
        // deleteLater rather than delete, since closed is emitted from inside the channel.
        connect(channel, &RelayChannel::closed, channel, &QObject::deleteLater);
        channel->startServing();
    }
}

void RelayServer::onMessage(RelayChannel* channel, const QByteArray& message)
{
    static const char func[] = "RelayServer::onMessage";
    RelayProtocol::Request request;
    // Anything after authentication that is not a well-formed Request ends the connection.
    if (!RelayProtocol::decode(message, &request)) {
        HOST_LOG(LogError, "%s, station \"%s\" at %s sent a malformed request; disconnected", func,
                 channel->peerStation().toLocal8Bit().constData(), channel->peerAddress().toLocal8Bit().constData());
        channel->abort();
        channel->deleteLater();
        return;
    }

    // With no lookup set, every target counts as a plug-in that is not there.
    IPluginObjectBase* plugin = m_lookup ? m_lookup(request.targetPluginId) : nullptr;
    // The flag is checked first, so a non-blocking request is refused for its kind even when the
    // plug-in is also missing.
    if (request.flag != RelayProtocol::BlockingRequestFlag) {
        sendReply(channel, request,
                  refusal(request.id, QStringLiteral("station \"%1\" takes only blocking requests, not kind %2")
                                          .arg(m_stationName)
                                          .arg(request.flag)));
        return;
    }
    if (!plugin) {
        sendReply(channel, request,
                  refusal(request.id, QStringLiteral("station \"%1\" has no plug-in %2")
                                          .arg(m_stationName, request.targetPluginId)));
        return;
    }
    // A blocking request may read a month of counts: it runs on a worker so that the host goes
    // on serving meanwhile, and its answer goes out from the event loop.
    RequestSenderInfo sender;
    sender.userName = channel->peerStation();
    sender.clientAddress = channel->peerAddress();
    // Becomes null if the channel is deleted while the request runs, which the posted lambda
    // checks.
    const QPointer<RelayChannel> replyTo(channel);
    // request and sender are copied into the task; the plug-in pointer stays usable because the
    // destructor waits for the pool.
    m_workers.start([this, plugin, request, sender, replyTo] {
        RelayProtocol::Reply reply;
        RelayResponser responser;
        try {
            plugin->RequestBlock(request.name, request.payload, sender, responser);
            reply.id = request.id;
            reply.delivered = true;
            reply.code = responser.code;
            reply.message = responser.message;
            reply.data = responser.data;
        } catch (...) {
            reply = refusal(request.id, QStringLiteral("plug-in %1 failed on request %2")
                                            .arg(request.targetPluginId, request.name));
        }
        // Queued with this server as context, so the lambda runs in the server's thread, not on
        // the worker.
        QMetaObject::invokeMethod(
            this,
            [this, request, reply, replyTo] {
                // The station may have gone while its request ran.
                if (replyTo)
                    sendReply(replyTo, request, reply);
            },
            Qt::QueuedConnection);
    });
}

void RelayServer::sendReply(RelayChannel* channel, const RelayProtocol::Request& request,
                            const RelayProtocol::Reply& reply)
{
    static const char func[] = "RelayServer::sendReply";
    // Every refusal is logged here, whichever path produced it.
    if (!reply.delivered)
        HOST_LOG(LogError, "%s, request %s from station \"%s\" refused: %s", func,
                 request.name.toLocal8Bit().constData(), channel->peerStation().toLocal8Bit().constData(),
                 reply.message.toLocal8Bit().constData());

    QByteArray encoded = RelayProtocol::encode(reply);
    // An empty encoding means the plug-in's data cannot be written; a refusal under the same id
    // goes out instead, so the asking station still gets an answer.
    if (encoded.isEmpty()) {
        HOST_LOG(LogError, "%s, the answer of plug-in %s to request %s holds a value that cannot travel", func,
                 request.targetPluginId.toLocal8Bit().constData(), request.name.toLocal8Bit().constData());
        encoded = RelayProtocol::encode(refusal(
            request.id, QStringLiteral("the answer to request %1 holds a value that cannot travel").arg(request.name)));
    } else if (quint32(encoded.size()) + RelayProtocol::MacSize > RelayProtocol::MaxFrame) {
        HOST_LOG(LogError, "%s, the answer to request %s is %d bytes, more than a frame may carry", func,
                 request.name.toLocal8Bit().constData(), encoded.size());
        encoded = RelayProtocol::encode(
            refusal(request.id, QStringLiteral("the answer to request %1 is too large to travel").arg(request.name)));
    }
    channel->send(encoded);
}
