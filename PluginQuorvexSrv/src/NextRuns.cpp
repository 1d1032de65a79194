#include "NextRuns.h"

#include "BasicScheduledTask.h"
#include "DailyReport.h"
#include "FrequentlyReport.h"
#include "IRunRecorder.h"
#include "MonthlyReport.h"
#include "ReportConfig.h"
#include "ScheduleClock.h"
#include "WeeklyReport.h"

#include <QVariantMap>

namespace {

// The part of each day a subscription reports: its time frame, or the whole day.
struct DayPart
{
    bool framed = false;
    QTime start { 0, 0 };
    QTime end { 23, 59, 59 };
};

DayPart dayPartOf(const ReportConfig& config)
{
    DayPart part;
    part.framed = config.HasSpecifyTimeFrame() && config.getSpecifyStartTime().isValid()
        && config.getSpecifyEndTime().isValid();
    if (part.framed) {
        part.start = config.getSpecifyStartTime();
        part.end = config.getSpecifyEndTime();
    }
    return part;
}

QDateTime windowStart(const ReportConfig& config, const PlannedRun& run)
{
    return BasicScheduledTask::LocalDateTime(run.period.start.date(), dayPartOf(config).start);
}

// The data a run reports: the days of its period within the subscription's time frame, and
// nothing later than the run.
QVariantMap windowOf(const ReportConfig& config, const PlannedRun& run)
{
    return { { QStringLiteral("Due"), NextRuns::IsoTime(run.due) },
             { QStringLiteral("WindowStart"), NextRuns::IsoTime(windowStart(config, run)) },
             { QStringLiteral("WindowEnd"), NextRuns::IsoTime(NextRuns::WindowEnd(config, run)) } };
}

// The newest window of task whose data are all in at now; false when none is (a new schedule
// whose first window is still going on). Every-N-minutes runs report the day so far: no window
// of theirs is ever complete before its run.
bool lastCompleteWindow(const ReportConfig& config, const BasicScheduledTask& task, PlannedRun* last)
{
    const QDateTime now = ScheduleClock::CurrentDateTime();
    // A window's run falls due at most a couple of days after its end, and no window is longer
    // than a month and a day.
    bool found = false;
    for (const PlannedRun& run : task.DueRunsBetween(now.addDays(-70), now.addDays(3))) {
        if (NextRuns::WindowEnd(config, run) > now || (found && run.period.start <= last->period.start))
            continue;
        *last = run;
        found = true;
    }
    return found;
}

} // namespace

QDateTime NextRuns::WindowEnd(const ReportConfig& config, const PlannedRun& run)
{
    // A frame that ends at or before its start runs into the next day.
    const DayPart part = dayPartOf(config);
    const QDate endDay = part.framed && part.end <= part.start ? run.period.end.date().addDays(1) : run.period.end.date();
    const QDateTime end = BasicScheduledTask::LocalDateTime(endDay, part.end);
    return end > run.due ? run.due : end;
}

QList<QSharedPointer<BasicScheduledTask>> NextRuns::PlanningTasks(const ReportConfig& config)
{
    QList<QSharedPointer<BasicScheduledTask>> tasks;
    if (config.hasFrequentlyReport())
        tasks.append(QSharedPointer<FrequentlyReport>::create(config, ReportGenerateCallback()));
    if (config.hasDailyReport())
        tasks.append(QSharedPointer<DailyReport>::create(config, ReportGenerateCallback()));
    if (config.hasWeeklyReport())
        tasks.append(QSharedPointer<WeeklyReport>::create(config, ReportGenerateCallback()));
    if (config.hasMonthlyReport())
        tasks.append(QSharedPointer<MonthlyReport>::create(config, ReportGenerateCallback()));
    return tasks;
}

QString NextRuns::IsoTime(const QDateTime& time)
{
    if (!time.isValid())
        return QString();
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

QVariantList NextRuns::OfSchedules(const ReportConfig& config, const QList<QSharedPointer<BasicScheduledTask>>& tasks,
                                   int count, bool withLast)
{
    QVariantList schedules;
    for (const QSharedPointer<BasicScheduledTask>& task : tasks) {
        if (!task || task->GetID() != config.getID() || !task->IsEnabled())
            continue;
        QVariantList runs;
        for (const PlannedRun& run : task->NextRuns(count))
            runs.append(windowOf(config, run));
        QVariantMap schedule { { QStringLiteral("Schedule"), ScheduleName(*task) }, { QStringLiteral("Runs"), runs } };
        PlannedRun last;
        if (withLast && !dynamic_cast<const FrequentlyReport*>(task.data()) && lastCompleteWindow(config, *task, &last)) {
            QVariantMap window = windowOf(config, last);
            window.insert(QStringLiteral("Date"), last.period.start.date().toString(Qt::ISODate));
            schedule.insert(QStringLiteral("Last"), window);
        }
        schedules.append(schedule);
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
