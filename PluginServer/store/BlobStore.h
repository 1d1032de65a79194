#pragma once

#include "ISerializationStorer.h"

#include <QString>

// The host's durable blob store: the blob of (plug-in id, key) is the file
// <root>/<plug-in id>/<key>: a header (a mark and the SHA-256 of what follows) around exactly what
// the object wrote through a default QDataStream. A write replaces the file atomically, so a crash
// leaves the old or the new blob, and keeps the blob it replaces as <key>~previous. A blob whose
// checksum fails is not handed over: the previous generation is, and takes its place, and the
// damaged file is kept as <key>~damaged-<time>. A file without the header (written before
// blobs had one) is read as it is and gains the header at its next store. Keys never hold '~'.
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

private:
    QString m_rootDir;
};
