// Feeds arbitrary bytes to the backup archive's reader, as restore would: it never reads past what
// it was given, every entry it reports has a path that stays inside the restored folder, a file's
// pieces add up to its size, and it takes only an archive whose checksum holds.

#include "DataArchive.h"
#include "FuzzCheck.h"

#include <QBuffer>
#include <QCryptographicHash>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    qint64 read = 0;
    qint64 left = 0;
    qint64 entries = 0;
    DataArchive::Visitor visitor;
    visitor.onBytes = [&](qint64 count) { read += count; };
    visitor.onEntry = [&](const DataArchive::Entry& entry, QString*) {
        require(left == 0 && DataArchive::isSafePath(entry.path) && entry.size >= 0);
        require(entry.kind == DataArchive::Kind::File || entry.size == 0);
        left = entry.size;
        ++entries;
        return true;
    };
    visitor.onContent = [&](const DataArchive::Entry&, const QByteArray& piece, QString*) {
        require(!piece.isEmpty() && piece.size() <= left);
        left -= piece.size();
        return true;
    };
    qint64 counted = -1;
    QString error;
    const bool whole = DataArchive::read(buffer, QStringLiteral("input"), visitor, &counted, &error);
    require(read <= qint64(size));
    if (whole) {
        // Taken whole: every byte was read, the last 32 the SHA-256 of the rest.
        require(left == 0 && counted == entries && buffer.atEnd() && size >= 32);
        require(QCryptographicHash::hash(bytes.left(int(size) - 32), QCryptographicHash::Sha256) == bytes.right(32));
    } else {
        require(!error.isEmpty());
    }
    return 0;
}
