#pragma once

#include "IEventDatabaseControl.h"

#include <QString>
#include <QVariant>

// Everything collected for one counting area over one report period.
struct AreaReport
{
    QString areaName;
    IEventDatabaseControl::SumListResult sumListIn;
    IEventDatabaseControl::SumListResult sumListOut;
    IEventDatabaseControl::SumListResult sumListStay; // occupancy, "Remain" in the CSV files
    // How long a visitor stayed on average, in whole minutes: the occupancy of each slice times
    // its length, summed and divided by the entries.
    double avgResidenceTime = 0.0;
    // The entries of the same daily window on the day before the first day.
    qint64 yesterdaySumOfAllIn = 0;

    // The map form a station answers a relayed area query with.
    QVariant toVariant() const;
    // Overwrites every member; absent keys read as empty or 0.
    void fromVariant(const QVariant& variant);
};
