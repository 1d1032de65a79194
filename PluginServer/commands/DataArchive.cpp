/*
 * Writes and reads one archive format. It starts with 8 magic bytes, followed by entries made of a
 * kind byte, a big-endian 16-bit path length, the UTF-8 path and 32-bit permissions, with a 64-bit
 * size and the content added for each file. An End byte, a 64-bit entry count and a SHA-256 digest
 * of every byte before it close the archive. Writer hashes each byte it writes. read streams
 * through a CheckedReader that hashes each byte and hands entries and content to the visitor as
 * they come, so the count, digest and trailing bytes are checked only after the visitor has seen
 * everything.
 */
#include "DataArchive.h"

#include <QtEndian>

#include <openssl/evp.h>

namespace DataArchive {

namespace {

constexpr qint64 PieceBytes = 1024 * 1024;
// The size of a SHA-256 digest, which closes every archive.
constexpr int DigestBytes = 32;
constexpr int MagicBytes = 8;

template <typename T>
QByteArray bigEndian(T value)
{
    // Exactly sizeof(T) bytes, most significant first: a quint16 of 300 becomes 0x01 0x2C.
    QByteArray bytes(int(sizeof(T)), Qt::Uninitialized);
    qToBigEndian<T>(value, bytes.data());
    return bytes;
}

} // namespace

struct Sha256::Context
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    // The hash is set up once here; each addData then extends it.
    EVP_DigestInit_ex(m_context->context, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::addData(const char* data, qint64 size)
{
    EVP_DigestUpdate(m_context->context, data, size_t(size));
}

// The digest so far; the hash goes on from where it was.
QByteArray Sha256::result() const
{
    // The context is copied and only the copy is finalised, so the running hash can take more data
    // afterwards; the digest is cut to the reported length, 32 for SHA-256.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_MD_CTX_copy_ex(copy, m_context->context);
    EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(digest.data()), &length);
    EVP_MD_CTX_free(copy);
    digest.resize(int(length));
    return digest;
}

// The path must be relative and non-empty, at most MaxPathBytes in UTF-8, with no backslash or
// NUL, and with no empty, "." or ".." part. So "a/b" passes, while "/a" (its first part is empty),
// "a//b" and "a/../b" fail.
bool isSafePath(const QString& path)
{
    if (path.isEmpty() || path.toUtf8().size() > MaxPathBytes || path.contains(QLatin1Char('\\'))
        || path.contains(QChar(0)))
        return false;
    for (const QString& part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

Writer::Writer(QFile& file)
    : m_file(file)
{
}

bool Writer::write(const QByteArray& bytes, QString* error)
{
    // A short write fails, and only fully written bytes enter the hash, so the digest covers
    // exactly what is in the file.
    if (m_file.write(bytes) != bytes.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString());
        return false;
    }
    m_hash.addData(bytes);
    return true;
}

bool Writer::writeHeader(Kind kind, const QString& path, QFile::Permissions permissions, QString* error)
{
    if (!isSafePath(path)) {
        *error = QStringLiteral("cannot keep the path %1 in an archive").arg(path);
        return false;
    }
    // The magic goes in before the first header, and only when nothing has been written yet.
    if (m_entries == 0 && m_file.pos() == 0 && !write(QByteArray(Magic, MagicBytes), error))
        return false;
    const QByteArray utf8 = path.toUtf8();
    ++m_entries;
    // For example, a folder "db" becomes the kind byte, 00 02, the bytes of "db", then four
    // permission bytes.
    return write(QByteArray(1, char(kind)) + bigEndian<quint16>(quint16(utf8.size())) + utf8
                     + bigEndian<quint32>(quint32(permissions)),
                 error);
}

bool Writer::addFolder(const QString& path, QFile::Permissions permissions, QString* error)
{
    return writeHeader(Kind::Folder, path, permissions, error);
}

bool Writer::addFile(const QString& path, QFile& source, QString* error, const std::function<void(qint64)>& onBytes)
{
    const QString sourcePath = source.fileName();
    // The size is fixed in the header first; a file that grows while it is copied is cut there,
    // and one that shrinks fails the copy rather than the archive.
    const qint64 size = source.size();
    if (!writeHeader(Kind::File, path, source.permissions(), error) || !write(bigEndian<quint64>(quint64(size)), error))
        return false;
    qint64 copied = 0;
    while (copied < size) {
        // Each read asks for at most one piece; an empty result means the source ended early or
        // failed.
        const QByteArray piece = source.read(qMin(PieceBytes, size - copied));
        if (piece.isEmpty()) {
            *error = QStringLiteral("cannot read %1: it ended after %2 of %3 bytes")
                         .arg(sourcePath)
                         .arg(copied)
                         .arg(size);
            return false;
        }
        if (!write(piece, error))
            return false;
        copied += piece.size();
        // onBytes receives each piece's size, for progress.
        if (onBytes)
            onBytes(piece.size());
    }
    return true;
}

bool Writer::finish(QString* error)
{
    // An archive with no entries still gets its magic, so finish alone produces a valid empty
    // archive: magic, End, a count of 0, and the digest.
    if (m_file.pos() == 0 && !write(QByteArray(Magic, MagicBytes), error))
        return false;
    if (!write(QByteArray(1, char(Kind::End)) + bigEndian<quint64>(quint64(m_entries)), error))
        return false;
    const QByteArray digest = m_hash.result();
    // The digest is written with m_file directly rather than through write, so it is not hashed
    // into itself.
    if (m_file.write(digest) != digest.size() || !m_file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString());
        return false;
    }
    return true;
}

namespace {

// Reads exactly count bytes into the checksum, or fails naming what was being read.
class CheckedReader
{
public:
    CheckedReader(QIODevice& device, const QString& name, const std::function<void(qint64)>& onBytes)
        : m_device(device)
        , m_name(name)
        , m_onBytes(onBytes)
    {
    }

