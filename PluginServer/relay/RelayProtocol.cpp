/*
 * Builds and parses the relay's wire messages and the cryptography around them. Each message is
 * written by a RelayStream fixed to the Qt 5.15 format and starts with a one-byte MessageType.
 * frame() puts a big-endian length in front of it, and takeFrame() strips that length again on the
 * receiving side. The handshake helpers serialise both station names and both nonces into a
 * transcript and key three HMAC-SHA256 values off it with distinct labels. Decoders reject content
 * whose type byte, field checks or trailing bytes do not fit, and the request and reply encoders
 * return an empty array instead of writing a value canTravel() rejects.
 */
#include "RelayProtocol.h"

#include <QDataStream>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

namespace {

// Written into every Hello and every transcript; decode(Hello) turns away a Hello whose magic
// differs.
const char magic[] = "PSRELAY";

// Every stream of the relay: fixed version and byte order, whatever either end's defaults.
class RelayStream : public QDataStream
{
public:
    explicit RelayStream(QByteArray* target)
        : QDataStream(target, QIODevice::WriteOnly)
    {
        // Both constructors set the same version, so a QVariant, QDate or QTime written by one
        // station is read back with the same encoding by the other.
        setVersion(QDataStream::Qt_5_15);
    }
    explicit RelayStream(const QByteArray& source)
        : QDataStream(source)
    {
        setVersion(QDataStream::Qt_5_15);
    }
};

QByteArray hmac(const QByteArray& key, const QByteArray& message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

// A read that consumed exactly the content and met no error.
bool readWhole(const RelayStream& stream)
{
    // atEnd() false after a successful read means trailing bytes, so content with anything
    // appended is rejected.
    return stream.status() == QDataStream::Ok && stream.atEnd();
}

bool startsAs(RelayStream& stream, RelayProtocol::MessageType type)
{
    quint8 value = 0;
    stream >> value;
    // Reading from empty content leaves status ReadPastEnd, so empty content never passes as any
    // type.
    return stream.status() == QDataStream::Ok && value == quint8(type);
}

bool validStation(const QString& name)
{
    // size() counts UTF-16 code units, so a name of 1 to 256 units passes.
    return !name.isEmpty() && name.size() <= RelayProtocol::MaxStationNameLength;
}

} // namespace

namespace RelayProtocol {

QByteArray frame(const QByteArray& content)
{
    // A 4-byte length in front of the content: 5 bytes of content become 00 00 00 05 followed by
    // those 5 bytes, 9 bytes in all.
    QByteArray result(4, Qt::Uninitialized);
    qToBigEndian(quint32(content.size()), result.data());
    return result + content;
}

FrameStatus takeFrame(QByteArray& buffer, quint32 maxSize, QByteArray* content, quint32* announcedSize)
{
    if (buffer.size() < 4)
        return FrameStatus::Incomplete;
    // The length is judged as soon as its 4 bytes are in, so an oversized announcement is reported
    // without waiting for the body; announcedSize is filled even then, for the caller's log.
    const quint32 size = qFromBigEndian<quint32>(buffer.constData());
    if (announcedSize)
        *announcedSize = size;
    if (size > maxSize)
        return FrameStatus::TooLarge;
    // Cannot wrap, since the buffer holds at least 4 bytes here.
    if (quint32(buffer.size()) - 4 < size)
        return FrameStatus::Incomplete;
    *content = buffer.mid(4, int(size));
    // Only this frame is removed; bytes of the next frame stay in the buffer for the caller's next
    // call.
    buffer.remove(0, int(size) + 4);
    return FrameStatus::Complete;
}

QByteArray nonce()
{
    QByteArray bytes(NonceSize, Qt::Uninitialized);
    // Fills the bytes as 32-bit words from the system generator, which needs NonceSize to be a
    // multiple of 4 (32 gives eight words).
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + NonceSize));
    return bytes;
}

QByteArray transcript(const QString& clientStation, const QString& serverStation, const QByteArray& clientNonce,
                      const QByteArray& serverNonce)
{
    QByteArray bytes;
    RelayStream stream(&bytes);
    // The client's name and nonce always come first, so both ends must pass them in that order to
    // arrive at the same bytes.
    stream << QByteArray(magic) << Version << clientStation << serverStation << clientNonce << serverNonce;
    return bytes;
}

QByteArray clientProof(const QByteArray& secret, const QByteArray& transcript)
{
    // Each derivation prefixes its own label, so a client proof can never be accepted as a server
    // proof or used as the session key.
    return hmac(secret, "client proof" + transcript);
}

QByteArray serverProof(const QByteArray& secret, const QByteArray& transcript)
{
    return hmac(secret, "server proof" + transcript);
}

QByteArray sessionKey(const QByteArray& secret, const QByteArray& transcript)
{
    return hmac(secret, "session key" + transcript);
}

