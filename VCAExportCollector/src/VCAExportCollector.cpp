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
#include <cmath>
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

// People present times the time they were present, in person-milliseconds: each slice's
// occupancy over its length, the last one cut at the range end and a slice under way at now.
double presenceMSecs(const SumListResult& stay, const QDateTime& rangeEnd, int intervalMinutes, qint64 nowMs)
{
    const qint64 endMs = rangeEnd.toMSecsSinceEpoch();
    const qint64 intervalMs = qint64(qMax(intervalMinutes, 0)) * 60000;
    double presence = 0;
    for (int i = 0; i < stay.sumList.size(); ++i) {
        const QDateTime sliceStart = stay.dtList.value(i);
        if (!sliceStart.isValid() || stay.sumList.at(i) <= 0)
            continue;
        const qint64 startMs = sliceStart.toMSecsSinceEpoch();
        qint64 sliceEndMs = qMin(startMs + intervalMs, endMs);
        if (startMs <= nowMs && nowMs < sliceEndMs)
            sliceEndMs = nowMs;
        if (sliceEndMs > startMs)
            presence += double(stay.sumList.at(i)) * double(sliceEndMs - startMs);
    }
    return presence;
}

// The entries of the same window one day before startDate. While the first day is still under
// way, yesterday counts only as far into its window as today has got, so that a report of the
// day so far is not held against a whole day.
qint64 entriesOfDayBefore(IEventDatabaseControl* database, const IEventDatabaseControl::RuleFilter& inFilter,
                          const QDate& startDate, const QTime& windowStart, const QTime& windowEnd,
                          int intervalMinutes, const QDateTime& now, bool* read)
{
    const QDate dayBefore = startDate.addDays(-1);
    const QDateTime rangeStart(dayBefore, windowStart);
    QDateTime rangeEnd(windowEnd < windowStart ? startDate : dayBefore, windowEnd);
    const QDateTime firstDayEnd(windowEnd < windowStart ? startDate.addDays(1) : startDate, windowEnd);
    if (now.isValid() && now < firstDayEnd)
        rangeEnd = qMin(rangeEnd, now.addDays(-1));
    if (rangeEnd <= rangeStart)
        return 0;
    SumListResult dayBeforeIn;
    *read = database->QuerySumList(QStringLiteral("VCA"), inFilter, IEventDatabaseControl::SumMode, rangeStart,
                                   rangeEnd, intervalMinutes, 0, dayBeforeIn, true)
        && *read;
    return dayBeforeIn.sumOfAll;
}

// One area of this station, three series a day, then the figures of the summary: the average
// stay and the entries of the day before. On whichever thread calls it; now is the moment the
// report is made. Stops before the next day once stopping is set. False when the event database
// could not be read (the report then lacks counts it should have).
bool collectArea(IEventDatabaseControl* database, const QDate& startDate, const QDate& endDate,
                 const QTime& windowStart, const QTime& windowEnd, int intervalMinutes, const AreaInfo& areaInfo,
                 AreaReport& report, int rawCounterFlag, const QDateTime& now,
                 const std::atomic<bool>* stopping = nullptr)
{
    report.areaName = areaInfo.areaName;
    // An invalid date (a garbled relayed request) has no days at all.
    if (!startDate.isValid() || !endDate.isValid())
        return false;
    // A start after the end is a report of no days: the area's name alone, nothing to read.
    const qint64 dayCount = startDate.daysTo(endDate) + 1;
    if (dayCount <= 0)
        return true;
    if (!database) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, Event database control is not available",
                 "VCAExportCollector::QueryReportOfArea");
        return false;
    }

    const QString category = QStringLiteral("VCA");
    const IEventDatabaseControl::RuleFilter inFilter = ruleFilter(areaInfo, rawCounterFlag, QStringLiteral("_in"));
    const IEventDatabaseControl::RuleFilter outFilter = ruleFilter(areaInfo, rawCounterFlag, QStringLiteral("_out"));
    const IEventDatabaseControl::RuleFilter stayFilter = ruleFilter(areaInfo, rawCounterFlag, QStringLiteral("_stay"));
    const qint64 nowMs = now.isValid() ? now.toMSecsSinceEpoch() : std::numeric_limits<qint64>::max();
    double presence = 0;
    bool read = true;
    for (qint64 d = 0; d < dayCount && !(stopping && *stopping); ++d) {
        const QDate day = startDate.addDays(d);
        const QDateTime rangeStart(day, windowStart);
        // A window that ends before it starts runs over midnight into the next day.
        const QDateTime rangeEnd(windowEnd < windowStart ? day.addDays(1) : day, windowEnd);

        AreaReport dayReport;
        read = database->QuerySumList(category, inFilter, IEventDatabaseControl::SumMode, rangeStart, rangeEnd,
                                      intervalMinutes, 0, dayReport.sumListIn, true)
            && read;
        read = database->QuerySumList(category, outFilter, IEventDatabaseControl::SumMode, rangeStart, rangeEnd,
                                      intervalMinutes, 0, dayReport.sumListOut, true)
            && read;
        read = database->QuerySumList(category, stayFilter, IEventDatabaseControl::OccupancyMode, rangeStart,
                                      rangeEnd, intervalMinutes, 0, dayReport.sumListStay, false)
            && read;
        clampStay(dayReport.sumListStay);
        presence += presenceMSecs(dayReport.sumListStay, rangeEnd, intervalMinutes, nowMs);

        mergeDay(report.sumListIn, dayReport.sumListIn);
        mergeDay(report.sumListOut, dayReport.sumListOut);
        mergeDay(report.sumListStay, dayReport.sumListStay);
    }
    if (stopping && *stopping)
        return read;

    // Little's law: the time present summed over everyone, shared out over those who came in.
    const qint64 entries = report.sumListIn.sumOfAll;
    report.avgResidenceTime = entries > 0 ? std::round(presence / 60000.0 / double(entries)) : 0.0;
    report.yesterdaySumOfAllIn =
        entriesOfDayBefore(database, inFilter, startDate, windowStart, windowEnd, intervalMinutes, now, &read);
    return read;
}

} // namespace

