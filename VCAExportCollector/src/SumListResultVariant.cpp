/*
 * Converts a counting series to and from a map so it can travel inside a relayed AreaReport. The
 * series holds per-slice sums and their times, the total, and the peak and trough with the times
 * they occurred. Every list is copied element by element through a QVariantList in both
 * directions, so order and length are kept. Both directions use the same seven keys, so a key
 * renamed in one must be renamed in the other.
 */
#include "SumListResultVariant.h"

#include <QVariantList>
#include <QVariantMap>

namespace {

QVariantList numbersToVariant(const QList<qint64>& numbers)
{
    QVariantList list;
    list.reserve(numbers.size());
    for (qint64 number : numbers)
        list.append(number);
    return list;
}

QVariantList timesToVariant(const QList<QDateTime>& times)
{
    QVariantList list;
    list.reserve(times.size());
    for (const QDateTime& time : times)
        list.append(time);
    return list;
}

// An element that does not convert still takes its place, so the list stays parallel to dtList.
QList<qint64> numbersFromVariant(const QVariant& variant)
{
    QList<qint64> numbers;
    for (const QVariant& element : variant.toList())
        numbers.append(element.toLongLong());
    return numbers;
}

QList<QDateTime> timesFromVariant(const QVariant& variant)
{
    QList<QDateTime> times;
    for (const QVariant& element : variant.toList())
        times.append(element.toDateTime());
    return times;
}

} // namespace

QVariant sumListResultToVariant(const IEventDatabaseControl::SumListResult& result)
{
    return QVariantMap {
        { QStringLiteral("sumList"), numbersToVariant(result.sumList) },
        { QStringLiteral("dtList"), timesToVariant(result.dtList) },
        { QStringLiteral("sumOfAll"), result.sumOfAll },
        { QStringLiteral("peakVal"), result.peakVal },
        { QStringLiteral("troughVal"), result.troughVal },
        { QStringLiteral("peakDtList"), timesToVariant(result.peakDtList) },
        { QStringLiteral("troughDtList"), timesToVariant(result.troughDtList) },
    };
}

void sumListResultFromVariant(const QVariant& variant, IEventDatabaseControl::SumListResult& result)
{
    const QVariantMap map = variant.toMap();
    // Each list is read on its own. If the sender's sumList and dtList differ in length, the
    // result's lists differ in the same way.
    result.sumList = numbersFromVariant(map.value(QStringLiteral("sumList")));
    result.dtList = timesFromVariant(map.value(QStringLiteral("dtList")));
    // A missing total, peak or trough reads as 0. For example, a map without "peakVal" gives
    // peakVal 0 even if the old value was higher.
    result.sumOfAll = map.value(QStringLiteral("sumOfAll")).toLongLong();
    result.peakVal = map.value(QStringLiteral("peakVal")).toLongLong();
    result.troughVal = map.value(QStringLiteral("troughVal")).toLongLong();
    result.peakDtList = timesFromVariant(map.value(QStringLiteral("peakDtList")));
    result.troughDtList = timesFromVariant(map.value(QStringLiteral("troughDtList")));
}
