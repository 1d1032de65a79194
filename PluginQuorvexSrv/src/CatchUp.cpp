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

} // namespace CatchUp
