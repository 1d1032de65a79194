#include "BlobStore.h"

#include "HostLog.h"
#include "IRawDataObject.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The start of every file this store writes; what follows it is the SHA-256 of the blob.
const char kMark[] = "PSBLOB\x01\n";
constexpr int kMarkSize = 8;
constexpr int kSumSize = 32;
static_assert(sizeof(kMark) - 1 == kMarkSize, "the mark is 8 bytes");

// Ids and keys become file names: plain names only, nothing that walks out of the folder.
bool isSafeName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9_.-]*$"));
    return name.size() <= 200 && pattern.match(name).hasMatch();
}

// A rename is durable only once the folder that holds the name is on disk too.
bool syncDirectory(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

QByteArray local(const QString& text)
{
    return text.toLocal8Bit();
}

bool readBytes(const QString& path, QByteArray* bytes, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    return true;
}

// Replaces path with bytes at once: on disk before the rename makes them the file.
bool writeDurably(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()
        || ::fsync(file.handle()) != 0) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

// Hands blob to the object; false when the object left it unread or could not read it.
bool handOver(const QByteArray& blob, IRawDataObject* object)
{
    QDataStream stream(blob);
    object->ReadDataFromDataStream(stream);
    return stream.status() == QDataStream::Ok && stream.atEnd();
}

} // namespace

BlobStore::BlobStore(const QString& rootDir)
    : m_rootDir(rootDir)
{
}

bool BlobStore::FileStamp::operator==(const FileStamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size
        && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
        && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

bool BlobStore::stampOf(const QString& path, FileStamp* stamp)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    stamp->device = status.st_dev;
    stamp->inode = status.st_ino;
    stamp->size = status.st_size;
    stamp->modified = status.st_mtim;
    stamp->changed = status.st_ctim;
    return true;
}

bool BlobStore::recall(const QString& path, QByteArray* blob) const
{
    const auto found = m_remembered.constFind(path);
    FileStamp now;
    if (found == m_remembered.constEnd() || !stampOf(path, &now) || !(now == found->stamp))
        return false;
    *blob = found->blob;
    return true;
}

void BlobStore::remember(const QString& path, const QByteArray& blob)
{
    // File times advance in coarse steps: a file changed within a second of its stamp could be
    // changed again without its stamp showing it. Such a file is not remembered yet; a later
    // read reads it again and remembers it then.
    constexpr qint64 settleMSecs = 1000;
    FileStamp stamp;
    m_remembered.remove(path);
    if (!stampOf(path, &stamp))
        return;
    const qint64 changedMSecs = qint64(stamp.changed.tv_sec) * 1000 + stamp.changed.tv_nsec / 1000000;
    if (QDateTime::currentMSecsSinceEpoch() - changedMSecs >= settleMSecs)
        m_remembered.insert(path, Remembered { blob, stamp });
}

QString BlobStore::blobPath(const QString& pluginId, const QString& key) const
{
    if (!isSafeName(pluginId) || !isSafeName(key))
        return QString();
    return m_rootDir + QLatin1Char('/') + pluginId + QLatin1Char('/') + key;
}

QString BlobStore::previousPath(const QString& blobPath)
{
    return blobPath + QStringLiteral("~previous");
}

QByteArray BlobStore::withHeader(const QByteArray& blob)
{
    return QByteArray(kMark, kMarkSize) + QCryptographicHash::hash(blob, QCryptographicHash::Sha256) + blob;
}

BlobStore::Content BlobStore::blobOf(const QByteArray& bytes, QByteArray* blob)
{
    blob->clear();
    const bool marked = bytes.startsWith(QByteArray(kMark, kMarkSize));
    const QByteArray rest = bytes.mid(HeaderSize);
    const bool summed = bytes.size() >= HeaderSize
        && QCryptographicHash::hash(rest, QCryptographicHash::Sha256) == bytes.mid(kMarkSize, kSumSize);
    if (marked && summed) {
        *blob = rest;
        return Content::Checked;
    }
    // A damaged mark over a sound sum is this store's file all the same.
    if (marked || summed)
        return Content::Damaged;
    *blob = bytes;
    return Content::Unchecked;
}

