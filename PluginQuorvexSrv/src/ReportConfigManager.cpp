#include "ReportConfigManager.h"

#include "PluginQuorvexCommon.h"
#include "QuorvexSrvLog.h"

#include <QDataStream>
#include <QIODevice>
#include <QStringList>
#include <QTime>
#include <QUuid>

namespace {

constexpr qint8 kContainerVersion = 6;

template <typename T>
T read(QDataStream& stream)
{
    T value {};
    stream >> value;
    return value;
}

// One record of the list formats 3 to 5, as a map in the current form. Version 4 added the
// time window, version 5 the report type and the monthly schedule.
QVariantMap readListRecord(QDataStream& stream, int version)
{
    using namespace PluginQuorvexCommon;
    QVariantMap map;
    map.insert(QLatin1String(Key::ExportConfigId), read<QString>(stream));
    map.insert(QLatin1String(Key::ReportType), version >= 5 ? read<qint32>(stream) : 0);
    map.insert(QLatin1String(Key::ReportName), read<QString>(stream));
    map.insert(QLatin1String(Key::ExportAreaIds), read<QStringList>(stream));
    map.insert(QLatin1String(Key::SendMail), read<bool>(stream));
    map.insert(QLatin1String(Key::SenderName), read<QString>(stream));
    map.insert(QLatin1String(Key::SenderMailAddr), read<QString>(stream));
    map.insert(QLatin1String(Key::ReceiverMailAddrs), read<QStringList>(stream));
    map.insert(QLatin1String(Key::ExportFiles), read<bool>(stream));
    map.insert(QLatin1String(Key::ExportPath), read<QString>(stream));
    map.insert(QLatin1String(Key::ExportChart), read<bool>(stream));
    map.insert(QLatin1String(Key::ChartFormat), read<qint32>(stream));
    map.insert(QLatin1String(Key::ExportCSV), read<bool>(stream));
    if (version >= 4) {
        map.insert(QLatin1String(Key::SpecifyTimeFrame), read<bool>(stream));
        map.insert(QLatin1String(Key::SpecifyStartTime), read<QTime>(stream));
        map.insert(QLatin1String(Key::SpecifyEndTime), read<QTime>(stream));
    } else {
        map.insert(QLatin1String(Key::SpecifyTimeFrame), false);
        map.insert(QLatin1String(Key::SpecifyStartTime), QTime());
        map.insert(QLatin1String(Key::SpecifyEndTime), QTime());
    }
    map.insert(QLatin1String(Key::FrequentlyReport), read<bool>(stream));
    map.insert(QLatin1String(Key::ActionFrequency), read<qint32>(stream));
    map.insert(QLatin1String(Key::DailyReport), read<bool>(stream));
    map.insert(QLatin1String(Key::DailyReportTime), read<QTime>(stream));
    map.insert(QLatin1String(Key::WeeklyReport), read<bool>(stream));
    map.insert(QLatin1String(Key::WeeklyReportDay), read<qint32>(stream));
    if (version >= 5) {
        map.insert(QLatin1String(Key::MonthlyReport), read<bool>(stream));
        map.insert(QLatin1String(Key::MonthlyReportType), read<qint32>(stream));
        map.insert(QLatin1String(Key::MonthlyReportDay), read<qint32>(stream));
    } else {
        map.insert(QLatin1String(Key::MonthlyReport), false);
        map.insert(QLatin1String(Key::MonthlyReportType), 0);
        map.insert(QLatin1String(Key::MonthlyReportDay), 1);
    }
    map.insert(QLatin1String(Key::ReportInterval), 60);
    return map;
}

// Lists of versions 3 to 5 carry no count: records run to the end of the data, and a byte
// that is not the version's marker is skipped.
QList<QVariantMap> readListRecords(QDataStream& stream, qint8 version)
{
    QList<QVariantMap> maps;
    while (!stream.atEnd()) {
        qint8 marker = 0;
        // A device that fails without reaching its end would otherwise keep this loop going.
        if (stream.readRawData(reinterpret_cast<char*>(&marker), 1) != 1)
            break;
        if (marker == version)
            maps.append(readListRecord(stream, version));
    }
    return maps;
}

} // namespace

