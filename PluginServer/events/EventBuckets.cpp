#include "EventBuckets.h"

#include <QTimeZone>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace EventBuckets {

qint64 floorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

qint64 ceilDiv(qint64 a, qint64 b)
{
    return -floorDiv(-a, b);
}

qint64 roundedMean(qint64 sum, qint64 count)
{
    const qint64 quotient = sum / count;
    const qint64 remainder = sum % count;
    if (2 * (remainder < 0 ? -remainder : remainder) >= count)
        return quotient + (sum < 0 ? -1 : 1);
    return quotient;
}

QList<QDateTime> bucketStarts(const QDateTime& start, qint64 startMs, qint64 intervalMs, int count)
{
    // Every local date-time made costs a time-zone conversion, which dominates a small query. A
    // report asks for the same days again and again (three series per area and day, every area
    // over the same days), so the lists made are kept, a few hundred per thread: queries run on
    // several at once.
    // Keyed by instant and zone without converting start again: comparing local date-times
    // converts both.
    using Key = std::tuple<qint64, qint64, int, int, int, QByteArray>;
    constexpr size_t kKeptLists = 512;
    thread_local std::map<Key, QList<QDateTime>> cache;
    const Qt::TimeSpec spec = start.timeSpec();
    const int offset = spec == Qt::OffsetFromUTC ? start.offsetFromUtc() : 0;
    Key key(startMs, intervalMs, count, int(spec), offset,
            spec == Qt::TimeZone ? start.timeZone().id() : QByteArray());
    const auto known = cache.find(key);
    if (known != cache.end())
        return known->second;
    QList<QDateTime> starts;
    starts.reserve(count);
    for (int k = 0; k < count; ++k) {
        // Elapsed-time arithmetic: on a daylight-saving day every bucket is still interval long.
        QDateTime bucketStart = start;
        bucketStart.setMSecsSinceEpoch(startMs + k * intervalMs);
        starts.append(bucketStart);
    }
    if (cache.size() >= kKeptLists)
        cache.clear();
    cache.emplace(std::move(key), starts);
    return starts;
}

qint64 coveredMinutes(std::vector<MinuteSpan>& spans)
{
    std::sort(spans.begin(), spans.end(), [](const MinuteSpan& a, const MinuteSpan& b) { return a.first < b.first; });
    qint64 minutes = 0;
    qint64 coveredTo = std::numeric_limits<qint64>::min(); // the last minute counted so far
    for (const MinuteSpan& span : spans) {
        const qint64 from = std::max(span.first, coveredTo + 60);
        if (span.last >= from)
            minutes += (span.last - from) / 60 + 1;
        coveredTo = std::max(coveredTo, span.last);
    }
    return minutes;
}

std::vector<qint64> bucketBounds(qint64 startMs, qint64 endMs, qint64 intervalMs, qint64 bucketCount)
{
    // A minute belongs to a range when its first millisecond does.
    std::vector<qint64> bounds(size_t(bucketCount) + 1);
    for (qint64 k = 0; k < bucketCount; ++k)
        bounds[size_t(k)] = ceilDiv(startMs + k * intervalMs, 1000);
    bounds[size_t(bucketCount)] = ceilDiv(endMs, 1000);
    return bounds;
}

QString boundsParameter(const std::vector<qint64>& bounds, bool server)
{
    QString list = server ? QStringLiteral("{") : QStringLiteral("[");
    for (size_t k = 0; k < bounds.size(); ++k) {
        if (k > 0)
            list += QLatin1Char(',');
        list += QString::number(bounds[k]);
    }
    return list + (server ? QLatin1Char('}') : QLatin1Char(']'));
}

void valuesFromTotals(int mode, const std::vector<Boundary>& at, const std::vector<qint64>& bounds,
                      QVector<qint64>* values)
{
    for (int k = 0; k < values->size(); ++k) {
        const Boundary& after = at[size_t(k) + 1];
        const qint64 sum = after.runValue - at[size_t(k)].runValue;
        if (mode != IEventDatabaseControl::OccupancyMode) {
            (*values)[k] = sum;
            continue;
        }
        // Rows from the bucket's start up to the latest last row (see EventReports::readSliceSums).
        const qint64 from = bounds[size_t(k)];
        const qint64 minutes = after.minute >= from ? (after.minute - from) / 60 + 1 : 0;
        (*values)[k] = minutes > 0 ? roundedMean(sum, minutes) : 0;
    }
}

void fillResult(const QDateTime& start, qint64 startMs, qint64 intervalMs, const QVector<qint64>& values,
                IEventDatabaseControl::SumListResult& result)
{
    result.sumList.reserve(values.size());
    result.dtList = bucketStarts(start, startMs, intervalMs, values.size());
    for (int k = 0; k < values.size(); ++k) {
        const qint64 value = values[k];
        const QDateTime& bucketStart = result.dtList.at(k);
        result.sumList.append(value);
        result.sumOfAll += value;
        if (value > result.peakVal) {
            result.peakVal = value;
            result.peakDtList.clear();
        }
        if (value == result.peakVal)
            result.peakDtList.append(bucketStart);
        if (value < result.troughVal) {
            result.troughVal = value;
            result.troughDtList.clear();
        }
        if (value == result.troughVal)
            result.troughDtList.append(bucketStart);
    }
}

} // namespace EventBuckets
