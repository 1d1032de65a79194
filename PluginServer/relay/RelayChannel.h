#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;

// One connection between two stations: the handshake that proves both hold the site's secret,
// then authenticated messages in both directions (see RelayProtocol.h).
class RelayChannel : public QObject
{
    Q_OBJECT
public:
    enum class Role { Client, Server };

    // Takes the socket over. A client channel insists that the peer calls itself expectedPeer.
    RelayChannel(Role role, QTcpSocket* socket, const QByteArray& secret, const QString& ownStation,
                 const QString& expectedPeer = QString(), QObject* parent = nullptr);
    ~RelayChannel() override;
    Q_DISABLE_COPY(RelayChannel)

    // Client: connects and starts the handshake once connected.
    void connectToStation(const QString& host, quint16 port);
    // Server: the socket is connected; waits for the client's hello.
    void startServing();

    bool isAuthenticated() const { return m_state == State::Ready; }
    QString peerStation() const { return m_peerStation; }
    QString peerAddress() const { return m_peerAddress; }

    // Sends one message; only after authenticated().
    void send(const QByteArray& message);
    // Drops the connection without emitting closed().
    void abort();

signals:
    void authenticated();
    void messageReceived(const QByteArray& message);
    // The peer left, broke the protocol or failed the handshake; emitted once, already logged.
    void closed(const QString& reason);

private:
    enum class State { Idle, Connecting, AwaitHello, AwaitChallenge, AwaitProof, AwaitAccept, Ready, Closed };

    void onConnected();
    void onReadyRead();
    void onDisconnected();
    bool handleHandshake(const QByteArray& content);
    void becomeReady();
    void sendFrame(const QByteArray& content);
    // Logs as an error unless routine.
    void fail(const QString& reason, bool routine = false);
    QString describePeer() const;

    Role m_role;
    QTcpSocket* m_socket;
    QByteArray m_secret;
    QString m_ownStation;
    QString m_expectedPeer;
    QString m_peerStation;
    QString m_peerAddress;
    State m_state = State::Idle;
    QByteArray m_buffer;
    QByteArray m_ownNonce;
    QByteArray m_peerNonce;
    QByteArray m_transcript;
    QByteArray m_sessionKey;
    quint64 m_sendSequence = 0;
    quint64 m_receiveSequence = 0;
    QTimer m_handshakeTimer;
};
