/*
 * Wraps QDataStream's reads of stored fields so that malformed data stops the stream instead of
 * causing a huge allocation or an impossible value. Each reader returns at once on a stream that
 * has already failed. Strings and times have their length or millisecond count peeked from the
 * device and checked before Qt's own operator>> consumes them. A failed check sets the stream's
 * status, so every later read in the record also returns false.
 */
#include "StoredFieldReader.h"

#include <QDataStream>
#include <QIODevice>
#include <QStringList>
#include <QTime>
#include <QtEndian>

namespace StoredFieldReader {

namespace {

constexpr quint32 kNullLength = 0xffffffffu;
constexpr quint32 kMillisecondsPerDay = 24 * 60 * 60 * 1000;

bool ok(const QDataStream& stream)
{
    return stream.status() == QDataStream::Ok;
}

// Setting the status, not just returning false, is what makes every later read on this stream fail
// as well.
bool fail(QDataStream& stream, QDataStream::Status status)
{
    stream.setStatus(status);
    return false;
}

// The next 32-bit number without consuming it, so that it can be checked before Qt's own read.
bool peekUInt32(QDataStream& stream, quint32& value)
{
    QIODevice* device = stream.device();
    char bytes[4];
    // peek leaves the device position unchanged, so the following operator>> still reads the
    // length itself.
    if (!device || device->peek(bytes, 4) != 4)
        return fail(stream, QDataStream::ReadPastEnd);
    value = stream.byteOrder() == QDataStream::BigEndian ? qFromBigEndian<quint32>(bytes)
                                                         : qFromLittleEndian<quint32>(bytes);
    return true;
}

} // namespace

qint64 bytesLeft(const QDataStream& stream)
{
    const QIODevice* device = stream.device();
    if (!device || device->isSequential())
        return -1;
    return device->bytesAvailable();
}

bool readInt8(QDataStream& stream, qint8& value)
{
    if (!ok(stream))
        return false;
    stream >> value;
    return ok(stream);
}

bool readInt32(QDataStream& stream, qint32& value)
{
    if (!ok(stream))
        return false;
    stream >> value;
    return ok(stream);
}

bool readUInt32(QDataStream& stream, quint32& value)
{
    if (!ok(stream))
        return false;
    stream >> value;
    return ok(stream);
}

bool readBool(QDataStream& stream, bool& value)
{
    qint8 byte = 0;
    if (!readInt8(stream, byte))
        return false;
    if (byte != 0 && byte != 1)
        return fail(stream, QDataStream::ReadCorruptData);
    value = byte != 0;
    return true;
}

bool readString(QDataStream& stream, QString& value)
{
    quint32 length = 0;
    if (!ok(stream) || !peekUInt32(stream, length))
        return false;
    if (length != kNullLength) {
        // QDataStream writes a string as UTF-16, two bytes per character, so an odd byte count
        // cannot come from a writer.
        if (length % 2 != 0)
            return fail(stream, QDataStream::ReadCorruptData);
        const qint64 left = bytesLeft(stream);
        // The peeked 4-byte length is still unread: with 10 bytes left, a length of 8 fails
        // because 8 > 6.
        if (left >= 0 && qint64(length) > left - 4)
            return fail(stream, QDataStream::ReadPastEnd);
    }
    stream >> value;
    return ok(stream);
}

bool readStringList(QDataStream& stream, QStringList& value)
{
    value.clear();
    quint32 count = 0;
    if (!readUInt32(stream, count))
        return false;
    // Every string takes at least its 4-byte length.
    const qint64 left = bytesLeft(stream);
    // With 12 bytes left, at most 3 strings can follow; a larger count fails before any string is
    // read.
    if (left >= 0 && qint64(count) > left / 4)
        return fail(stream, QDataStream::ReadPastEnd);
    for (quint32 i = 0; i < count; ++i) {
        QString item;
        if (!readString(stream, item)) {
            value.clear();
            return false;
        }
        value.append(item);
    }
    return true;
}

bool readTime(QDataStream& stream, QTime& value)
{
    quint32 milliseconds = 0;
    if (!ok(stream) || !peekUInt32(stream, milliseconds))
        return false;
    // 0xffffffff, Qt's encoding of a null QTime, passes; any other value must be below 86,400,000.
    if (milliseconds != kNullLength && milliseconds >= kMillisecondsPerDay)
        return fail(stream, QDataStream::ReadCorruptData);
    stream >> value;
    return ok(stream);
}

} // namespace StoredFieldReader
