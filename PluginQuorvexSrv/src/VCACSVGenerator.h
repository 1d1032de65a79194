#pragma once

#include "ICSVGenerator.h"
#include "IEventDatabaseControl.h"

#include <QByteArray>

#include <vector>

class VCACSVGenerator : public ICSVGenerator
{
public:
    using Selector = const IEventDatabaseControl::SumListResult& (*)(const AreaReport&);

    QStringList GenerateDaily(const QList<AreaReport>& reports, const QDate& date, const QString& folder) override;
    QStringList GeneratePeriodic(const QList<AreaReport>& reports, const QDate& startDate, const QDate& endDate,
                                 const QString& folder) override;
    QString LastError() const override { return m_lastError; }

private:
    class DayColumns;

    // names: the header row after its first cell; day: "yyyyMMdd".
    QString GenerateFile(QLatin1String type, const QList<AreaReport>& reports, Selector selector,
                         const QByteArray& names, const QString& day, const QString& folder);
    // names: each area's name as a quoted cell in the locale's encoding; columns: for the
    // report's days; dateInfo: the second line of every area's block; range: "yyyyMMdd_yyyyMMdd".
    QString GenerateFile(QLatin1String type, const QList<AreaReport>& reports, Selector selector,
                         const std::vector<QByteArray>& names, DayColumns& columns, const QByteArray& dateInfo,
                         const QString& range, const QString& folder);
    QString genSummaryAreaPerCol(const QList<AreaReport>& reports, const QByteArray& names, const QString& day,
                                 const QString& folder);
    static QByteArray composeReportDateInfo(const QDate& startDate, const QDate& endDate);

    QString m_lastError;
};