    bool take(qint64 count, QByteArray* bytes, const char* what, QString* error)
    {
        *bytes = m_device.read(count);
        // A short read means the device ran out, so the message names what was being read and the
        // position reached.
        if (bytes->size() != count) {
            *error = QStringLiteral("%1 is damaged or cut short: it ends within %2 at byte %3")
                         .arg(m_name, QLatin1String(what))
                         .arg(m_device.pos());
            return false;
        }
        m_hash.addData(*bytes);
        if (m_onBytes)
            m_onBytes(count);
        return true;
    }

    QByteArray digest() const { return m_hash.result(); }

private:
    QIODevice& m_device;
    QString m_name;
    Sha256 m_hash;
    std::function<void(qint64)> m_onBytes;
};

} // namespace

bool read(QIODevice& file, const QString& name, const Visitor& visitor, qint64* entryCount, QString* error)
{
    CheckedReader in(file, name, visitor.onBytes);
    QByteArray bytes;
    // Every byte up to the digest passes through in, so the hash matches the one Writer built.
    if (!in.take(MagicBytes, &bytes, "its first bytes", error))
        return false;
    if (bytes != QByteArray(Magic, MagicBytes)) {
        *error = QStringLiteral("%1 is not a pluginserver backup").arg(name);
        return false;
    }
    const auto damaged = [&](const QString& what) {
        *error = QStringLiteral("%1 is damaged: %2").arg(name, what);
        return false;
    };
    qint64 entries = 0;
    while (true) {
        if (!in.take(1, &bytes, "an entry", error))
            return false;
        // Kinds other than Folder, File and End are rejected.
        const Kind kind = Kind(quint8(bytes[0]));
        if (kind == Kind::End)
            break;
        if (kind != Kind::Folder && kind != Kind::File)
            return damaged(QStringLiteral("entry %1 is of an unknown kind").arg(entries + 1));
        if (!in.take(2, &bytes, "an entry's path", error))
            return false;
        const int pathBytes = qFromBigEndian<quint16>(bytes.constData());
        // The length is bounded before the path itself is read.
        if (pathBytes > MaxPathBytes)
            return damaged(QStringLiteral("entry %1 has a path of %2 bytes").arg(entries + 1).arg(pathBytes));
        // The path and its 4 permission bytes are taken in one read.
        if (!in.take(pathBytes + 4, &bytes, "an entry's path", error))
            return false;
        Entry entry;
        entry.kind = kind;
        entry.path = QString::fromUtf8(bytes.constData(), pathBytes);
        entry.permissions = QFile::Permissions(qFromBigEndian<quint32>(bytes.constData() + pathBytes));
        // Re-encoding the decoded path must give back the same bytes, so invalid UTF-8 (which
        // decodes to replacement characters) is rejected together with paths that isSafePath
        // refuses.
        if (!isSafePath(entry.path) || entry.path.toUtf8() != bytes.left(pathBytes))
            return damaged(QStringLiteral("entry %1 has the path \"%2\", which would leave the folder")
                               .arg(entries + 1)
                               .arg(entry.path));
        if (kind == Kind::File) {
            if (!in.take(8, &bytes, "a file's size", error))
                return false;
            entry.size = qint64(qFromBigEndian<quint64>(bytes.constData()));
            // The checksum and the end still follow the content.
            if (entry.size < 0 || entry.size > file.size() - file.pos() - 9 - DigestBytes)
                return damaged(QStringLiteral("%1 claims %2 bytes, more than the archive holds")
                                   .arg(entry.path)
                                   .arg(entry.size));
        }
        ++entries;
        // onEntry sees each entry before its content, and returning false stops the read with its
        // error.
        if (visitor.onEntry && !visitor.onEntry(entry, error))
            return false;
        // The loop runs only while content is left, taking at most a piece at a time.
        for (qint64 left = entry.size; left > 0;) {
            if (!in.take(qMin(PieceBytes, left), &bytes, "a file's content", error))
                return false;
            left -= bytes.size();
            if (visitor.onContent && !visitor.onContent(entry, bytes, error))
                return false;
        }
    }
    if (!in.take(8, &bytes, "the end", error))
        return false;
    // The stored count must equal the number of entries actually read.
    if (qint64(qFromBigEndian<quint64>(bytes.constData())) != entries)
        return damaged(QStringLiteral("its end counts %1 entries, %2 were read")
                           .arg(qFromBigEndian<quint64>(bytes.constData()))
                           .arg(entries));
    const QByteArray expected = in.digest();
    // The stored digest is read from the device directly, so it is neither hashed nor reported
    // through onBytes.
    const QByteArray stored = file.read(DigestBytes);
    if (stored != expected)
        return damaged(QStringLiteral("its SHA-256 checksum does not match its content"));
    // Any byte after the digest fails the archive.
    if (!file.atEnd())
        return damaged(QStringLiteral("bytes follow its end"));
    *entryCount = entries;
    return true;
}

} // namespace DataArchive
