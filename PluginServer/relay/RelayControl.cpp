/*
 * Relays blocking plugin requests to other stations of the site and hands each answer back through
 * a callback. An accepted request is encoded, stored in m_pending under a fresh id with its own
 * timeout timer, and sent over a lazily created client RelayChannel for its station, either at
 * once or when that channel authenticates. A pending entry ends in finish, on a matching reply, a
 * timeout or its channel closing. finish queues the callback rather than calling it directly, and
 * shutdown drops all channels and entries and suppresses callbacks still queued.
 */
#include "RelayControl.h"

#include "HostLog.h"
#include "RelayChannel.h"
#include "RelayProtocol.h"

#include <QTcpSocket>
#include <QTimer>

RelayControl::RelayControl(const QString& ownStation, const QList<SiteStation>& stations, const QByteArray& secret,
                           int timeoutMs, QObject* parent)
    : QObject(parent)
    , m_ownStation(ownStation)
    , m_stations(stations)
    , m_secret(secret)
    , m_timeoutMs(timeoutMs)
{
}

RelayControl::~RelayControl()
{
    shutdown();
}

bool RelayControl::RelayPluginRequest(const QString& targetPluginId, const QString& requestName,
                                      const QVariant& payload, int flag, const QString& relayPath,
                                      RelayReplyCallback callback)
{
    static const char func[] = "RelayControl::RelayPluginRequest";
    const QByteArray name = requestName.toLocal8Bit();
    QString refusal;
    QByteArray message;
    // Refusals return false and never call the callback; failures found later return true and
    // arrive through the callback.
    if (m_shutDown)
        refusal = QStringLiteral("the host is shutting down");
    else if (!callback)
        refusal = QStringLiteral("no reply callback");
    else if (flag != RelayProtocol::BlockingRequestFlag)
        refusal = QStringLiteral("only blocking requests (flag %1) are relayed, not flag %2")
                      .arg(RelayProtocol::BlockingRequestFlag)
                      .arg(flag);
    else if ((message = RelayProtocol::encode(RelayProtocol::Request { m_nextId, targetPluginId, requestName, flag,
                                                                       payload }))
                 .isEmpty())
        refusal = QStringLiteral("its payload holds a value that cannot travel");
    else if (quint32(message.size()) + RelayProtocol::MacSize > RelayProtocol::MaxFrame)
        refusal = QStringLiteral("its payload of %1 bytes is too large to travel").arg(message.size());
    if (!refusal.isEmpty()) {
        HOST_LOG(LogError, "%s, request %s refused: %s", func, name.constData(), refusal.toLocal8Bit().constData());
        return false;
    }

    const SiteStation* station = nullptr;
    // If several stations share a name, the last one wins.
    for (const SiteStation& candidate : m_stations) {
        if (candidate.name == relayPath)
            station = &candidate;
    }
    // Without a secret no handshake can succeed, so the request fails through the callback instead
    // of connecting.
    if (m_secret.isEmpty()) {
        failLater(callback, QStringLiteral("the relay is off: station \"%1\" has no station secret").arg(m_ownStation));
        return true;
    }
    if (!station) {
        failLater(callback, QStringLiteral("station \"%1\" is not one of the site's stations").arg(relayPath));
        return true;
    }

    const quint64 id = m_nextId++;
    Pending pending;
    pending.station = station->name;
    pending.callback = std::move(callback);
    pending.message = message;
    pending.timer = new QTimer(this);
    pending.timer->setSingleShot(true);
    const QString stationName = station->name;
    // The lambda captures only the id, so a timeout after finish finds no entry and does nothing;
    // a timeout of 2500 ms reads as 2.5 s.
    connect(pending.timer, &QTimer::timeout, this, [this, id, stationName] {
        finish(id, false, QVariant(), QStringLiteral("-1"),
               QStringLiteral("station \"%1\" did not answer within %2 s")
                   .arg(stationName, QString::number(m_timeoutMs / 1000.0)));
    });
    pending.timer->start(m_timeoutMs);
    m_pending.insert(id, pending);

    // Connecting may fail at once; the pending entry is in place so that failure finds it.
    RelayChannel* channel = channelTo(*station);
    // An already authenticated channel will not emit authenticated again, so waiting entries are
    // sent here; a new channel sends them from its authenticated signal.
    if (channel && channel->isAuthenticated())
        sendWaiting(stationName);
    return true;
}

void RelayControl::shutdown()
{
    if (!m_pending.isEmpty())
        HOST_LOG(LogInfo, "%s, %d relayed requests dropped unanswered", "RelayControl::shutdown", m_pending.size());
    m_shutDown = true;
    // Deleting a channel aborts it without emitting closed, so pending callbacks are never called;
    // the log line above is their only trace.
    for (RelayChannel* channel : qAsConst(m_channels))
        delete channel;
    m_channels.clear();
    for (const Pending& pending : qAsConst(m_pending))
        delete pending.timer;
    m_pending.clear();
}

