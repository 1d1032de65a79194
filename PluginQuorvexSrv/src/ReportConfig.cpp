/*
 * Holds one report subscription and moves it between three forms: a versioned binary record, the
 * key-to-value map exchanged with clients, and typed getters read by the code that schedules and
 * exports reports. The constructor sets defaults, including an export path under the public
 * documents folder found through the environment. ReadDataFromDataStream and fromMap then
 * overwrite the fields. WriteDataToDataStream and ReadDataFromDataStream must keep one field order
 * behind the same marker, and toMap and fromMap must keep one set of keys. The static path helpers
 * build folders from the PUBLIC or ALLUSERSPROFILE variable.
 */
#include "ReportConfig.h"

#include "StoredFieldReader.h"

#include <QDataStream>
#include <QDir>

namespace {

// Records older than this marker lack fields; the manager converts them through maps.
constexpr qint8 kRecordVersion = 6;

// The every-N-minutes period and the one-day slice length when none is given.
constexpr int DefaultMinutes = 60;

// Gives a valid 00:00:00, unlike a default-constructed QTime, which is null; every time field
// starts from it.
QTime midnight()
{
    return QTime::fromString(QStringLiteral("00:00:00"), QStringLiteral("hh:mm:ss"));
}

// Only the suffix is fixed; the public folder in front of it follows the environment.
const QString& exportPathSuffix()
{
    // Built once, on the first call, and joined to the public documents folder by
    // getDefaultExportPath.
    static const QString suffix = QStringLiteral("/%1 Inc/%2/Reports").arg(QStringLiteral("ORMALUX"), QStringLiteral("TEZA"));
    return suffix;
}

} // namespace

// The defaults describe an idle subscription: every schedule and export flag is off, the weekly
// and monthly days are 1, and the times are midnight. The export path is read from the environment
// on each construction.
ReportConfig::ReportConfig()
    : m_reportType(PluginQuorvexCommon::CountingReport)
    , m_sendMail(false)
    , m_exportFiles(false)
    , m_exportPath(getDefaultExportPath())
    , m_exportChart(false)
    , m_chartFormat(PluginQuorvexCommon::JPG)
    , m_exportCSV(false)
    , m_specifyTimeFrame(false)
    , m_specifyStartTime(midnight())
    , m_specifyEndTime(midnight())
    , m_frequentlyReport(false)
    // The frequent schedule is off by default; 60 matches what the oldest stored formats imply.
    , m_frequency(DefaultMinutes)
    , m_dailyReport(false)
    , m_dailyReportTime(midnight())
    , m_weeklyReport(false)
    , m_weeklyReportDay(1)
    , m_monthlyReport(false)
    , m_monthlyReportType(PluginQuorvexCommon::CalendarMonth)
    , m_monthlyReportDay(1)
    , m_reportInterval(DefaultMinutes)
{
}

ReportConfig::~ReportConfig() = default;

