#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

struct AreaReport;

// Writes the raw-data CSV files of a counting report into a folder and returns their paths.
class ICSVGenerator
{
public:
    virtual ~ICSVGenerator() = default;
    // One day: the In, Out and Remain tables (a row per time slice, a column per area) and a summary.
    virtual QStringList GenerateDaily(const QList<AreaReport>& reports, const QDate& date, const QString& folder) = 0;
    // Several days: In, Out and Remain files, a block per area with a row per hour and a column per day.
    virtual QStringList GeneratePeriodic(const QList<AreaReport>& reports, const QDate& startDate,
                                         const QDate& endDate, const QString& folder) = 0;
};
