#pragma once

class QDataStream;

// An object the host's blob store can fill from, and write into, a data stream.
class IRawDataObject
{
public:
    virtual ~IRawDataObject() = default;
    virtual void ReadDataFromDataStream(QDataStream& stream) = 0;
    virtual void WriteDataToDataStream(QDataStream& stream) const = 0;
    // Lets a host reach the object behind a wrapper; plain objects are their own.
    virtual IRawDataObject* GetRawDataObject(int /*version*/) { return this; }
};
