#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

struct AreaReport;

// Writes the raw-data CSV files of a counting report into a folder and returns their paths; a
// file that could not be written whole is left out (and logged).
class ICSVGenerator
{
public:
    // How many files a report of at least one area makes.
    static constexpr int DailyFileCount = 4;
    static constexpr int PeriodicFileCount = 3;

    virtual ~ICSVGenerator() = default;
    // One day: the In, Out and Remain tables (a row per time slice, a column per area) and a summary.
    virtual QStringList GenerateDaily(const QList<AreaReport>& reports, const QDate& date, const QString& folder) = 0;
    // Several days: In, Out and Remain files, a block per area with a row per hour and a column per day.
    virtual QStringList GeneratePeriodic(const QList<AreaReport>& reports, const QDate& startDate,
                                         const QDate& endDate, const QString& folder) = 0;
    // Why the last call left a file out (its first failure, such as a full disk); empty when it
    // wrote them all.
    virtual QString LastError() const = 0;
};