VCAExportCollector::VCAExportCollector() = default;

VCAExportCollector::~VCAExportCollector()
{
    stopping = true;
    workers.clear();
    workers.waitForDone();
}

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
    queries[queryId].callback = std::move(callback);
    QList<AreaInfo> areas;
    // A failed lookup is logged there and leaves no areas: the query completes empty.
    QueryAreaInfo(areas);

    QList<AreaInfo> localAreas;
    for (const AreaInfo& area : qAsConst(areas)) {
        if (!areaIds.isEmpty() && !areaIds.contains(area.areaID))
            continue;
        if (area.stationRelayPath.isEmpty()) {
            localAreas.append(area);
            continue;
        }
        const QVariantList payload { startDate,          endDate,         area.toVariant(), windowStart,
                                     windowEnd,          intervalMinutes, rawCounterFlag };
        // The host may answer after the plug-in has let the collector go.
        const QPointer<VCAExportCollector> self(this);
        const QString areaId = area.areaID;
        const RelayReplyCallback reply = [self, queryId, areaId](bool success, QVariant data, QString code,
                                                                 QString message, bool final) {
            if (self)
                self->RelayQueryReportCallback(success, std::move(data), std::move(code), std::move(message), final,
                                               queryId, areaId);
        };
        if (relayControl
            && relayControl->RelayPluginRequest(ownPluginId, requestName, payload, 1, area.stationRelayPath, reply)) {
            queries[queryId].relayedAreaNames.insert(areaId, area.areaName);
            queries[queryId].pendingAreaIds.append(areaId);
        } else {
            KORB_LOG(VCAExportCollectorLog(), LogError, "%s, Relay plugin request from plugin server failed",
                     "VCAExportCollector::QueryReport");
            queries[queryId].failedAreas.append(
                QStringLiteral("the area %1 (its station %2 cannot be asked)").arg(area.areaName, area.stationRelayPath));
        }
    }

    // The query id is the moment the query started, which is "now" for every area of it.
    if (!localAreas.isEmpty())
        CollectLocalAreas(queryId, localAreas, startDate, endDate, windowStart, windowEnd, intervalMinutes,
                          rawCounterFlag,
                          QDateTime::fromMSecsSinceEpoch(queryId));
    // With nothing to wait for, the query still completes later, as every other one does.
    if (!queries[queryId].localPending && queries[queryId].pendingAreaIds.isEmpty())
        QMetaObject::invokeMethod(this, [this, queryId] { CompleteIfDone(queryId); }, Qt::QueuedConnection);
}