void ReportConfig::ReadDataFromDataStream(QDataStream& stream)
{
    using namespace StoredFieldReader;
    qint8 marker = 0;
    // A marker below the current version returns at once and leaves every field as it was. A
    // marker at or above it is read as the current layout.
    if (!readInt8(stream, marker) || marker < kRecordVersion)
        return;

    // The caller checks the stream's status once the whole record is read; the checked reads stop
    // at the first fault, so a damaged length or count never sizes an allocation.
    qint32 reportType = 0;
    qint32 chartFormat = 0;
    qint32 monthlyReportType = 0;
    // The reads must follow exactly the order WriteDataToDataStream writes. The && chain stops at
    // the first failed read, so fields before it hold stored values and later ones keep what they
    // had.
    static_cast<void>(readString(stream, m_id) && readInt32(stream, reportType) && readString(stream, m_name)
        && readStringList(stream, m_areas) && readBool(stream, m_sendMail) && readString(stream, m_senderName)
        && readString(stream, m_senderMailAddr) && readStringList(stream, m_receiverMailAddrs)
        && readBool(stream, m_exportFiles) && readString(stream, m_exportPath) && readBool(stream, m_exportChart)
        && readInt32(stream, chartFormat) && readBool(stream, m_exportCSV) && readBool(stream, m_specifyTimeFrame)
        && readTime(stream, m_specifyStartTime) && readTime(stream, m_specifyEndTime)
        && readBool(stream, m_frequentlyReport) && readInt32(stream, m_frequency) && readBool(stream, m_dailyReport)
        && readTime(stream, m_dailyReportTime) && readBool(stream, m_weeklyReport)
        && readInt32(stream, m_weeklyReportDay) && readBool(stream, m_monthlyReport)
        && readInt32(stream, monthlyReportType) && readInt32(stream, m_monthlyReportDay)
        && readInt32(stream, m_reportInterval));
    // The three enums travel as qint32 and are cast after the chain. An enum whose read was never
    // reached is set from 0, not kept.
    m_reportType = static_cast<PluginQuorvexCommon::ReportType>(reportType);
    m_chartFormat = static_cast<PluginQuorvexCommon::ChartFormat>(chartFormat);
    m_monthlyReportType = static_cast<PluginQuorvexCommon::MonthlyReportType>(monthlyReportType);
}

void ReportConfig::WriteDataToDataStream(QDataStream& stream) const
{
    // Writes the marker as qint8 and every number as qint32, so the layout does not depend on int
    // or enum size. A new field goes here and in ReadDataFromDataStream at the same place. Raising
    // kRecordVersion makes ReadDataFromDataStream reject records that carry the old marker.
    stream << kRecordVersion << m_id << qint32(m_reportType) << m_name << m_areas << m_sendMail << m_senderName
           << m_senderMailAddr << m_receiverMailAddrs << m_exportFiles << m_exportPath << m_exportChart
           << qint32(m_chartFormat) << m_exportCSV << m_specifyTimeFrame << m_specifyStartTime << m_specifyEndTime
           << m_frequentlyReport << qint32(m_frequency) << m_dailyReport << m_dailyReportTime << m_weeklyReport
           << qint32(m_weeklyReportDay) << m_monthlyReport << qint32(m_monthlyReportType)
           << qint32(m_monthlyReportDay) << qint32(m_reportInterval);
}

QString ReportConfig::getID() const
{
    // indexOf in the manager compares this to find a subscription. It is empty after default
    // construction or after a map without the id key.
    return m_id;
}

PluginQuorvexCommon::ReportType ReportConfig::getReportType()
{
    return m_reportType;
}

QString ReportConfig::getName() const
{
    return m_name;
}

QStringList ReportConfig::getAreas() const
{
    return m_areas;
}

bool ReportConfig::NeedSendMail() const
{
    return m_sendMail;
}

QString ReportConfig::getSenderName() const
{
    return m_senderName;
}

QString ReportConfig::getSenderMailAddr() const
{
    return m_senderMailAddr;
}

QStringList ReportConfig::getReceiverMailAddrs() const
{
    return m_receiverMailAddrs;
}

bool ReportConfig::NeedExportFiles() const
{
    return m_exportFiles;
}

QString ReportConfig::getExportPath() const
{
    // Can be empty when a client map left the key out, because fromMap does not fall back to
    // getDefaultExportPath.
    return m_exportPath;
}

bool ReportConfig::NeedExportChart() const
{
    return m_exportChart;
}

PluginQuorvexCommon::ChartFormat ReportConfig::getChartFormat()
{
    return m_chartFormat;
}

bool ReportConfig::NeedExportCSV() const
{
    return m_exportCSV;
}

bool ReportConfig::HasSpecifyTimeFrame() const
{
    return m_specifyTimeFrame;
}

QTime ReportConfig::getSpecifyStartTime() const
{
    return m_specifyStartTime;
}

QTime ReportConfig::getSpecifyEndTime() const
{
    return m_specifyEndTime;
}

bool ReportConfig::hasFrequentlyReport() const
{
    return m_frequentlyReport;
}

