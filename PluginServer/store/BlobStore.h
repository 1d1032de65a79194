#pragma once

#include "ISerializationStorer.h"

#include <QString>

// The host's durable blob store: the blob of (plug-in id, key) is the file
// <root>/<plug-in id>/<key>, holding exactly what the object wrote through a default
// QDataStream. A write replaces the file atomically, so a crash leaves the old or the new blob.
class BlobStore : public ISerializationStorer
{
public:
    explicit BlobStore(const QString& rootDir);

    bool RetrieveFromSerialData(const QString& pluginId, const QString& key, IRawDataObject* object) override;
    bool StoreAsSerialData(const QString& pluginId, const QString& key, IRawDataObject* object) override;

    // The file of a blob, or an empty string when the id or key could leave the store's folder.
    QString blobPath(const QString& pluginId, const QString& key) const;

private:
    QString m_rootDir;
};