void VCAExportCollector::CollectLocalAreas(qint64 queryId, const QList<AreaInfo>& areas, const QDate& startDate,
                                           const QDate& endDate, const QTime& windowStart, const QTime& windowEnd,
                                           int intervalMinutes, int rawCounterFlag, const QDateTime& now)
{
    queries[queryId].localPending = true;
    // Raw: the destructor waits for this worker, and the collector holds the database till then.
    IEventDatabaseControl* const database = eventDatabase.data();
    workers.start([=] {
        QList<AreaReport> reports;
        QStringList unread;
        for (const AreaInfo& area : areas) {
            AreaReport report;
            if (!collectArea(database, startDate, endDate, windowStart, windowEnd, intervalMinutes, area, report,
                             rawCounterFlag, now, &stopping))
                unread.append(area.areaName);
            reports.append(report);
        }
        // The collector is alive while its workers run; an answer still queued when it is
        // destroyed is dropped with it.
        QMetaObject::invokeMethod(
            this, [this, queryId, reports, unread] { LocalAreasCollected(queryId, reports, unread); },
            Qt::QueuedConnection);
    });
}

void VCAExportCollector::LocalAreasCollected(qint64 queryId, const QList<AreaReport>& reports,
                                             const QStringList& unreadAreas)
{
    const auto record = queries.find(queryId);
    if (record == queries.end()) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, The query id (%s) not found",
                 "VCAExportCollector::LocalAreasCollected", decimal(queryId).constData());
        return;
    }
    record->localReports = reports;
    record->localPending = false;
    for (const QString& name : unreadAreas)
        record->failedAreas.append(
            QStringLiteral("the area %1 (its counts could not be read from the event database)").arg(name));
    CompleteIfDone(queryId);
}

void VCAExportCollector::RelayQueryReportCallback(bool success, QVariant data, QString code, QString message,
                                                  bool /*final*/, qint64 queryId, QString areaId)
{
    static const char func[] = "VCAExportCollector::RelayQueryReportCallback";
    const auto record = queries.find(queryId);
    const bool answered = success && code == QLatin1String("0");
    if (!answered)
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, relay query report of query id (%s), area id (%s) failed",
                 func, decimal(queryId).constData(), areaId.toLocal8Bit().constData());
    if (record == queries.end()) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, The query id (%s) not found", func,
                 decimal(queryId).constData());
        return;
    }
    // Only a reply that was still awaited counts, so a stray second reply changes nothing.
    if (!record->pendingAreaIds.removeOne(areaId))
        return;
    if (answered) {
        AreaReport report;
        report.fromVariant(data);
        record->relayedReports.append(report);
    } else {
        const QString why = !message.isEmpty() ? message
            : success ? QStringLiteral("its station answered code %1").arg(code)
                      : QStringLiteral("its station did not answer");
        record->failedAreas.append(
            QStringLiteral("the area %1 (%2)").arg(record->relayedAreaNames.value(areaId, areaId), why));
    }
    CompleteIfDone(queryId);
}

void VCAExportCollector::CompleteIfDone(qint64 queryId)
{
    const auto record = queries.find(queryId);
    if (record == queries.end() || record->completed || record->localPending || !record->pendingAreaIds.isEmpty())
        return;
    record->completed = true;
    // A copy: the callback usually takes the reports, and the record with them.
    const std::function<void(qint64)> callback = record->callback;
    if (callback)
        callback(queryId);
}

bool VCAExportCollector::QueryReportOfArea(const QDate& startDate, const QDate& endDate, const QTime& windowStart,
                                           const QTime& windowEnd, int intervalMinutes, const AreaInfo& areaInfo,
                                           AreaReport& report, int rawCounterFlag)
{
    return collectArea(eventDatabase.data(), startDate, endDate, windowStart, windowEnd, intervalMinutes, areaInfo,
                       report, rawCounterFlag, QDateTime::fromMSecsSinceEpoch(CurrentMSecsSinceEpoch()));
}

bool VCAExportCollector::GetReport(qint64 queryId, QList<AreaReport>& reports, bool take)
{
    const auto record = queries.find(queryId);
    if (record == queries.end()) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, The query id (%s) not found", "VCAExportCollector::GetReport",
                 decimal(queryId).constData());
        return false;
    }
    reports = record->localReports + record->relayedReports;
    if (take)
        queries.erase(record);
    return true;
}

QStringList VCAExportCollector::FailedAreas(qint64 queryId) const
{
    const auto record = queries.constFind(queryId);
    return record == queries.cend() ? QStringList() : record->failedAreas;
}

bool VCAExportCollector::QueryAreaInfo(QList<AreaInfo>& areaInfoList)
{
    return areaInfoControl.QueryAreaInfo(areaInfoList);
}

bool VCAExportCollector::QueryAreaInfoById(const QString& areaId, AreaInfo& areaInfo)
{
    return areaInfoControl.QueryAreaInfoById(areaId, areaInfo);
}
