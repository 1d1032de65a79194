#include "ReportConfigManager.h"

#include "PluginQuorvexCommon.h"
#include "QuorvexSrvLog.h"
#include "StoredFieldReader.h"

#include <QDataStream>
#include <QIODevice>
#include <QStringList>
#include <QTime>
#include <QUuid>

namespace {

constexpr qint8 kContainerVersion = 6;
// The smallest record of the current form: its marker, five empty strings, two empty lists,
// nine bools, seven numbers and three times.
constexpr qint64 kMinRecordSize = 1 + 5 * 4 + 2 * 4 + 9 + 7 * 4 + 3 * 4;
// Names the ids of converted single configurations, see singleConfigId.
const char kSingleConfigIdNamespace[] = "{6a1f3b52-8e0c-4d5e-9a77-2c41d0b8e3f1}";

// One record of the list formats 3 to 5, as a map in the current form. Version 4 added the
// time window, version 5 the report type and the monthly schedule. False when the record
// could not be read whole.
bool readListRecord(QDataStream& stream, int version, QVariantMap& map)
{
    using namespace PluginQuorvexCommon;
    using namespace StoredFieldReader;
    QString id, name, senderName, senderMailAddr, exportPath;
    QStringList areas, receivers;
    bool sendMail = false, exportFiles = false, exportChart = false, exportCsv = false, timeFrame = false;
    bool frequent = false, daily = false, weekly = false, monthly = false;
    qint32 reportType = 0, chartFormat = 0, frequency = 0, weeklyDay = 0, monthlyType = 0, monthlyDay = 1;
    QTime startTime, endTime, dailyTime;

    bool whole = readString(stream, id) && (version < 5 || readInt32(stream, reportType))
        && readString(stream, name) && readStringList(stream, areas) && readBool(stream, sendMail)
        && readString(stream, senderName) && readString(stream, senderMailAddr) && readStringList(stream, receivers)
        && readBool(stream, exportFiles) && readString(stream, exportPath) && readBool(stream, exportChart)
        && readInt32(stream, chartFormat) && readBool(stream, exportCsv);
    if (whole && version >= 4)
        whole = readBool(stream, timeFrame) && readTime(stream, startTime) && readTime(stream, endTime);
    whole = whole && readBool(stream, frequent) && readInt32(stream, frequency) && readBool(stream, daily)
        && readTime(stream, dailyTime) && readBool(stream, weekly) && readInt32(stream, weeklyDay);
    if (whole && version >= 5)
        whole = readBool(stream, monthly) && readInt32(stream, monthlyType) && readInt32(stream, monthlyDay);
    if (!whole)
        return false;

    map.insert(QLatin1String(Key::ExportConfigId), id);
    map.insert(QLatin1String(Key::ReportType), reportType);
    map.insert(QLatin1String(Key::ReportName), name);
    map.insert(QLatin1String(Key::ExportAreaIds), areas);
    map.insert(QLatin1String(Key::SendMail), sendMail);
    map.insert(QLatin1String(Key::SenderName), senderName);
    map.insert(QLatin1String(Key::SenderMailAddr), senderMailAddr);
    map.insert(QLatin1String(Key::ReceiverMailAddrs), receivers);
    map.insert(QLatin1String(Key::ExportFiles), exportFiles);
    map.insert(QLatin1String(Key::ExportPath), exportPath);
    map.insert(QLatin1String(Key::ExportChart), exportChart);
    map.insert(QLatin1String(Key::ChartFormat), chartFormat);
    map.insert(QLatin1String(Key::ExportCSV), exportCsv);
    map.insert(QLatin1String(Key::SpecifyTimeFrame), timeFrame);
    map.insert(QLatin1String(Key::SpecifyStartTime), startTime);
    map.insert(QLatin1String(Key::SpecifyEndTime), endTime);
    map.insert(QLatin1String(Key::FrequentlyReport), frequent);
    map.insert(QLatin1String(Key::ActionFrequency), frequency);
    map.insert(QLatin1String(Key::DailyReport), daily);
    map.insert(QLatin1String(Key::DailyReportTime), dailyTime);
    map.insert(QLatin1String(Key::WeeklyReport), weekly);
    map.insert(QLatin1String(Key::WeeklyReportDay), weeklyDay);
    map.insert(QLatin1String(Key::MonthlyReport), monthly);
    map.insert(QLatin1String(Key::MonthlyReportType), monthlyType);
    map.insert(QLatin1String(Key::MonthlyReportDay), monthlyDay);
    map.insert(QLatin1String(Key::ReportInterval), 60);
    return true;
}

// The id of a subscription converted from a single configuration. It follows from the stored
// bytes, so that every read of the same blob gives the same ids and the schedule tasks made from
// one read still find their subscription after the next.
QString singleConfigId(const QByteArray& blob, const char* schedule)
{
    return QUuid::createUuidV5(QUuid(kSingleConfigIdNamespace), blob + QByteArray(schedule)).toString();
}

QString statusText(QDataStream::Status status)
{
    switch (status) {
    case QDataStream::ReadPastEnd:
        return QStringLiteral("the data ends inside a record");
    case QDataStream::ReadCorruptData:
        return QStringLiteral("a value no writer produces");
    default:
        return QStringLiteral("data after the last record");
    }
}

} // namespace