ReportConfigManager::ReportConfigManager() = default;

ReportConfigManager::~ReportConfigManager() = default;

void ReportConfigManager::ReadDataFromDataStream(QDataStream& stream)
{
    qint8 version = 0;
    stream >> version;
    m_configs.clear();

    if (version < 3) {
        ReadReportDataWithOldVersion(stream, version);
        return;
    }
    switch (version) {
    case 3:
        ReadReportDataWithVersion03(stream);
        return;
    case 4:
        ReadReportDataWithVersion04(stream);
        return;
    case 5:
        ReadReportDataWithVersion05(stream);
        return;
    case kContainerVersion:
        break;
    default:
        KORB_LOG(QuorvexSrvLog(), LogError, "%s, Report config version is undefined, %s",
                 "ReportConfigManager::ReadDataFromDataStream", QString::number(version).toLocal8Bit().constData());
        return;
    }

    // Same status handling as Qt's own list read: a failure inside a transaction stays for
    // the transaction to roll back, and a status that was already bad is kept.
    const QDataStream::Status oldStatus = stream.status();
    if (!stream.device() || !stream.device()->isTransactionStarted())
        stream.resetStatus();

    // No reserve: the count comes from stored data and must not size an allocation.
    const quint32 count = read<quint32>(stream);
    for (quint32 i = 0; i < count; ++i) {
        ReportConfig config;
        config.ReadDataFromDataStream(stream);
        if (stream.status() != QDataStream::Ok) {
            m_configs.clear();
            break;
        }
        m_configs.append(config);
    }

    if (oldStatus != QDataStream::Ok) {
        stream.resetStatus();
        stream.setStatus(oldStatus);
    }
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

void ReportConfigManager::ReadReportDataWithOldVersion(QDataStream& stream, signed char version)
{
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
    if (version == 0 || version == 1) {
        chartFlag = version != 0;
        stream >> csvFlag >> chartFormat >> dailyTime >> mailFlag >> senderMailAddr >> senderName
            >> receiverMailAddrs >> exportFlag >> exportPath;
    } else if (version == 2) {
        stream >> chartFlag >> csvFlag >> chartFormat >> dailyFlag >> dailyTime >> frequentFlag >> frequency
            >> mailFlag >> senderMailAddr >> senderName >> receiverMailAddrs >> exportFlag >> exportPath;
    }

    using namespace PluginQuorvexCommon;
    // These formats held one configuration for the whole site; each schedule it had on
    // becomes a subscription of its own.
    const auto buildMap = [&]() {
        QVariantMap map;
        map.insert(QLatin1String(Key::ExportConfigId), QUuid::createUuid().toString());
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
        QVariantMap map = buildMap();
        map.insert(QLatin1String(Key::FrequentlyReport), true);
        map.insert(QLatin1String(Key::ActionFrequency), frequency);
        appendFromMap(map);
    }
    if (dailyFlag) {
        QVariantMap map = buildMap();
        map.insert(QLatin1String(Key::DailyReport), true);
        map.insert(QLatin1String(Key::DailyReportTime), dailyTime);
        appendFromMap(map);
    }
}

void ReportConfigManager::ReadReportDataWithVersion03(QDataStream& stream)
{
    for (const QVariantMap& map : readListRecords(stream, 3))
        appendFromMap(map);
}

void ReportConfigManager::ReadReportDataWithVersion04(QDataStream& stream)
{
    for (const QVariantMap& map : readListRecords(stream, 4))
        appendFromMap(map);
}

void ReportConfigManager::ReadReportDataWithVersion05(QDataStream& stream)
{
    for (const QVariantMap& map : readListRecords(stream, 5))
        appendFromMap(map);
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
