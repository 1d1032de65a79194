#pragma once

// A subscription's coming runs, per schedule, as the "QueryNextRuns" request answers them. The
// due times and periods come from the tasks themselves (BasicScheduledTask::NextRuns), the very
// code the runner runs them with.

#include <QList>
#include <QSharedPointer>
#include <QVariantList>

class BasicScheduledTask;
class ReportConfig;

namespace NextRuns {

// One entry per task of the subscription, in the runner's order: {"Schedule", "Runs": [{"Due",
// "WindowStart", "WindowEnd"}]}, times in local time with their UTC offset.
QVariantList OfSchedules(const ReportConfig& config, const QList<QSharedPointer<BasicScheduledTask>>& tasks,
                         int count);

// The name the run ledger gives the runs the task starts ("daily", "every-minutes", ...), which
// also names the schedule's cursor and claims.
QString ScheduleName(const BasicScheduledTask& task);

// Local time with its UTC offset, e.g. "2024-03-31T03:02:00+02:00".
QString IsoTime(const QDateTime& time);

} // namespace NextRuns