QByteArray frameMac(const QByteArray& sessionKey, char direction, quint64 sequence, const QByteArray& content)
{
    // Header of 9 bytes: the direction byte, then the sequence as 8 big-endian bytes; the same
    // content sent in the other direction or under another sequence number gets a different tag.
    QByteArray header(9, Qt::Uninitialized);
    header[0] = direction;
    qToBigEndian(sequence, header.data() + 1);
    return hmac(sessionKey, header + content);
}

bool canTravel(const QVariant& value)
{
    switch (value.userType()) {
    // An invalid QVariant is written as a null value.
    case QMetaType::UnknownType:
        return true;
    // Containers are walked element by element, because writing the container would reach an
    // element without stream operators; maps and hashes are checked by value only.
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList()) {
            if (!canTravel(item))
                return false;
        }
        return true;
    case QMetaType::QVariantMap:
        for (const QVariant& item : value.toMap()) {
            if (!canTravel(item))
                return false;
        }
        return true;
    case QMetaType::QVariantHash:
        for (const QVariant& item : value.toHash()) {
            if (!canTravel(item))
                return false;
        }
        return true;
    default: {
        // A trial write into a scratch buffer: QMetaType::save returns false for a type without
        // stream operators, at the cost of serialising the value once more.
        QByteArray scratch;
        RelayStream stream(&scratch);
        return QMetaType::save(stream, value.userType(), value.constData());
    }
    }
}

bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Every byte pair is XORed into one accumulator, so the loop runs the full length whatever the
    // position of a mismatch; only a length difference returns early.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

MessageType typeOf(const QByteArray& content)
{
    // Empty content yields 0, which no MessageType uses.
    return content.isEmpty() ? MessageType(0) : MessageType(quint8(content[0]));
}

QByteArray encode(const Hello& hello)
{
    QByteArray bytes;
    RelayStream stream(&bytes);
    stream << quint8(MessageType::Hello) << QByteArray(magic) << hello.version << hello.station << hello.nonce;
    return bytes;
}

QByteArray encode(const Challenge& challenge)
{
    QByteArray bytes;
    RelayStream stream(&bytes);
    stream << quint8(MessageType::Challenge) << challenge.station << challenge.nonce;
    return bytes;
}

QByteArray encodeProof(MessageType type, const QByteArray& proof)
{
    QByteArray bytes;
    RelayStream stream(&bytes);
    stream << quint8(type) << proof;
    return bytes;
}

QByteArray encode(const Request& request)
{
    // Checked before writing, since writing such a value is what the header warns would assert.
    if (!canTravel(request.payload))
        return QByteArray();
    QByteArray bytes;
    RelayStream stream(&bytes);
    stream << quint8(MessageType::Request) << request.id << request.targetPluginId << request.name << request.flag
           << request.payload;
    return stream.status() == QDataStream::Ok ? bytes : QByteArray();
}

QByteArray encode(const Reply& reply)
{
    if (!canTravel(reply.data))
        return QByteArray();
    QByteArray bytes;
    RelayStream stream(&bytes);
    stream << quint8(MessageType::Reply) << reply.id << reply.delivered << reply.code << reply.message << reply.data;
    return stream.status() == QDataStream::Ok ? bytes : QByteArray();
}

bool decode(const QByteArray& content, Hello* hello)
{
    RelayStream stream(content);
    if (!startsAs(stream, MessageType::Hello))
        return false;
    QByteArray readMagic;
    stream >> readMagic >> hello->version >> hello->station >> hello->nonce;
    // A Hello is accepted only when the whole content was read, the magic matches, the name has 1
    // to 256 units and the nonce is exactly NonceSize bytes.
    return readWhole(stream) && readMagic == magic && validStation(hello->station)
        && hello->nonce.size() == NonceSize;
}

bool decode(const QByteArray& content, Challenge* challenge)
{
    RelayStream stream(content);
    if (!startsAs(stream, MessageType::Challenge))
        return false;
    stream >> challenge->station >> challenge->nonce;
    return readWhole(stream) && validStation(challenge->station) && challenge->nonce.size() == NonceSize;
}

bool decodeProof(const QByteArray& content, MessageType type, QByteArray* proof)
{
    RelayStream stream(content);
    if (!startsAs(stream, type))
        return false;
    stream >> *proof;
    // A proof of any length other than MacSize is malformed.
    return readWhole(stream) && proof->size() == MacSize;
}

bool decode(const QByteArray& content, Request* request)
{
    RelayStream stream(content);
    if (!startsAs(stream, MessageType::Request))
        return false;
    stream >> request->id >> request->targetPluginId >> request->name >> request->flag >> request->payload;
    // Only completeness is checked here; id and flag are taken as they arrive.
    return readWhole(stream);
}

bool decode(const QByteArray& content, Reply* reply)
{
    RelayStream stream(content);
    if (!startsAs(stream, MessageType::Reply))
        return false;
    stream >> reply->id >> reply->delivered >> reply->code >> reply->message >> reply->data;
    return readWhole(stream);
}

} // namespace RelayProtocol
