#pragma once

#include "AreaInfo.h"
#include "AreaInfoControl.h"
#include "AreaReport.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTime>
#include <QVariant>

#include <atomic>
#include <functional>

class IEventDatabaseControl;
class IFrameworkTools;
class IRelayControl;

// Collects one counting report per area of a report period, locally from the event database
// or through the relay from the area's own station. The local areas of a query are computed
// on a worker thread, so a long report does not hold up the event loop.
class VCAExportCollector : public QObject
{
    Q_OBJECT
public:
    VCAExportCollector();
    // Waits for the local computation under way, which stops at the next day.
    ~VCAExportCollector() override;
    Q_DISABLE_COPY(VCAExportCollector)

    virtual bool Init(IFrameworkTools* tools, const QString& pluginId, const QString& requestName);
    // Calls callback with the query id once, later, from the event loop, when the local areas
    // are computed and no relayed reply is outstanding; never after the collector is destroyed.
    // An empty id list means every area.
    virtual void QueryReport(const QDate& startDate, const QDate& endDate, QStringList areaIds,
                             std::function<void(qint64)> callback, int rawCounterFlag, int intervalMinutes,
                             const QTime& windowStart, const QTime& windowEnd);
    // Computes one area of this station from the event database, day by day, on the calling
    // thread, with the average stay and the entries of the same window on the day before.
    // False when the event database could not be read; the report then lacks counts.
    virtual bool QueryReportOfArea(const QDate& startDate, const QDate& endDate, const QTime& windowStart,
                                   const QTime& windowEnd, int intervalMinutes, const AreaInfo& areaInfo,
                                   AreaReport& report, int rawCounterFlag);
    // The local areas in area order, then the relayed ones in reply order. take also forgets the
    // query, which then never completes.
    virtual bool GetReport(qint64 queryId, QList<AreaReport>& reports, bool take);
    // The areas of a query that could not be reported (their station did not answer), named for
    // a person; ask before the report is taken.
    virtual QStringList FailedAreas(qint64 queryId) const;
    virtual bool QueryAreaInfo(QList<AreaInfo>& areaInfoList);
    virtual bool QueryAreaInfoById(const QString& areaId, AreaInfo& areaInfo);

protected:
    // The clock that query ids, and the moment a report is made, are taken from.
    virtual qint64 CurrentMSecsSinceEpoch() const;

private:
    struct QueryRecord
    {
        std::function<void(qint64)> callback;
        bool localPending = false;
        bool completed = false;
        QStringList pendingAreaIds; // relayed
        QHash<QString, QString> relayedAreaNames; // by id
        QStringList failedAreas;
        QList<AreaReport> localReports;
        QList<AreaReport> relayedReports;
    };

    qint64 NextQueryId() const;
    void CollectLocalAreas(qint64 queryId, const QList<AreaInfo>& areas, const QDate& startDate, const QDate& endDate,
                           const QTime& windowStart, const QTime& windowEnd, int intervalMinutes, int rawCounterFlag,
                           const QDateTime& now);
    void LocalAreasCollected(qint64 queryId, const QList<AreaReport>& reports, const QStringList& unreadAreas);
    void RelayQueryReportCallback(bool success, QVariant data, QString code, QString message, bool final,
                                  qint64 queryId, QString areaId);
    // Completes the query when nothing of it is outstanding any more.
    void CompleteIfDone(qint64 queryId);

    QString ownPluginId;
    QString requestName;
    AreaInfoControl areaInfoControl;
    QSharedPointer<IEventDatabaseControl> eventDatabase;
    IRelayControl* relayControl = nullptr;
    QMap<qint64, QueryRecord> queries;
    // Ours, so that none of the collector's code runs once it is gone: the plug-in library is
    // unloaded right after.
    QThreadPool workers;
    std::atomic<bool> stopping { false };
};
