/*
 * Converts an area report to and from the map a station answers a relayed area query with. The
 * three counting series go through the SumListResult helpers under the same keys in both
 * directions.
 */
#include "AreaReport.h"

#include "SumListResultVariant.h"

#include <QVariantMap>

QVariant AreaReport::toVariant() const
{
    return QVariantMap {
        { QStringLiteral("areaName"), areaName },
        { QStringLiteral("sumListIn"), sumListResultToVariant(sumListIn) },
        { QStringLiteral("sumListOut"), sumListResultToVariant(sumListOut) },
        { QStringLiteral("sumListStay"), sumListResultToVariant(sumListStay) },
        { QStringLiteral("avgResidenceTime"), avgResidenceTime },
        { QStringLiteral("yesterdaySumOfAllIn"), yesterdaySumOfAllIn },
    };
}

void AreaReport::fromVariant(const QVariant& variant)
{
    const QVariantMap map = variant.toMap();
    areaName = map.value(QStringLiteral("areaName")).toString();
    sumListResultFromVariant(map.value(QStringLiteral("sumListIn")), sumListIn);
    sumListResultFromVariant(map.value(QStringLiteral("sumListOut")), sumListOut);
    sumListResultFromVariant(map.value(QStringLiteral("sumListStay")), sumListStay);
    // A missing or unconvertible value reads as 0, and so does the entry count below.
    avgResidenceTime = map.value(QStringLiteral("avgResidenceTime")).toDouble();
    yesterdaySumOfAllIn = map.value(QStringLiteral("yesterdaySumOfAllIn")).toLongLong();
}
