#pragma once

#include "IRelayControl.h"
#include "SiteConfig.h"

#include <QHash>
#include <QMap>
#include <QObject>

class QTimer;
class RelayChannel;

// The sending end of the relay: delivers plug-in requests to other stations of the site, one
// authenticated connection per station, opened on first use and kept while it lasts.
class RelayControl : public QObject, public IRelayControl
{
    Q_OBJECT
public:
    // An empty secret turns the relay off: every request is answered with a failure.
    RelayControl(const QString& ownStation, const QList<SiteStation>& stations, const QByteArray& secret,
                 int timeoutMs, QObject* parent = nullptr);
    ~RelayControl() override;
    Q_DISABLE_COPY(RelayControl)

    // True when the callback will be called: exactly once, later, from the event loop, with the
    // station's answer or with (false, QVariant(), "-1", reason, true) when the station is
    // unknown, unreachable, fails authentication or does not answer within the time limit.
    // False, and the callback is never called, only when the request cannot be taken at all: no
    // callback, a flag other than 1 (blocking request), a payload that cannot travel, or after
    // shutdown().
    bool RelayPluginRequest(const QString& targetPluginId, const QString& requestName, const QVariant& payload,
                            int flag, const QString& relayPath, RelayReplyCallback callback) override;

    // Drops every connection and outstanding request without calling their callbacks: the
    // plug-ins that gave them are about to go.
    void shutdown();

private:
    struct Pending
    {
        QString station;
        RelayReplyCallback callback;
        QByteArray message;
        bool sent = false;
        QTimer* timer = nullptr;
    };

    RelayChannel* channelTo(const SiteStation& station);
    void sendWaiting(const QString& station);
    void onReply(const QString& station, const QByteArray& message);
    void onChannelClosed(RelayChannel* channel, const QString& station, const QString& reason);
    void finish(quint64 id, bool success, const QVariant& data, const QString& code, const QString& message);
    void failLater(RelayReplyCallback callback, const QString& message);

    QString m_ownStation;
    QList<SiteStation> m_stations;
    QByteArray m_secret;
    int m_timeoutMs;
    bool m_shutDown = false;
    quint64 m_nextId = 1;
    QMap<quint64, Pending> m_pending; // by id, so a station gets its requests in order
    QHash<QString, RelayChannel*> m_channels;
};
