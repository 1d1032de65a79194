#include "BlobStore.h"

#include "HostLog.h"
#include "IRawDataObject.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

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

} // namespace

BlobStore::BlobStore(const QString& rootDir)
    : m_rootDir(rootDir)
{
}

QString BlobStore::blobPath(const QString& pluginId, const QString& key) const
{
    if (!isSafeName(pluginId) || !isSafeName(key))
        return QString();
    return m_rootDir + QLatin1Char('/') + pluginId + QLatin1Char('/') + key;
}

bool BlobStore::RetrieveFromSerialData(const QString& pluginId, const QString& key, IRawDataObject* object)
{
    static const char func[] = "BlobStore::RetrieveFromSerialData";
    const QString path = blobPath(pluginId, key);
    if (path.isEmpty() || !object) {
        HOST_LOG(LogError, "%s, refused blob name %s/%s", func, pluginId.toLocal8Bit().constData(),
                 key.toLocal8Bit().constData());
        return false;
    }
    QFile file(path);
    if (!file.exists()) {
        // Nothing stored reads as an empty blob, so the object drops what it held before.
        const QByteArray nothing;
        QDataStream empty(nothing);
        object->ReadDataFromDataStream(empty);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        HOST_LOG(LogError, "%s, cannot open %s: %s", func, path.toLocal8Bit().constData(),
                 file.errorString().toLocal8Bit().constData());
        return false;
    }
    QDataStream stream(&file);
    object->ReadDataFromDataStream(stream);
    // Bytes the object left unread are a blob it did not understand either.
    if (stream.status() != QDataStream::Ok || !stream.atEnd()) {
        HOST_LOG(LogError, "%s, %s could not be read whole", func, path.toLocal8Bit().constData());
        return false;
    }
    return true;
}

bool BlobStore::StoreAsSerialData(const QString& pluginId, const QString& key, IRawDataObject* object)
{
    static const char func[] = "BlobStore::StoreAsSerialData";
    const QString path = blobPath(pluginId, key);
    if (path.isEmpty() || !object) {
        HOST_LOG(LogError, "%s, refused blob name %s/%s", func, pluginId.toLocal8Bit().constData(),
                 key.toLocal8Bit().constData());
        return false;
    }
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        HOST_LOG(LogError, "%s, cannot create %s", func, dir.toLocal8Bit().constData());
        return false;
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        HOST_LOG(LogError, "%s, cannot write %s: %s", func, path.toLocal8Bit().constData(),
                 file.errorString().toLocal8Bit().constData());
        return false;
    }
    QDataStream stream(&file);
    object->WriteDataToDataStream(stream);
    // The new content must be on disk before the rename makes it the blob.
    if (stream.status() != QDataStream::Ok || !file.flush() || ::fsync(file.handle()) != 0) {
        HOST_LOG(LogError, "%s, cannot write %s: %s", func, path.toLocal8Bit().constData(),
                 file.errorString().toLocal8Bit().constData());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        HOST_LOG(LogError, "%s, cannot replace %s: %s", func, path.toLocal8Bit().constData(),
                 file.errorString().toLocal8Bit().constData());
        return false;
    }
    if (!syncDirectory(dir))
        HOST_LOG(LogError, "%s, cannot sync folder %s", func, dir.toLocal8Bit().constData());
    return true;
}
