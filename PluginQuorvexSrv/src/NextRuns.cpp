#include "NextRuns.h"

#include "BasicScheduledTask.h"
#include "DailyReport.h"
#include "FrequentlyReport.h"
#include "IRunRecorder.h"
#include "MonthlyReport.h"
#include "ReportConfig.h"
#include "WeeklyReport.h"

#include <QVariantMap>

namespace {

// The data a run reports: the days of its period within the subscription's time frame (a frame
// that ends at or before its start runs into the next day), and nothing later than the run.
QVariantMap windowOf(const ReportConfig& config, const PlannedRun& run)
{
    const bool framed = config.HasSpecifyTimeFrame() && config.getSpecifyStartTime().isValid()
        && config.getSpecifyEndTime().isValid();
    const QTime frameStart = framed ? config.getSpecifyStartTime() : QTime(0, 0);
    const QTime frameEnd = framed ? config.getSpecifyEndTime() : QTime(23, 59, 59);
    const QDateTime start = BasicScheduledTask::LocalDateTime(run.period.start.date(), frameStart);
    const QDate endDay = framed && frameEnd <= frameStart ? run.period.end.date().addDays(1) : run.period.end.date();
    QDateTime end = BasicScheduledTask::LocalDateTime(endDay, frameEnd);
    if (end > run.due)
        end = run.due;
    return { { QStringLiteral("Due"), NextRuns::IsoTime(run.due) },
             { QStringLiteral("WindowStart"), NextRuns::IsoTime(start) },
             { QStringLiteral("WindowEnd"), NextRuns::IsoTime(end) } };
}

} // namespace

QString NextRuns::IsoTime(const QDateTime& time)
{
    if (!time.isValid())
        return QString();
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

QVariantList NextRuns::OfSchedules(const ReportConfig& config, const QList<QSharedPointer<BasicScheduledTask>>& tasks,
                                   int count)
{
    QVariantList schedules;
    for (const QSharedPointer<BasicScheduledTask>& task : tasks) {
        if (!task || task->GetID() != config.getID() || !task->IsEnabled())
            continue;
        QVariantList runs;
        for (const PlannedRun& run : task->NextRuns(count))
            runs.append(windowOf(config, run));
        schedules.append(QVariantMap { { QStringLiteral("Schedule"), ScheduleName(*task) },
                                       { QStringLiteral("Runs"), runs } });
    }
    return schedules;
}

QString NextRuns::ScheduleName(const BasicScheduledTask& task)
{
    if (dynamic_cast<const FrequentlyReport*>(&task))
        return QLatin1String(IRunRecorder::TriggerEveryMinutes);
    if (dynamic_cast<const DailyReport*>(&task))
        return QLatin1String(IRunRecorder::TriggerDaily);
    if (dynamic_cast<const WeeklyReport*>(&task))
        return QLatin1String(IRunRecorder::TriggerWeekly);
    if (dynamic_cast<const MonthlyReport*>(&task))
        return QLatin1String(IRunRecorder::TriggerMonthly);
    return QString();
}
