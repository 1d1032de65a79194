#pragma once

#include "ISerializationStorer.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <sys/stat.h>

// The host's durable blob store: the blob of (plug-in id, key) is the file
// <root>/<plug-in id>/<key>: a header (a mark and the SHA-256 of what follows) around exactly what
// the object wrote through a default QDataStream. A write replaces the file atomically, so a crash
// leaves the old or the new blob, and keeps the blob it replaces as <key>~previous. A blob whose
// checksum fails is not handed over: the previous generation is, and takes its place, and the
// damaged file is kept as <key>~damaged-<time>. A file without the header (written before
// blobs had one) is read as it is and gains the header at its next store. Keys never hold '~'.
// The store keeps the blob it last read or wrote for each file in memory and answers from there
// while the file is unchanged, so a plug-in that reads its blob at every request costs no reading
// and summing of the file; a file changed by anyone else is read again.
class BlobStore : public ISerializationStorer
{
public:
    explicit BlobStore(const QString& rootDir);

    bool RetrieveFromSerialData(const QString& pluginId, const QString& key, IRawDataObject* object) override;
    bool StoreAsSerialData(const QString& pluginId, const QString& key, IRawDataObject* object) override;

    // The file of a blob, or an empty string when the id or key could leave the store's folder.
    QString blobPath(const QString& pluginId, const QString& key) const;
    static QString previousPath(const QString& blobPath);

    // How a file holds its blob.
    enum class Content { Checked, Unchecked, Damaged };
    static constexpr int HeaderSize = 8 + 32;
    static QByteArray withHeader(const QByteArray& blob);
    // The blob of a file's bytes: after a header whose checksum holds, or all of them when the
    // file has no header (and the bytes after its place are not what a header would sum up).
    static Content blobOf(const QByteArray& bytes, QByteArray* blob);

    // How many times a blob's file was read from disk (the previous generations' not counted).
    int filesRead() const { return m_filesRead; }

private:
    // A file's identity and its last change, as stat gives them.
    struct FileStamp
    {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified {};
        timespec changed {};
        bool operator==(const FileStamp& other) const;
    };
    struct Remembered
    {
        QByteArray blob;
        FileStamp stamp;
    };
    static bool stampOf(const QString& path, FileStamp* stamp);
    bool recall(const QString& path, QByteArray* blob) const;
    void remember(const QString& path, const QByteArray& blob);

    QString m_rootDir;
    QHash<QString, Remembered> m_remembered;
    int m_filesRead = 0;
};
