#pragma once

class IRawDataObject;
class QString;

// The host's durable blob store: one blob per (plug-in id, key).
class ISerializationStorer
{
public:
    virtual ~ISerializationStorer() = default;
    // Hands the stored blob to object->ReadDataFromDataStream, an empty one when nothing is
    // stored; false when there is none or it could not be read whole.
    virtual bool RetrieveFromSerialData(const QString& pluginId, const QString& key, IRawDataObject* object) = 0;
    // Replaces the blob with what object->WriteDataToDataStream writes.
    virtual bool StoreAsSerialData(const QString& pluginId, const QString& key, IRawDataObject* object) = 0;
};
