#include "VCAExportCollector.h"

#include "IEventDatabaseControl.h"
#include "IFrameworkTools.h"
#include "IRelayControl.h"
#include "VCAExportCollectorLog.h"

#include <QDateTime>
#include <QMetaType>
#include <QPointer>
#include <QVariantList>

#include <atomic>
#include <limits>
#include <utility>

namespace {

using SumListResult = IEventDatabaseControl::SumListResult;

// Every camera of the area with its rule keys, e.g. Door_1min_in for per-minute counters.
IEventDatabaseControl::RuleFilter ruleFilter(const AreaInfo& area, int rawCounterFlag, const QString& suffix)
{
    IEventDatabaseControl::RuleFilter filter;
    for (const RuleInfoOfCam& camera : area.ruleInfoOfCamList) {
        QSet<QString> keys;
        for (const QString& rule : camera.ruleNameList)
            keys.insert(rule + (rawCounterFlag == 0 ? QStringLiteral("_1min") : QString()) + suffix);
        filter.insert(qMakePair(camera.camID, keys));
    }
    return filter;
}

// Occupancy can come out negative when exits were counted that were never counted in; nobody
// present is the most that can be said then.
void clampStay(SumListResult& stay)
{
    bool troughTimesCleared = false;
    for (int i = 0; i < stay.sumList.size(); ++i) {
        if (stay.sumList.at(i) > 0)
            continue;
        stay.sumList[i] = 0;
        stay.troughVal = 0;
        if (!troughTimesCleared) {
            stay.troughDtList.clear();
            troughTimesCleared = true;
        }
        stay.troughDtList.append(stay.dtList.value(i));
    }
}

void mergeDay(SumListResult& into, const SumListResult& day)
{
    into.sumList += day.sumList;
    into.dtList += day.dtList;
    into.sumOfAll += day.sumOfAll;
    if (day.peakVal > into.peakVal) {
        into.peakVal = day.peakVal;
        into.peakDtList = day.peakDtList;
    } else if (day.peakVal == into.peakVal) {
        into.peakDtList += day.peakDtList;
    }
    if (day.troughVal < into.troughVal) {
        into.troughVal = day.troughVal;
        into.troughDtList = day.troughDtList;
    } else if (day.troughVal == into.troughVal) {
        into.troughDtList += day.troughDtList;
    }
}

QByteArray decimal(qint64 value)
{
    return QByteArray::number(value);
}

} // namespace

VCAExportCollector::VCAExportCollector() = default;

VCAExportCollector::~VCAExportCollector() = default;

bool VCAExportCollector::Init(IFrameworkTools* tools, const QString& pluginId, const QString& name)
{
    static const char func[] = "VCAExportCollector::Init";
    ownPluginId = pluginId;
    requestName = name;

    IEventDatabaseControlFactory* factory = tools ? tools->GetEventDatabaseControlFactory() : nullptr;
    if (!factory) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, Get event database control factory from plugin server failed",
                 func);
        return false;
    }
    if (!factory->GetEventDatabaseControl(eventDatabase) || !eventDatabase) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, Get event database control from plugin server failed", func);
        return false;
    }
    relayControl = tools->GetRelayControl();
    if (!relayControl) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, Get relay control from plugin server failed", func);
        return false;
    }
    areaInfoControl.SetLocalPluginCommunication(tools->GetLocalPluginCommunication());
    qRegisterMetaType<qint64>("QueryID");
    return true;
}

qint64 VCAExportCollector::CurrentMSecsSinceEpoch() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 VCAExportCollector::NextQueryId() const
{
    // Two queries started in the same millisecond, by this collector or another one in the
    // process, would otherwise share one record; the later one takes the next free number.
    static std::atomic<qint64> lastId { std::numeric_limits<qint64>::min() };
    const qint64 now = CurrentMSecsSinceEpoch();
    qint64 last = lastId.load();
    qint64 id = 0;
    do {
        id = now > last ? now : last + 1;
    } while (!lastId.compare_exchange_weak(last, id));
    return id;
}

void VCAExportCollector::QueryReport(const QDate& startDate, const QDate& endDate, QStringList areaIds,
                                     std::function<void(qint64)> callback, int rawCounterFlag, int intervalMinutes,
                                     const QTime& windowStart, const QTime& windowEnd)
{
    const qint64 queryId = NextQueryId();
    QList<AreaInfo> areas;
    // A failed lookup is logged there and leaves no areas: the query completes empty.
    QueryAreaInfo(areas);

    for (const AreaInfo& area : qAsConst(areas)) {
        if (!areaIds.isEmpty() && !areaIds.contains(area.areaID))
            continue;
        if (area.stationRelayPath.isEmpty()) {
            AreaReport report;
            QueryReportOfArea(startDate, endDate, windowStart, windowEnd, intervalMinutes, area, report, rawCounterFlag);
            queries[queryId].reports.append(report);
            continue;
        }
        const QVariantList payload { startDate,          endDate,         area.toVariant(), windowStart,
                                     windowEnd,          intervalMinutes, rawCounterFlag };
        // The host may answer after the plug-in has let the collector go.
        const QPointer<VCAExportCollector> self(this);
        const QString areaId = area.areaID;
        const RelayReplyCallback reply = [self, queryId, areaId, callback](bool success, QVariant data, QString code,
                                                                            QString message, bool final) {
            if (self)
                self->RelayQueryReportCallback(success, std::move(data), std::move(code), std::move(message), final,
                                               queryId, areaId, callback);
        };
        if (relayControl
            && relayControl->RelayPluginRequest(ownPluginId, requestName, payload, 1, area.stationRelayPath, reply)) {
            queries[queryId].pendingAreaIds.append(areaId);
        } else {
            KORB_LOG(VCAExportCollectorLog(), LogError, "%s, Relay plugin request from plugin server failed",
                     "VCAExportCollector::QueryReport");
        }
    }

    if (queries[queryId].pendingAreaIds.isEmpty() && callback)
        callback(queryId);
}

