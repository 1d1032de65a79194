#pragma once

#include "PluginQuorvexCommon.h"

#include <QSharedPointer>
#include <QStringList>

struct AreaReportForRendering;
class QDate;
class QTime;

// Drives the external chart program that renders a counting report's chart images: hands it
// the areas' series in a data file and the period on its command line, and returns the image
// paths it prints. Copies share one state, and with it one process.
class ChartGeneratorAdaptor
{
public:
    ChartGeneratorAdaptor();
    ChartGeneratorAdaptor(const ChartGeneratorAdaptor& other);
    ChartGeneratorAdaptor& operator=(const ChartGeneratorAdaptor& other);
    ChartGeneratorAdaptor(ChartGeneratorAdaptor&& other) noexcept;
    ChartGeneratorAdaptor& operator=(ChartGeneratorAdaptor&& other) noexcept;
    ~ChartGeneratorAdaptor();

    virtual QStringList GenerateDailyChart(const QList<AreaReportForRendering>& areas, const QDate& date,
                                           const QTime& startTime, const QTime& endTime, const QString& outputFolder,
                                           HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format,
                                           int intervalMinutes);
    virtual QStringList GenerateDaysChart(const QList<AreaReportForRendering>& areas, const QDate& startDate,
                                          const QDate& endDate, const QTime& startTime, const QTime& endTime,
                                          const QString& outputFolder,
                                          HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format, int intervalMinutes);

private:
    struct Private;
    QSharedPointer<Private> d;
};
