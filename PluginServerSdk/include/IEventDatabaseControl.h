#pragma once

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <limits>

// The host's event database: counter rows of the site's cameras, aggregated into time buckets.
class IEventDatabaseControl
{
public:
    // One counting series over a time range.
    struct SumListResult
    {
        QList<qint64> sumList;  // one value per bucket
        QList<QDateTime> dtList; // start of each bucket, parallel to sumList
        qint64 sumOfAll = 0;
        qint64 peakVal = std::numeric_limits<qint64>::min();
        qint64 troughVal = std::numeric_limits<qint64>::max();
        QList<QDateTime> peakDtList;
        QList<QDateTime> troughDtList;
    };

    // Camera id and the rule keys of that camera to count.
    using RuleFilter = QSet<QPair<QString, QSet<QString>>>;

    enum Mode { SumMode = 0, OccupancyMode = 1 };

    virtual ~IEventDatabaseControl() = default;
    // Fills result with one bucket of intervalMinutes per bucket start in [start, end).
    // Mode 0 sums the rows of a bucket; mode 1 is the rounded mean of its per-minute values.
    virtual bool QuerySumList(const QString& category, const RuleFilter& filter, int mode, const QDateTime& start,
                              const QDateTime& end, int intervalMinutes, int reserved, SumListResult& result,
                              bool flag) = 0;
};

class IEventDatabaseControlFactory
{
public:
    virtual ~IEventDatabaseControlFactory() = default;
    // True and a non-null control on success.
    virtual bool GetEventDatabaseControl(QSharedPointer<IEventDatabaseControl>& control) = 0;
};