void VCAExportCollector::RelayQueryReportCallback(bool success, QVariant data, QString code, QString /*message*/,
                                                  bool /*final*/, qint64 queryId, QString areaId,
                                                  std::function<void(qint64)> callback)
{
    static const char func[] = "VCAExportCollector::RelayQueryReportCallback";
    const auto record = queries.find(queryId);
    if (success && code == QLatin1String("0")) {
        AreaReport report;
        report.fromVariant(data);
        if (record != queries.end())
            record->reports.append(report);
    } else {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, relay query report of query id (%s), area id (%s) failed",
                 func, decimal(queryId).constData(), areaId.toLocal8Bit().constData());
    }
    if (record == queries.end()) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, The query id (%s) not found", func,
                 decimal(queryId).constData());
        return;
    }
    // Only the reply that empties the list completes the query, so a stray second reply
    // cannot complete it twice.
    if (record->pendingAreaIds.removeOne(areaId) && record->pendingAreaIds.isEmpty() && callback)
        callback(queryId);
}

void VCAExportCollector::QueryReportOfArea(const QDate& startDate, const QDate& endDate, const QTime& windowStart,
                                           const QTime& windowEnd, int intervalMinutes, const AreaInfo& areaInfo,
                                           AreaReport& report, int rawCounterFlag)
{
    report.areaName = areaInfo.areaName;
    const qint64 dayCount = startDate.daysTo(endDate) + 1;
    // An invalid date (a garbled relayed request) has no days at all.
    if (dayCount <= 0 || !startDate.isValid() || !endDate.isValid())
        return;
    if (!eventDatabase) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, Event database control is not available",
                 "VCAExportCollector::QueryReportOfArea");
        return;
    }

    const QString category = QStringLiteral("VCA");
    const IEventDatabaseControl::RuleFilter inFilter = ruleFilter(areaInfo, rawCounterFlag, QStringLiteral("_in"));
    const IEventDatabaseControl::RuleFilter outFilter = ruleFilter(areaInfo, rawCounterFlag, QStringLiteral("_out"));
    const IEventDatabaseControl::RuleFilter stayFilter = ruleFilter(areaInfo, rawCounterFlag, QStringLiteral("_stay"));
    for (qint64 d = 0; d < dayCount; ++d) {
        const QDate day = startDate.addDays(d);
        const QDateTime rangeStart(day, windowStart);
        // A window that ends before it starts runs over midnight into the next day.
        const QDateTime rangeEnd(windowEnd < windowStart ? day.addDays(1) : day, windowEnd);

        AreaReport dayReport;
        eventDatabase->QuerySumList(category, inFilter, IEventDatabaseControl::SumMode, rangeStart, rangeEnd,
                                    intervalMinutes, 0, dayReport.sumListIn, true);
        eventDatabase->QuerySumList(category, outFilter, IEventDatabaseControl::SumMode, rangeStart, rangeEnd,
                                    intervalMinutes, 0, dayReport.sumListOut, true);
        eventDatabase->QuerySumList(category, stayFilter, IEventDatabaseControl::OccupancyMode, rangeStart, rangeEnd,
                                    intervalMinutes, 0, dayReport.sumListStay, false);
        clampStay(dayReport.sumListStay);

        mergeDay(report.sumListIn, dayReport.sumListIn);
        mergeDay(report.sumListOut, dayReport.sumListOut);
        mergeDay(report.sumListStay, dayReport.sumListStay);
    }
}

bool VCAExportCollector::GetReport(qint64 queryId, QList<AreaReport>& reports, bool take)
{
    const auto record = queries.find(queryId);
    if (record == queries.end()) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, The query id (%s) not found", "VCAExportCollector::GetReport",
                 decimal(queryId).constData());
        return false;
    }
    if (take) {
        reports = std::move(record->reports);
        queries.erase(record);
    } else {
        reports = record->reports;
    }
    return true;
}

bool VCAExportCollector::QueryAreaInfo(QList<AreaInfo>& areaInfoList)
{
    return areaInfoControl.QueryAreaInfo(areaInfoList);
}

bool VCAExportCollector::QueryAreaInfoById(const QString& areaId, AreaInfo& areaInfo)
{
    return areaInfoControl.QueryAreaInfoById(areaId, areaInfo);
}