int ReportConfig::getFrequency() const
{
    // Minutes between runs of the frequent schedule, as read; fromMap uses 60 only when the key is
    // absent.
    return m_frequency;
}

bool ReportConfig::hasDailyReport() const
{
    return m_dailyReport;
}

QTime ReportConfig::getDailyReportTime() const
{
    return m_dailyReportTime;
}

bool ReportConfig::hasWeeklyReport() const
{
    return m_weeklyReport;
}

int ReportConfig::getWeeklyReportDay() const
{
    return m_weeklyReportDay;
}

bool ReportConfig::hasMonthlyReport() const
{
    return m_monthlyReport;
}

PluginQuorvexCommon::MonthlyReportType ReportConfig::getMonthlyReportType() const
{
    return m_monthlyReportType;
}

int ReportConfig::getReportInterval() const
{
    return m_reportInterval;
}

int ReportConfig::getMonthlyReportDay() const
{
    // Example: type CalendarMonth with a stored day of 15 returns 1, while any other type returns
    // 15.
    if (m_monthlyReportType == PluginQuorvexCommon::CalendarMonth
        || m_monthlyReportType == PluginQuorvexCommon::CalendarMonthAlt)
        return 1;
    return m_monthlyReportDay;
}

QMap<QString, QVariant> ReportConfig::toMap() const
{
    using namespace PluginQuorvexCommon;
    // Mirrors fromMap key for key, with enums stored as int so that the map holds only plain
    // QVariant types.
    QMap<QString, QVariant> map;
    map.insert(QLatin1String(Key::ExportConfigId), m_id);
    map.insert(QLatin1String(Key::ReportType), int(m_reportType));
    map.insert(QLatin1String(Key::ReportName), m_name);
    map.insert(QLatin1String(Key::ExportAreaIds), m_areas);
    map.insert(QLatin1String(Key::SendMail), m_sendMail);
    map.insert(QLatin1String(Key::SenderName), m_senderName);
    map.insert(QLatin1String(Key::SenderMailAddr), m_senderMailAddr);
    map.insert(QLatin1String(Key::ReceiverMailAddrs), m_receiverMailAddrs);
    map.insert(QLatin1String(Key::ExportFiles), m_exportFiles);
    map.insert(QLatin1String(Key::ExportPath), m_exportPath);
    map.insert(QLatin1String(Key::ExportChart), m_exportChart);
    map.insert(QLatin1String(Key::ChartFormat), int(m_chartFormat));
    map.insert(QLatin1String(Key::ExportCSV), m_exportCSV);
    map.insert(QLatin1String(Key::SpecifyTimeFrame), m_specifyTimeFrame);
    map.insert(QLatin1String(Key::SpecifyStartTime), m_specifyStartTime);
    map.insert(QLatin1String(Key::SpecifyEndTime), m_specifyEndTime);
    map.insert(QLatin1String(Key::FrequentlyReport), m_frequentlyReport);
    map.insert(QLatin1String(Key::ActionFrequency), m_frequency);
    map.insert(QLatin1String(Key::DailyReport), m_dailyReport);
    map.insert(QLatin1String(Key::DailyReportTime), m_dailyReportTime);
    map.insert(QLatin1String(Key::WeeklyReport), m_weeklyReport);
    map.insert(QLatin1String(Key::WeeklyReportDay), m_weeklyReportDay);
    map.insert(QLatin1String(Key::MonthlyReport), m_monthlyReport);
    map.insert(QLatin1String(Key::MonthlyReportType), int(m_monthlyReportType));
    // The stored day, not the result of getMonthlyReportDay, so a trip through the map keeps 15
    // even under a calendar-month type.
    map.insert(QLatin1String(Key::MonthlyReportDay), m_monthlyReportDay);
    map.insert(QLatin1String(Key::ReportInterval), m_reportInterval);
    return map;
}