RelayChannel* RelayControl::channelTo(const SiteStation& station)
{
    if (RelayChannel* existing = m_channels.value(station.name))
        return existing;
    auto channel = new RelayChannel(RelayChannel::Role::Client, new QTcpSocket, m_secret, m_ownStation, station.name,
                                    this);
    const QString name = station.name;
    connect(channel, &RelayChannel::authenticated, this, [this, name] { sendWaiting(name); });
    connect(channel, &RelayChannel::messageReceived, this,
            [this, name](const QByteArray& message) { onReply(name, message); });
    connect(channel, &RelayChannel::closed, this,
            [this, channel, name](const QString& reason) { onChannelClosed(channel, name, reason); });
    m_channels.insert(name, channel);
    channel->connectToStation(station.host, station.relayPort);
    // Looked up again because a connection that fails at once emits closed synchronously, and
    // onChannelClosed removes the channel; the caller then gets null.
    return m_channels.value(name);
}

void RelayControl::sendWaiting(const QString& station)
{
    RelayChannel* channel = m_channels.value(station);
    if (!channel || !channel->isAuthenticated())
        return;
    // The sent flag keeps an entry from going out twice; entries sent on a channel that later
    // closes are finished by onChannelClosed, not resent.
    for (Pending& pending : m_pending) {
        if (pending.station == station && !pending.sent) {
            channel->send(pending.message);
            pending.sent = true;
        }
    }
}

void RelayControl::onReply(const QString& station, const QByteArray& message)
{
    static const char func[] = "RelayControl::onReply";
    RelayProtocol::Reply reply;
    // abort emits nothing, so the closing is handled here directly to fail this station's pending
    // requests with the reason.
    if (!RelayProtocol::decode(message, &reply)) {
        const QString reason = QStringLiteral("station \"%1\" sent a malformed answer").arg(station);
        HOST_LOG(LogError, "%s, %s; disconnected", func, reason.toLocal8Bit().constData());
        if (RelayChannel* channel = m_channels.value(station)) {
            channel->abort();
            onChannelClosed(channel, station, reason);
        }
        return;
    }
    const auto it = m_pending.constFind(reply.id);
    // Requiring the same station stops one station from answering a request that was sent to
    // another.
    if (it == m_pending.constEnd() || it->station != station) {
        HOST_LOG(LogInfo, "%s, answer %llu from station \"%s\" ignored: no such request is waiting", func,
                 static_cast<unsigned long long>(reply.id), station.toLocal8Bit().constData());
        return;
    }
    if (reply.delivered)
        finish(reply.id, true, reply.data, reply.code, reply.message);
    else
        finish(reply.id, false, QVariant(), QStringLiteral("-1"), reply.message);
}

void RelayControl::onChannelClosed(RelayChannel* channel, const QString& station, const QString& reason)
{
    // The map entry is removed only while it still points at this channel, leaving any other
    // channel for the station in place.
    if (m_channels.value(station) == channel)
        m_channels.remove(station);
    // Deferred because this runs inside the channel's own signal.
    channel->deleteLater();
    // Keys are copied first because finish erases from m_pending during the loop.
    const QList<quint64> ids = m_pending.keys();
    for (quint64 id : ids) {
        if (m_pending.value(id).station == station)
            finish(id, false, QVariant(), QStringLiteral("-1"), reason);
    }
}

void RelayControl::finish(quint64 id, bool success, const QVariant& data, const QString& code,
                          const QString& message)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // The entry is copied before erasing, since erasing invalidates the iterator.
    const Pending pending = it.value();
    m_pending.erase(it);
    // This may run inside the timer's own timeout signal.
    pending.timer->stop();
    pending.timer->deleteLater();
    if (!success)
        HOST_LOG(LogError, "%s, relayed request %llu failed: %s", "RelayControl::finish",
                 static_cast<unsigned long long>(id), message.toLocal8Bit().constData());
    const RelayReplyCallback callback = pending.callback;
    // Queued so the callback never runs inside finish or the signal handler that called it, and
    // skipped if shutdown ran in between.
    QMetaObject::invokeMethod(
        this,
        [this, callback, success, data, code, message] {
            if (!m_shutDown)
                callback(success, data, code, message, true);
        },
        Qt::QueuedConnection);
}

// For failures found before any pending entry exists; like finish, it queues the callback and
// respects shutdown.
void RelayControl::failLater(RelayReplyCallback callback, const QString& message)
{
    HOST_LOG(LogError, "%s, %s", "RelayControl::RelayPluginRequest", message.toLocal8Bit().constData());
    QMetaObject::invokeMethod(
        this,
        [this, callback, message] {
            if (!m_shutDown)
                callback(false, QVariant(), QStringLiteral("-1"), message, true);
        },
        Qt::QueuedConnection);
}
