#pragma once

#include "PluginQuorvexCommon.h"

#include <QSharedPointer>
#include <QStringList>

#include <functional>

struct AreaReportForRendering;
class QDate;
class QTime;

// Drives the external chart program that renders a counting report's chart images: hands it
// the areas' series in a data file and the period on its command line, and gives back the image
// paths it prints. The program runs beside the event loop; its answer comes later, once, from
// the event loop. Copies share one state; destroying the last one stops its programs unanswered.
class ChartGeneratorAdaptor
{
public:
    // The paths the program printed, split at '|' (an area it could not draw may leave an empty
    // one). complete is false when the program did not end cleanly with output (not found,
    // crashed, an exit code, the time limit, nothing printed); the reason is logged.
    using ChartCallback = std::function<void(const QStringList& images, bool complete)>;

    ChartGeneratorAdaptor();
    ChartGeneratorAdaptor(const ChartGeneratorAdaptor& other);
    ChartGeneratorAdaptor& operator=(const ChartGeneratorAdaptor& other);
    ChartGeneratorAdaptor(ChartGeneratorAdaptor&& other) noexcept;
    ChartGeneratorAdaptor& operator=(ChartGeneratorAdaptor&& other) noexcept;
    virtual ~ChartGeneratorAdaptor();

    // How long one program may run before it is stopped.
    void SetTimeLimit(int seconds);
    int TimeLimit() const;

    virtual void GenerateDailyChart(const QList<AreaReportForRendering>& areas, const QDate& date,
                                    const QTime& startTime, const QTime& endTime, const QString& outputFolder,
                                    HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format, int intervalMinutes,
                                    ChartCallback done);
    virtual void GenerateDaysChart(const QList<AreaReportForRendering>& areas, const QDate& startDate,
                                   const QDate& endDate, const QTime& startTime, const QTime& endTime,
                                   const QString& outputFolder, HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format,
                                   int intervalMinutes, ChartCallback done);

private:
    struct Private;
    QSharedPointer<Private> d;
};