bool BlobStore::RetrieveFromSerialData(const QString& pluginId, const QString& key, IRawDataObject* object)
{
    static const char func[] = "BlobStore::RetrieveFromSerialData";
    const QString path = blobPath(pluginId, key);
    if (path.isEmpty() || !object) {
        HOST_LOG(LogError, "%s, refused blob name %s/%s", func, local(pluginId).constData(), local(key).constData());
        return false;
    }
    const QString previous = previousPath(path);
    const bool exists = QFile::exists(path);
    if (!exists && !QFile::exists(previous)) {
        // Nothing stored reads as an empty blob, so the object drops what it held before.
        handOver(QByteArray(), object);
        return false;
    }
    QString error;
    QByteArray blob;
    if (exists) {
        bool sound = recall(path, &blob);
        if (!sound) {
            QByteArray bytes;
            ++m_filesRead;
            if (!readBytes(path, &bytes, &error)) {
                HOST_LOG(LogError, "%s, cannot open %s: %s", func, local(path).constData(), local(error).constData());
                return false;
            }
            sound = blobOf(bytes, &blob) != Content::Damaged;
            if (sound)
                remember(path, blob);
        }
        if (sound) {
            // Bytes the object left unread are a blob it did not understand either.
            if (handOver(blob, object))
                return true;
            HOST_LOG(LogError, "%s, %s could not be read whole", func, local(path).constData());
            return false;
        }
    }

    // The blob is damaged (or gone half-way through putting the previous one back): it is kept
    // aside, and the previous generation takes its place.
    QString keptAs;
    if (exists) {
        keptAs = path + QStringLiteral("~damaged-")
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmsszzz"));
        if (!QFile::rename(path, keptAs)) {
            HOST_LOG(LogError, "%s, %s is damaged (its checksum does not match) and cannot be moved to %s", func,
                     local(path).constData(), local(keptAs).constData());
            handOver(QByteArray(), object);
            return false;
        }
    }
    const QString what = exists ? QStringLiteral("%1 is damaged (its checksum does not match), kept as %2")
                                      .arg(path, keptAs)
                                : QStringLiteral("%1 is missing").arg(path);
    QByteArray previousBytes;
    QByteArray previousBlob;
    if (!QFile::exists(previous) || !readBytes(previous, &previousBytes, &error)
        || blobOf(previousBytes, &previousBlob) != Content::Checked) {
        HOST_LOG(LogError, "%s, %s; there is no sound previous generation %s to use instead", func,
                 local(what).constData(), local(previous).constData());
        handOver(QByteArray(), object);
        return false;
    }
    HOST_LOG(LogError, "%s, %s; the previous generation %s is used instead", func, local(what).constData(),
             local(previous).constData());
    if (!writeDurably(path, previousBytes, &error))
        HOST_LOG(LogError, "%s, cannot put the previous generation back as %s: %s", func, local(path).constData(),
                 local(error).constData());
    else if (!syncDirectory(QFileInfo(path).absolutePath()))
        HOST_LOG(LogError, "%s, cannot sync folder %s", func, local(QFileInfo(path).absolutePath()).constData());
    if (handOver(previousBlob, object))
        return true;
    HOST_LOG(LogError, "%s, %s could not be read whole", func, local(previous).constData());
    return false;
}

bool BlobStore::StoreAsSerialData(const QString& pluginId, const QString& key, IRawDataObject* object)
{
    static const char func[] = "BlobStore::StoreAsSerialData";
    const QString path = blobPath(pluginId, key);
    if (path.isEmpty() || !object) {
        HOST_LOG(LogError, "%s, refused blob name %s/%s", func, local(pluginId).constData(), local(key).constData());
        return false;
    }
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        HOST_LOG(LogError, "%s, cannot create %s", func, local(dir).constData());
        return false;
    }
    QByteArray blob;
    {
        QDataStream stream(&blob, QIODevice::WriteOnly);
        object->WriteDataToDataStream(stream);
        if (stream.status() != QDataStream::Ok) {
            HOST_LOG(LogError, "%s, cannot write the blob of %s", func, local(path).constData());
            return false;
        }
    }

    // The blob being replaced becomes the previous generation first (with a checksum when it had
    // none). A damaged one is kept aside and the previous generation stays.
    QString error;
    QByteArray current;
    if (QFile::exists(path)) {
        bool sound = recall(path, &current);
        if (!sound) {
            QByteArray bytes;
            ++m_filesRead;
            if (!readBytes(path, &bytes, &error)) {
                HOST_LOG(LogError, "%s, cannot read %s: %s", func, local(path).constData(), local(error).constData());
                return false;
            }
            sound = blobOf(bytes, &current) != Content::Damaged;
        }
        if (!sound) {
            const QString keptAs = path + QStringLiteral("~damaged-")
                + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmsszzz"));
            if (!QFile::copy(path, keptAs)) {
                HOST_LOG(LogError, "%s, %s is damaged (its checksum does not match) and cannot be kept as %s", func,
                         local(path).constData(), local(keptAs).constData());
                return false;
            }
            HOST_LOG(LogError, "%s, %s is damaged (its checksum does not match), kept as %s before it is replaced",
                     func, local(path).constData(), local(keptAs).constData());
        } else if (!writeDurably(previousPath(path), withHeader(current), &error)) {
            HOST_LOG(LogError, "%s, cannot keep the previous generation as %s: %s", func,
                     local(previousPath(path)).constData(), local(error).constData());
            return false;
        }
    }
    m_remembered.remove(path);
    if (!writeDurably(path, withHeader(blob), &error)) {
        HOST_LOG(LogError, "%s, cannot write %s: %s", func, local(path).constData(), local(error).constData());
        return false;
    }
    if (!syncDirectory(dir))
        HOST_LOG(LogError, "%s, cannot sync folder %s", func, local(dir).constData());
    return true;
}
