#pragma once

#include "EventBuckets.h"
#include "IEventDatabaseControl.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVector>

#include <initializer_list>
#include <vector>

class EventConnections;
class QSqlQuery;

// The report reads of the event database: a bucket's sum is the difference of the running totals
// at its two boundaries, read from the slice rows when the buckets allow it and looked up per
// boundary otherwise. A server connection that died since its last use gets one more try.
class EventReports
{
public:
    explicit EventReports(EventConnections& connections);
    Q_DISABLE_COPY(EventReports)

    // The value of each of values' buckets, which start at bounds; false with error when the
    // database does not answer.
    bool bucketValues(const IEventDatabaseControl::RuleFilter& filter, int mode, const std::vector<qint64>& bounds,
                      int intervalMinutes, QVector<qint64>* values, QString* error);

private:
    using Boundary = EventBuckets::Boundary;

    // at gets the boundaries of every series, or with totals set those of all series in the first
    // series' slots.
    bool readWithRetry(int mode, const QString& pairsParameter, const std::vector<qint64>& bounds, int pairCount,
                       bool onSlices, std::vector<Boundary>* at, bool* totals, QString* error);
    // Each bucket's value from the boundaries of every series.
    bool valuesFromSeries(int mode, const QString& pairsParameter, const std::vector<Boundary>& at,
                          const std::vector<qint64>& bounds, int pairCount, QVector<qint64>* values, QString* error);
    // From the slice rows when every boundary is a half hour and the buckets are at most an hour
    // wide: the totals of all series per half hour, in the first series' slots (for levels also the
    // latest last row and run start); false in answered, without error, when some series has no
    // slice row at some boundary, or for levels when a run begins inside a bucket.
    bool readSliceSums(int mode, const QString& pairsParameter, const std::vector<qint64>& bounds, int pairCount,
                       std::vector<Boundary>* boundaries, bool* answered, QString* error);
    // Each series' slice rows, and its last row before the range's end for the boundaries past it.
    bool readSliceBoundaries(const QString& pairsParameter, const std::vector<qint64>& bounds, int pairCount,
                             std::vector<Boundary>* boundaries, QString* error);
    bool readBoundaries(int mode, const QString& pairsParameter, const QString& boundsParameter, int pairCount,
                        int boundCount, std::vector<Boundary>* boundaries, QString* error);
    bool countDistinctMinutes(const QString& pairsParameter, qint64 from, qint64 to, qint64* count, QString* error);
    bool isServer() const;
    // The kept statement, bound to values and run; null, with error set, when it fails.
    QSqlQuery* run(int statement, std::initializer_list<QVariant> values, QString* error);

    EventConnections& m_connections;
};