ReportConfigManager::ReportConfigManager() = default;

ReportConfigManager::~ReportConfigManager() = default;

void ReportConfigManager::ReadDataFromDataStream(QDataStream& stream)
{
    static const char func[] = "ReportConfigManager::ReadDataFromDataStream";
    // Whatever follows, the records read now replace those held before.
    m_configs.clear();
    m_blobToKeep.clear();
    m_readOlderFormat = false;

    // The blob is read from a copy of its bytes: every length and count in it can then be checked
    // against the bytes really left, and a blob that cannot be read whole can be kept as it was.
    QIODevice* device = stream.device();
    const QByteArray blob = device ? device->readAll() : QByteArray();
    m_readNothingStored = blob.isEmpty() && stream.status() == QDataStream::Ok;
    if (blob.isEmpty())
        return; // nothing stored yet

    QDataStream in(blob);
    in.setVersion(stream.version());
    in.setByteOrder(stream.byteOrder());
    in.setFloatingPointPrecision(stream.floatingPointPrecision());

    qint8 version = 0;
    in >> version;
    bool whole = false;
    if (version >= 0 && version < 3) {
        whole = ReadReportDataWithOldVersion(in, version, blob);
    } else if (version == 3) {
        whole = ReadReportDataWithVersion03(in);
    } else if (version == 4) {
        whole = ReadReportDataWithVersion04(in);
    } else if (version == 5) {
        whole = ReadReportDataWithVersion05(in);
    } else if (version == kContainerVersion) {
        whole = ReadReportDataWithCurrentVersion(in);
    } else if (version > kContainerVersion) {
        // Written by a newer version: nothing of it can be understood, and it must survive.
        KORB_LOG(QuorvexSrvLog(), LogError, "%s, Report config version is undefined, %s", func,
                 QString::number(version).toLocal8Bit().constData());
        in.setStatus(QDataStream::ReadCorruptData);
    } else {
        in.setStatus(QDataStream::ReadCorruptData);
    }
    if (whole && !in.atEnd())
        whole = false;

    if (whole) {
        if (version < kContainerVersion) {
            m_readOlderFormat = true;
            m_blobToKeep = blob;
        }
        return;
    }
    if (version <= kContainerVersion) {
        KORB_LOG(QuorvexSrvLog(), LogError,
                 "%s, the stored report configs (version %d, %lld bytes) could not be read whole: %s at byte %lld; "
                 "kept the %d records before it",
                 func, int(version), qint64(blob.size()), statusText(in.status()).toLocal8Bit().constData(),
                 qint64(in.device()->pos()), int(m_configs.size()));
    }
    m_blobToKeep = blob;
    // The host sees the failed read too; a status that was already bad stays as it was.
    stream.setStatus(in.status() == QDataStream::Ok ? QDataStream::ReadCorruptData : in.status());
}

void ReportConfigManager::WriteDataToDataStream(QDataStream& stream) const
{
    stream << kContainerVersion << qint32(m_configs.size());
    for (const ReportConfig& config : m_configs)
        config.WriteDataToDataStream(stream);
}