void ReportConfig::fromMap(const QVariant& data)
{
    using namespace PluginQuorvexCommon;
    // A QVariant that is not a map converts to an empty map. Every field then takes its type's
    // empty value: empty strings and lists, false, 0 for numbers and enums, and a null QTime. The
    // frequency and interval are the exceptions and fall back to 60.
    const QVariantMap map = data.toMap();
    const auto value = [&map](const char* key) { return map.value(QLatin1String(key)); };

    m_id = value(Key::ExportConfigId).toString();
    m_reportType = static_cast<ReportType>(value(Key::ReportType).toInt());
    m_name = value(Key::ReportName).toString();
    m_areas = value(Key::ExportAreaIds).toStringList();
    m_sendMail = value(Key::SendMail).toBool();
    m_senderName = value(Key::SenderName).toString();
    m_senderMailAddr = value(Key::SenderMailAddr).toString();
    m_receiverMailAddrs = value(Key::ReceiverMailAddrs).toStringList();
    m_exportFiles = value(Key::ExportFiles).toBool();
    m_exportPath = value(Key::ExportPath).toString();
    m_exportChart = value(Key::ExportChart).toBool();
    m_chartFormat = static_cast<ChartFormat>(value(Key::ChartFormat).toInt());
    m_exportCSV = value(Key::ExportCSV).toBool();
    m_specifyTimeFrame = value(Key::SpecifyTimeFrame).toBool();
    m_specifyStartTime = value(Key::SpecifyStartTime).toTime();
    m_specifyEndTime = value(Key::SpecifyEndTime).toTime();
    m_frequentlyReport = value(Key::FrequentlyReport).toBool();
    // Without a period the every-N-minutes schedule and the one-day slices would be empty; left
    // out, both take the usual hour.
    m_frequency = map.contains(QLatin1String(Key::ActionFrequency)) ? value(Key::ActionFrequency).toInt()
                                                                    : DefaultMinutes;
    m_dailyReport = value(Key::DailyReport).toBool();
    m_dailyReportTime = value(Key::DailyReportTime).toTime();
    m_weeklyReport = value(Key::WeeklyReport).toBool();
    m_weeklyReportDay = value(Key::WeeklyReportDay).toInt();
    m_monthlyReport = value(Key::MonthlyReport).toBool();
    m_monthlyReportType = static_cast<MonthlyReportType>(value(Key::MonthlyReportType).toInt());
    m_monthlyReportDay = value(Key::MonthlyReportDay).toInt();
    // Only the key's presence is checked. A map without ReportInterval gives 60, while an explicit
    // 0 stays 0.
    m_reportInterval = map.contains(QLatin1String(Key::ReportInterval)) ? value(Key::ReportInterval).toInt()
                                                                        : DefaultMinutes;
}

QString ReportConfig::getPublicPathForAllUsers()
{
    // PUBLIC is tried first, then ALLUSERSPROFILE. With neither set the result is empty, and the
    // callers return paths that begin at /Documents or /Downloads.
    QString path = qEnvironmentVariable("PUBLIC");
    if (path.isEmpty())
        path = qEnvironmentVariable("ALLUSERSPROFILE");
    // fromNativeSeparators leaves backslashes alone off Windows, yet a Windows-style value
    // must still come out with forward slashes.
    return QDir::fromNativeSeparators(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString ReportConfig::getPublicDocumentPathForAllUsers()
{
    // Example: PUBLIC set to C:\Users\Public gives C:/Users/Public/Documents.
    return getPublicPathForAllUsers() + QStringLiteral("/Documents");
}

QString ReportConfig::getPublicDownloadPathForAllUsers()
{
    // Same base as the documents folder. For the example above this gives
    // C:/Users/Public/Downloads.
    return getPublicPathForAllUsers() + QStringLiteral("/Downloads");
}

QString ReportConfig::getDefaultExportPath()
{
    // Computed anew on each call, so objects built after the environment changes take a different
    // default, while existing objects keep theirs.
    return getPublicDocumentPathForAllUsers() + exportPathSuffix();
}
