#pragma once

#include <QDateTime>
#include <QList>

// One row of a per-time CSV table: a bucket time and one value per area.
struct TimeSliceData
{
    QDateTime dateTime;
    QList<qint64> values; // in the order of the area list
    qint64 total = 0;
};
