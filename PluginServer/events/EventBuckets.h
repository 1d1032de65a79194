#pragma once

#include "IEventDatabaseControl.h"

#include <QDateTime>
#include <QList>
#include <QVector>

#include <vector>

// The arithmetic of time buckets: their boundaries in epoch seconds, a bucket's value from the
// running totals at its two boundaries, and the reply the plug-ins read.
namespace EventBuckets {

// A bucket list longer than this is a caller's mistake (a year of 1-minute buckets fits).
constexpr qint64 kMaxBuckets = 1000000;

// The totals of a series (or of all series) at a bucket boundary.
struct Boundary
{
    qint64 minute = 0; // of the last row before the boundary
    qint64 runValue = 0;
    qint64 runCount = 0;
    qint64 runStart = 0;
    bool found = false;
};

// The minutes [first, last] (epoch seconds) of one series' rows in a bucket.
struct MinuteSpan
{
    qint64 first;
    qint64 last;
};

qint64 floorDiv(qint64 a, qint64 b);
qint64 ceilDiv(qint64 a, qint64 b);
// sum / count rounded half away from zero, without going through a double.
qint64 roundedMean(qint64 sum, qint64 count);

// Bucket k holds the rows whose minute starts in [bounds[k], bounds[k + 1]).
std::vector<qint64> bucketBounds(qint64 startMs, qint64 endMs, qint64 intervalMs, qint64 bucketCount);
// The boundaries as one statement parameter: a JSON list on SQLite, an array on the server.
QString boundsParameter(const std::vector<qint64>& bounds, bool server);
// How many minutes the spans cover together.
qint64 coveredMinutes(std::vector<MinuteSpan>& spans);
// Each bucket's value from the totals of all series at its boundaries.
void valuesFromTotals(int mode, const std::vector<Boundary>& at, const std::vector<qint64>& bounds,
                      QVector<qint64>* values);
QList<QDateTime> bucketStarts(const QDateTime& start, qint64 startMs, qint64 intervalMs, int count);
// The values with their bucket starts, sum, peaks and troughs.
void fillResult(const QDateTime& start, qint64 startMs, qint64 intervalMs, const QVector<qint64>& values,
                IEventDatabaseControl::SumListResult& result);

} // namespace EventBuckets
