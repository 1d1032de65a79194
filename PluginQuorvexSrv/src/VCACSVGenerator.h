#pragma once

#include "ICSVGenerator.h"
#include "IEventDatabaseControl.h"

struct TimeSliceData;

class VCACSVGenerator : public ICSVGenerator
{
public:
    using Selector = const IEventDatabaseControl::SumListResult& (*)(const AreaReport&);

    QStringList GenerateDaily(const QList<AreaReport>& reports, const QDate& date, const QString& folder) override;
    QStringList GeneratePeriodic(const QList<AreaReport>& reports, const QDate& startDate, const QDate& endDate,
                                 const QString& folder) override;

    static void buildTimeSlices(const QList<AreaReport>& reports, Selector selector, QList<QString>& areaNames,
                                QList<TimeSliceData>& slices, QList<qint64>& totals);

private:
    QString GenerateFile(const QString& type, const QList<QString>& areaNames, const QList<TimeSliceData>& slices,
                         const QList<qint64>& totals, const QDate& date, const QString& folder);
    QString GenerateFile(const QString& type, const QList<AreaReport>& reports, Selector selector,
                         const QDate& startDate, const QDate& endDate, const QString& folder);
    QString genSummaryAreaPerCol(const QList<AreaReport>& reports, const QDate& date, const QString& folder);
    static QString composeReportTitle(const QString& type, const QString& areaName);
    static QString composeReportDateInfo(const QDate& startDate, const QDate& endDate);
};
