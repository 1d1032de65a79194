#pragma once

// A subscription's coming runs, per schedule, as the "QueryNextRuns" request answers them. The
// due times and periods come from the tasks themselves (BasicScheduledTask::NextRuns), the very
// code the runner runs them with.

#include <QList>
#include <QSharedPointer>
#include <QVariantList>

class BasicScheduledTask;
class QDateTime;
class ReportConfig;
struct PlannedRun;

namespace NextRuns {

// One entry per task of the subscription, in the runner's order: {"Schedule", "Runs": [{"Due",
// "WindowStart", "WindowEnd"}]}, times in local time with their UTC offset. With withLast, a
// daily, weekly or monthly schedule also gives "Last": the newest window whose data are all in
// (its end has passed), as {"Date", "Due", "WindowStart", "WindowEnd"}; "Date" is the day to ask
// "RunPastWindow" for it.
QVariantList OfSchedules(const ReportConfig& config, const QList<QSharedPointer<BasicScheduledTask>>& tasks,
                         int count, bool withLast = false);

// The tasks the subscription's schedules make, in the order the runner gets them, with no report
// to start: for working out the runs of a subscription that is not stored.
QList<QSharedPointer<BasicScheduledTask>> PlanningTasks(const ReportConfig& config);

// When the data a run reports end: the last day of its period at the end of the subscription's
// time frame (a frame that ends at or before its start runs into the next day), and never later
// than the run itself.
QDateTime WindowEnd(const ReportConfig& config, const PlannedRun& run);

// The name the run ledger gives the runs the task starts ("daily", "every-minutes", ...), which
// also names the schedule's cursor and claims.
QString ScheduleName(const BasicScheduledTask& task);

// Local time with its UTC offset, e.g. "2024-03-31T03:02:00+02:00".
QString IsoTime(const QDateTime& time);

} // namespace NextRuns
