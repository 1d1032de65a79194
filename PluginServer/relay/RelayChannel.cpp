/*
 * Runs one authenticated TCP link between two stations as a state machine held in m_state. A
 * client goes Connecting, sends a hello on connect, then waits in AwaitChallenge and AwaitAccept.
 * A server waits in AwaitHello, then AwaitProof. Both reach Ready once each side has shown a proof
 * built from the shared secret and a transcript of both names and nonces. onReadyRead splits the
 * socket stream into frames and hands them to handleHandshake until Ready; after that it checks
 * each message's tag and sequence number before emitting messageReceived, and failures in this
 * file go through fail, which aborts once and emits closed.
 */
#include "RelayChannel.h"

#include "HostLog.h"
#include "RelayProtocol.h"

#include <QHostAddress>
#include <QTcpSocket>

using namespace RelayProtocol;

RelayChannel::RelayChannel(Role role, QTcpSocket* socket, const QByteArray& secret, const QString& ownStation,
                           const QString& expectedPeer, QObject* parent)
    : QObject(parent)
    , m_role(role)
    , m_socket(socket)
    , m_secret(secret)
    , m_ownStation(ownStation)
    , m_expectedPeer(expectedPeer)
{
    // Parenting the socket makes the channel own it, so it is destroyed with the channel.
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::connected, this, &RelayChannel::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &RelayChannel::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &RelayChannel::onDisconnected);
    // A remote close is routed to onDisconnected so it is judged by state; other errors before the
    // connection exists are reported as unreachable.
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            onDisconnected();
        else if (m_state == State::Connecting)
            fail(QStringLiteral("cannot be reached: ") + m_socket->errorString());
        else
            fail(m_socket->errorString());
    });
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setInterval(HandshakeTimeoutMs);
    // Bounds the whole handshake; becomeReady and abort stop it, so it cannot fire once Ready or
    // closed.
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("did not complete the handshake within %1 s").arg(HandshakeTimeoutMs / 1000));
    });
}

RelayChannel::~RelayChannel()
{
    // abort emits nothing and returns early if already closed, so destroying a channel never emits
    // closed.
    abort();
}

void RelayChannel::connectToStation(const QString& host, quint16 port)
{
    // The client knows the peer's name in advance, so peerStation and describePeer have it before
    // any reply.
    m_peerStation = m_expectedPeer;
    m_peerAddress = host + QLatin1Char(':') + QString::number(port);
    m_state = State::Connecting;
    m_handshakeTimer.start();
    m_socket->connectToHost(host, port);
}

void RelayChannel::startServing()
{
    m_peerAddress = m_socket->peerAddress().toString() + QLatin1Char(':') + QString::number(m_socket->peerPort());
    m_state = State::AwaitHello;
    m_handshakeTimer.start();
    // Bytes the socket buffered before this point would otherwise wait for the next readyRead.
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
}

void RelayChannel::send(const QByteArray& message)
{
    // Messages given before Ready or after closing are dropped without notice.
    if (m_state != State::Ready)
        return;
    // The tag binds the sender's role letter and a per-direction counter starting at 0, so a frame
    // replayed, reordered or echoed back to its sender fails the receiver's check.
    const char direction = m_role == Role::Client ? 'C' : 'S';
    sendFrame(message + frameMac(m_sessionKey, direction, m_sendSequence++, message));
}

void RelayChannel::abort()
{
    // Setting Closed first and cutting the socket's signals keeps the signals that the socket's
    // abort may raise from re-entering fail or onDisconnected.
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    m_handshakeTimer.stop();
    m_socket->disconnect(this);
    m_socket->abort();
}

void RelayChannel::onConnected()
{
    // Only a client still waiting for its connection starts the handshake; a late or repeated
    // connected signal is ignored.
    if (m_role != Role::Client || m_state != State::Connecting)
        return;
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    m_ownNonce = nonce();
    sendFrame(encode(Hello { Version, m_ownStation, m_ownNonce }));
    m_state = State::AwaitChallenge;
}

void RelayChannel::onReadyRead()
{
    m_buffer += m_socket->readAll();
    while (m_state != State::Closed) {
        // The limit is chosen per frame, so the frames after the final handshake step already get
        // MaxFrame instead of the smaller handshake limit.
        const quint32 limit = m_state == State::Ready ? MaxFrame : MaxHandshakeFrame;
        QByteArray content;
        quint32 announced = 0;
        const FrameStatus status = takeFrame(m_buffer, limit, &content, &announced);
        // A partial frame stays in m_buffer until more bytes arrive.
        if (status == FrameStatus::Incomplete)
            return;
        if (status == FrameStatus::TooLarge) {
            fail(QStringLiteral("sent a frame of %1 bytes, more than the limit of %2").arg(announced).arg(limit));
            return;
        }
        // After a handshake step the loop continues, so frames already buffered behind it are
        // handled under the new state.
        if (m_state != State::Ready) {
            if (!handleHandshake(content))
                return;
            continue;
        }
        if (content.size() < MacSize) {
            fail(QStringLiteral("sent a message too short to carry its authentication tag"));
            return;
        }
        const QByteArray message = content.left(content.size() - MacSize);
        // The receiver expects the peer's role letter and its own receive counter, mirroring send.
        const char direction = m_role == Role::Client ? 'S' : 'C';
        if (!sameBytes(content.right(MacSize), frameMac(m_sessionKey, direction, m_receiveSequence, message))) {
            fail(QStringLiteral("sent a message that failed its authentication check"));
            return;
        }
        // The counter advances only after a good tag, so each sequence number is accepted at most
        // once.
        ++m_receiveSequence;
        emit messageReceived(message);
    }
}

