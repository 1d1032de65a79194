#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

// The wire form of the relay between stations.
//
// Every frame is a 32-bit big-endian length and that many bytes of QDataStream (Qt 5.15)
// content, starting with the message type. The handshake proves to both ends that the other
// holds the site's secret without sending it:
//   client -> server  Hello:     magic, version, client station, client nonce
//   server -> client  Challenge: server station, server nonce
//   client -> server  Proof:     HMAC-SHA256(secret, "client" + transcript)
//   server -> client  Accept:    HMAC-SHA256(secret, "server" + transcript)
// where the transcript binds both names and both nonces. After it, every frame carries an
// HMAC-SHA256 of its content under a session key derived from the transcript, with a
// per-direction sequence number, so frames cannot be forged, replayed or reordered.
namespace RelayProtocol {

constexpr quint16 Version = 1;
constexpr int NonceSize = 32;
constexpr int MacSize = 32;
// Before authentication only small frames are read, so an unknown peer cannot make us buffer.
constexpr quint32 MaxHandshakeFrame = 4096;
constexpr quint32 MaxFrame = 64 * 1024 * 1024;
constexpr int HandshakeTimeoutMs = 10000;
constexpr int MaxStationNameLength = 256;
// The only kind of relayed call: a blocking request answered through a responder.
constexpr int BlockingRequestFlag = 1;

enum class MessageType : quint8 { Hello = 1, Challenge = 2, Proof = 3, Accept = 4, Request = 5, Reply = 6 };

enum class FrameStatus { Incomplete, Complete, TooLarge };

QByteArray frame(const QByteArray& content);
// Takes the first whole frame's content off the front of buffer.
FrameStatus takeFrame(QByteArray& buffer, quint32 maxSize, QByteArray* content, quint32* announcedSize);

QByteArray nonce();
QByteArray transcript(const QString& clientStation, const QString& serverStation, const QByteArray& clientNonce,
                      const QByteArray& serverNonce);
QByteArray clientProof(const QByteArray& secret, const QByteArray& transcript);
QByteArray serverProof(const QByteArray& secret, const QByteArray& transcript);
QByteArray sessionKey(const QByteArray& secret, const QByteArray& transcript);
// Tag of one frame after the handshake; direction is 'C' from the client, 'S' from the server.
QByteArray frameMac(const QByteArray& sessionKey, char direction, quint64 sequence, const QByteArray& content);
// Whether QDataStream can write the value: writing one it cannot is a failed assertion in Qt.
bool canTravel(const QVariant& value);
// Compares without revealing where the first difference is.
bool sameBytes(const QByteArray& a, const QByteArray& b);

struct Hello
{
    quint16 version = Version;
    QString station;
    QByteArray nonce;
};

struct Challenge
{
    QString station;
    QByteArray nonce;
};

struct Request
{
    quint64 id = 0;
    QString targetPluginId;
    QString name;
    qint32 flag = 0;
    QVariant payload;
};

// delivered is false when the receiving station could not hand the request to the plug-in.
struct Reply
{
    quint64 id = 0;
    bool delivered = false;
    QString code;
    QString message;
    QVariant data;
};

MessageType typeOf(const QByteArray& content);

QByteArray encode(const Hello& hello);
QByteArray encode(const Challenge& challenge);
QByteArray encodeProof(MessageType type, const QByteArray& proof);
// Empty when a value cannot be written (a QVariant type without stream operators).
QByteArray encode(const Request& request);
QByteArray encode(const Reply& reply);

// False for content of another type, a short or malformed message, or trailing bytes.
bool decode(const QByteArray& content, Hello* hello);
bool decode(const QByteArray& content, Challenge* challenge);
bool decodeProof(const QByteArray& content, MessageType type, QByteArray* proof);
bool decode(const QByteArray& content, Request* request);
bool decode(const QByteArray& content, Reply* reply);

} // namespace RelayProtocol
