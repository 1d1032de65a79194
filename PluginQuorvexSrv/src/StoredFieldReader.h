#pragma once

#include <QtGlobal>

class QDataStream;
class QString;
class QStringList;
class QTime;

// Reads of stored fields that trust nothing in the data: a length or count is checked against the
// bytes left before anything is allocated, and a value that no writer produces (a bool byte other
// than 0 or 1, a time past the end of the day, an odd string length) marks the stream as corrupt.
// Each returns true when the stream is still Ok after the read; a read on a failed stream does nothing.
namespace StoredFieldReader {

// Bytes left on the stream's device, or -1 when the device cannot tell (a sequential one).
qint64 bytesLeft(const QDataStream& stream);

bool readInt8(QDataStream& stream, qint8& value);
bool readInt32(QDataStream& stream, qint32& value);
bool readUInt32(QDataStream& stream, quint32& value);
bool readBool(QDataStream& stream, bool& value);
bool readString(QDataStream& stream, QString& value);
bool readStringList(QDataStream& stream, QStringList& value);
bool readTime(QDataStream& stream, QTime& value);

} // namespace StoredFieldReader
