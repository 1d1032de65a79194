// Feeds arbitrary bytes to the readers of stored subscription blobs. Besides not crashing or
// allocating beyond the data, what a read keeps must be stored and read back unchanged.

#include "FuzzCheck.h"
#include "ReportConfig.h"
#include "ReportConfigManager.h"

#include <QByteArray>
#include <QDataStream>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray blob = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));

    ReportConfigManager manager;
    QDataStream in(blob);
    manager.ReadDataFromDataStream(in);
    const bool whole = in.status() == QDataStream::Ok;
    // Only a blob read whole in the current form may be replaced without keeping it.
    require(whole || manager.BlobToKeep() == blob);
    require(!whole || manager.ReadOlderFormat() || manager.BlobToKeep().isEmpty());

    QByteArray stored;
    {
        QDataStream out(&stored, QIODevice::WriteOnly);
        manager.WriteDataToDataStream(out);
    }
    ReportConfigManager reread;
    QDataStream again(stored);
    reread.ReadDataFromDataStream(again);
    require(again.status() == QDataStream::Ok);
    require(reread.BlobToKeep().isEmpty() && !reread.ReadOlderFormat());
    require(reread.GetReportConfigMaps() == manager.GetReportConfigMaps());

    // One record alone, as the list reader hands it each record of the current form.
    ReportConfig record;
    QDataStream single(blob);
    record.ReadDataFromDataStream(single);
    return 0;
}
