#include "CatchUp.h"

namespace CatchUp {

QList<CatchUpWindow> Plan(const BasicScheduledTask& task, const QDateTime& cursor, const QDateTime& now,
                          int horizonDays)
{
    QList<CatchUpWindow> windows;
    if (!cursor.isValid() || !now.isValid() || cursor >= now)
        return windows;
    const QDateTime lookBack = now.addDays(task.ReportsLatestOnly() ? -2 : -366);
    QList<PlannedRun> due = task.DueRunsBetween(qMax(cursor, lookBack), now);
    if (task.ReportsLatestOnly() && due.size() > 1)
        due = { due.last() };
    const QDateTime horizon = now.addDays(-qMax(horizonDays, 0));
    for (const PlannedRun& run : due)
        windows.append({ run.due, run.period, horizonDays > 0 && run.due >= horizon });
    return windows;
}

bool WindowContaining(const BasicScheduledTask& task, const QDate& date, PlannedRun* run)
{
    if (!date.isValid())
        return false;
    // A window is reported at or after its last day, and none is longer than a month and a
    // day; the day before covers a run that reports the day it is due on.
    const QDateTime from = date.startOfDay().addDays(-1);
    bool found = false;
    for (const PlannedRun& planned : task.DueRunsBetween(from, date.startOfDay().addDays(70))) {
        const QDate first = planned.period.start.date();
        if (first > date || planned.period.end.date() < date || (found && first <= run->period.start.date()))
            continue;
        *run = planned;
        found = true;
    }
    return found;
}

} // namespace CatchUp