bool RelayChannel::handleHandshake(const QByteArray& content)
{
    switch (m_state) {
    case State::AwaitHello: {
        Hello hello;
        if (!decode(content, &hello)) {
            fail(QStringLiteral("did not start with a valid hello"));
            return false;
        }
        // Recorded before the version check so the failure message can name the station the peer
        // claims to be.
        m_peerStation = hello.station;
        if (hello.version != Version) {
            fail(QStringLiteral("speaks relay protocol version %1, this station %2").arg(hello.version).arg(Version));
            return false;
        }
        m_peerNonce = hello.nonce;
        m_ownNonce = nonce();
        // Both sides order the transcript as client station, server station, client nonce, server
        // nonce, so they derive identical bytes.
        m_transcript = transcript(m_peerStation, m_ownStation, m_peerNonce, m_ownNonce);
        sendFrame(encode(Challenge { m_ownStation, m_ownNonce }));
        m_state = State::AwaitProof;
        return true;
    }
    case State::AwaitChallenge: {
        Challenge challenge;
        if (!decode(content, &challenge)) {
            fail(QStringLiteral("did not answer with a valid challenge"));
            return false;
        }
        // An empty expected name accepts any station.
        if (!m_expectedPeer.isEmpty() && challenge.station != m_expectedPeer) {
            fail(QStringLiteral("calls itself \"%1\"; check the stations of the site file").arg(challenge.station));
            return false;
        }
        m_peerStation = challenge.station;
        m_peerNonce = challenge.nonce;
        m_transcript = transcript(m_ownStation, m_peerStation, m_ownNonce, m_peerNonce);
        sendFrame(encodeProof(MessageType::Proof, clientProof(m_secret, m_transcript)));
        m_state = State::AwaitAccept;
        return true;
    }
    case State::AwaitProof: {
        QByteArray proof;
        if (!decodeProof(content, MessageType::Proof, &proof)) {
            fail(QStringLiteral("did not send a valid proof"));
            return false;
        }
        // The server recomputes the client's proof from its own secret and transcript and
        // compares.
        if (!sameBytes(proof, clientProof(m_secret, m_transcript))) {
            fail(QStringLiteral("failed authentication: it does not hold this site's station secret"));
            return false;
        }
        // The server sends its own proof, which the client checks in AwaitAccept.
        sendFrame(encodeProof(MessageType::Accept, serverProof(m_secret, m_transcript)));
        becomeReady();
        return true;
    }
    case State::AwaitAccept: {
        QByteArray proof;
        if (!decodeProof(content, MessageType::Accept, &proof)) {
            fail(QStringLiteral("did not send a valid acceptance"));
            return false;
        }
        if (!sameBytes(proof, serverProof(m_secret, m_transcript))) {
            fail(QStringLiteral("failed authentication: it does not hold this site's station secret"));
            return false;
        }
        becomeReady();
        return true;
    }
    // Idle and Connecting have no handshake step, so any frame arriving then breaks the protocol.
    default:
        fail(QStringLiteral("sent a message before the connection was set up"));
        return false;
    }
}

void RelayChannel::becomeReady()
{
    // Only the session key is needed for messages, so the transcript and nonces are dropped once
    // it is derived.
    m_sessionKey = sessionKey(m_secret, m_transcript);
    m_transcript.clear();
    m_ownNonce.clear();
    m_peerNonce.clear();
    m_handshakeTimer.stop();
    m_state = State::Ready;
    HOST_LOG(LogInfo, "%s, %s authenticated", "RelayChannel::becomeReady", describePeer().toLocal8Bit().constData());
    emit authenticated();
}

void RelayChannel::sendFrame(const QByteArray& content)
{
    m_socket->write(frame(content));
}

void RelayChannel::onDisconnected()
{
    switch (m_state) {
    case State::Closed:
        return;
    case State::Ready:
        // Leaving after serving is routine.
        fail(QStringLiteral("closed the connection"), true);
        return;
    case State::AwaitAccept:
        // The server drops a client whose proof it does not accept.
        fail(QStringLiteral("refused authentication: the stations' secrets differ"));
        return;
    default:
        fail(QStringLiteral("closed the connection during the handshake"));
        return;
    }
}

void RelayChannel::fail(const QString& reason, bool routine)
{
    // Only the first failure is reported; abort sets Closed, so later calls return here.
    if (m_state == State::Closed)
        return;
    abort();
    const QString message = describePeer() + QLatin1Char(' ') + reason;
    HOST_LOG(routine ? LogInfo : LogError, "%s, %s; disconnected", "RelayChannel::fail",
             message.toLocal8Bit().constData());
    emit closed(message);
}

QString RelayChannel::describePeer() const
{
    // A client names the peer by the station it dialled; a server has only the name sent in the
    // hello, if one arrived.
    if (m_role == Role::Client)
        return QStringLiteral("station \"%1\" at %2").arg(m_expectedPeer, m_peerAddress);
    if (m_peerStation.isEmpty())
        return QStringLiteral("peer %1").arg(m_peerAddress);
    return QStringLiteral("peer %1 (calls itself \"%2\")").arg(m_peerAddress, m_peerStation);
}