void ReportConfigManager::AddConfig(const QVariant& data)
{
    ReportConfig config;
    config.fromMap(data);
    m_configs.append(config);
}

bool ReportConfigManager::UpdateConfig(const QString& id, const QVariant& data)
{
    const int index = indexOf(id);
    if (index < 0)
        return false;
    m_configs[index].fromMap(data);
    return true;
}

void ReportConfigManager::DeleteConfig(const QString& id)
{
    const int index = indexOf(id);
    if (index >= 0)
        m_configs.removeAt(index);
}

ReportConfig* ReportConfigManager::GetConfig(const QString& id)
{
    const int index = indexOf(id);
    return index < 0 ? nullptr : &m_configs[index];
}

QList<QVariant> ReportConfigManager::GetReportConfigMaps()
{
    QList<QVariant> maps;
    maps.reserve(m_configs.size());
    for (const ReportConfig& config : qAsConst(m_configs))
        maps.append(config.toMap());
    return maps;
}

QList<ReportConfig> ReportConfigManager::GetReportConfigList()
{
    return m_configs;
}

void ReportConfigManager::RestoreReportConfigList(const QList<ReportConfig>& configs)
{
    m_configs = configs;
}

QByteArray ReportConfigManager::BlobToKeep() const
{
    return m_blobToKeep;
}

void ReportConfigManager::ForgetBlobToKeep()
{
    m_blobToKeep.clear();
}

bool ReportConfigManager::ReadOlderFormat() const
{
    return m_readOlderFormat;
}

bool ReportConfigManager::ReadNothingStored() const
{
    return m_readNothingStored;
}

void ReportConfigManager::ForgetLastRead()
{
    m_readNothingStored = false;
}

bool ReportConfigManager::ReadReportDataWithOldVersion(QDataStream& stream, signed char version,
                                                       const QByteArray& blob)
{
    using namespace StoredFieldReader;
    bool chartFlag = true;
    bool csvFlag = true;
    qint32 chartFormat = 0;
    bool dailyFlag = false;
    QTime dailyTime;
    bool frequentFlag = false;
    qint32 frequency = 60;
    bool mailFlag = false;
    QString senderMailAddr;
    QString senderName;
    QStringList receiverMailAddrs;
    bool exportFlag = false;
    QString exportPath;

    // The sender's address comes before the name here, unlike in every later format.
    bool whole = false;
    if (version == 0 || version == 1) {
        chartFlag = version != 0;
        whole = readBool(stream, csvFlag) && readInt32(stream, chartFormat) && readTime(stream, dailyTime)
            && readBool(stream, mailFlag) && readString(stream, senderMailAddr) && readString(stream, senderName)
            && readStringList(stream, receiverMailAddrs) && readBool(stream, exportFlag)
            && readString(stream, exportPath);
    } else if (version == 2) {
        whole = readBool(stream, chartFlag) && readBool(stream, csvFlag) && readInt32(stream, chartFormat)
            && readBool(stream, dailyFlag) && readTime(stream, dailyTime) && readBool(stream, frequentFlag)
            && readInt32(stream, frequency) && readBool(stream, mailFlag) && readString(stream, senderMailAddr)
            && readString(stream, senderName) && readStringList(stream, receiverMailAddrs)
            && readBool(stream, exportFlag) && readString(stream, exportPath);
    }
    if (!whole)
        return false;

    using namespace PluginQuorvexCommon;
    // These formats held one configuration for the whole site; each schedule it had on
    // becomes a subscription of its own.
    const auto buildMap = [&](const char* schedule) {
        QVariantMap map;
        map.insert(QLatin1String(Key::ExportConfigId), singleConfigId(blob, schedule));
        map.insert(QLatin1String(Key::ReportType), 0);
        map.insert(QLatin1String(Key::ReportName), QStringLiteral("All areas"));
        map.insert(QLatin1String(Key::ExportAreaIds), QStringList());
        map.insert(QLatin1String(Key::SendMail), mailFlag);
        map.insert(QLatin1String(Key::SenderName), senderName);
        map.insert(QLatin1String(Key::SenderMailAddr), senderMailAddr);
        map.insert(QLatin1String(Key::ReceiverMailAddrs), receiverMailAddrs);
        map.insert(QLatin1String(Key::ExportFiles), exportFlag);
        map.insert(QLatin1String(Key::ExportPath), exportPath);
        map.insert(QLatin1String(Key::ExportChart), chartFlag);
        map.insert(QLatin1String(Key::ChartFormat), chartFormat);
        map.insert(QLatin1String(Key::ExportCSV), csvFlag);
        map.insert(QLatin1String(Key::SpecifyTimeFrame), false);
        map.insert(QLatin1String(Key::SpecifyStartTime), QTime());
        map.insert(QLatin1String(Key::SpecifyEndTime), QTime());
        map.insert(QLatin1String(Key::FrequentlyReport), false);
        map.insert(QLatin1String(Key::ActionFrequency), 0);
        map.insert(QLatin1String(Key::DailyReport), false);
        map.insert(QLatin1String(Key::DailyReportTime), QTime());
        map.insert(QLatin1String(Key::WeeklyReport), false);
        map.insert(QLatin1String(Key::WeeklyReportDay), 1);
        map.insert(QLatin1String(Key::MonthlyReport), false);
        map.insert(QLatin1String(Key::MonthlyReportType), 0);
        map.insert(QLatin1String(Key::MonthlyReportDay), 1);
        map.insert(QLatin1String(Key::ReportInterval), 60);
        return map;
    };

    if (frequentFlag) {
        QVariantMap map = buildMap("frequent");
        map.insert(QLatin1String(Key::FrequentlyReport), true);
        map.insert(QLatin1String(Key::ActionFrequency), frequency);
        appendFromMap(map);
    }
    if (dailyFlag) {
        QVariantMap map = buildMap("daily");
        map.insert(QLatin1String(Key::DailyReport), true);
        map.insert(QLatin1String(Key::DailyReportTime), dailyTime);
        appendFromMap(map);
    }
    return true;
}

