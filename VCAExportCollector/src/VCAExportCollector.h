#pragma once

#include "AreaInfo.h"
#include "AreaInfoControl.h"
#include "AreaReport.h"

#include <QDate>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QVariant>

#include <functional>

class IEventDatabaseControl;
class IFrameworkTools;
class IRelayControl;

// Collects one counting report per area of a report period, locally from the event database
// or through the relay from the area's own station.
class VCAExportCollector : public QObject
{
    Q_OBJECT
public:
    VCAExportCollector();
    ~VCAExportCollector() override;
    Q_DISABLE_COPY(VCAExportCollector)

    virtual bool Init(IFrameworkTools* tools, const QString& pluginId, const QString& requestName);
    // Calls callback with the query id once no relayed reply is outstanding; that may happen
    // before this returns. An empty id list means every area.
    virtual void QueryReport(const QDate& startDate, const QDate& endDate, QStringList areaIds,
                             std::function<void(qint64)> callback, int rawCounterFlag, int intervalMinutes,
                             const QTime& windowStart, const QTime& windowEnd);
    // Computes one area of this station from the event database, day by day.
    virtual void QueryReportOfArea(const QDate& startDate, const QDate& endDate, const QTime& windowStart,
                                   const QTime& windowEnd, int intervalMinutes, const AreaInfo& areaInfo,
                                   AreaReport& report, int rawCounterFlag);
    // take moves the reports out and forgets the query; otherwise they are copied.
    virtual bool GetReport(qint64 queryId, QList<AreaReport>& reports, bool take);
    virtual bool QueryAreaInfo(QList<AreaInfo>& areaInfoList);
    virtual bool QueryAreaInfoById(const QString& areaId, AreaInfo& areaInfo);

protected:
    // The clock that query ids are taken from.
    virtual qint64 CurrentMSecsSinceEpoch() const;

private:
    struct QueryRecord
    {
        QStringList pendingAreaIds;
        QList<AreaReport> reports;
    };

    qint64 NextQueryId() const;
    void RelayQueryReportCallback(bool success, QVariant data, QString code, QString message, bool final,
                                  qint64 queryId, QString areaId, std::function<void(qint64)> callback);

    QString ownPluginId;
    QString requestName;
    AreaInfoControl areaInfoControl;
    QSharedPointer<IEventDatabaseControl> eventDatabase;
    IRelayControl* relayControl = nullptr;
    QMap<qint64, QueryRecord> queries;
};