bool ReportConfigManager::ReadReportDataWithVersion03(QDataStream& stream)
{
    return ReadListRecords(stream, 3);
}

bool ReportConfigManager::ReadReportDataWithVersion04(QDataStream& stream)
{
    return ReadListRecords(stream, 4);
}

bool ReportConfigManager::ReadReportDataWithVersion05(QDataStream& stream)
{
    return ReadListRecords(stream, 5);
}

// Lists of versions 3 to 5 carry no count: records run to the end of the data, and a byte that is
// not the version's marker is skipped. A record cut short or holding a value no writer produces
// ends the read; it is dropped, the whole records before it stay.
bool ReportConfigManager::ReadListRecords(QDataStream& stream, qint8 version)
{
    while (!stream.atEnd()) {
        qint8 marker = 0;
        if (!StoredFieldReader::readInt8(stream, marker))
            return false;
        if (marker != version)
            continue;
        QVariantMap map;
        if (!readListRecord(stream, version, map))
            return false;
        appendFromMap(map);
    }
    return true;
}

// Records are appended one at a time as they are read whole, so the stored count sizes nothing.
bool ReportConfigManager::ReadReportDataWithCurrentVersion(QDataStream& stream)
{
    quint32 count = 0;
    if (!StoredFieldReader::readUInt32(stream, count))
        return false;
    const bool countFits = qint64(count) <= StoredFieldReader::bytesLeft(stream) / kMinRecordSize;
    for (quint32 i = 0; i < count && !stream.atEnd(); ++i) {
        // The writer marks every record with the container's version; any other marker is damage.
        char marker = 0;
        if (stream.device()->peek(&marker, 1) != 1 || qint8(marker) != kContainerVersion) {
            stream.setStatus(QDataStream::ReadCorruptData);
            return false;
        }
        ReportConfig config;
        config.ReadDataFromDataStream(stream);
        if (stream.status() != QDataStream::Ok)
            return false;
        m_configs.append(config);
    }
    if (!countFits || m_configs.size() != int(count)) {
        stream.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    return true;
}

void ReportConfigManager::appendFromMap(const QVariantMap& map)
{
    ReportConfig config;
    config.fromMap(map);
    m_configs.append(config);
}

int ReportConfigManager::indexOf(const QString& id) const
{
    for (int i = 0; i < m_configs.size(); ++i) {
        if (m_configs.at(i).getID() == id)
            return i;
    }
    return -1;
}
