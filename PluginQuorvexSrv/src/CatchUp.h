#pragma once

// What a schedule does about the due times that passed while the host was stopped (or the clock
// jumped past them): the windows it runs late and those it records as missed.

#include "BasicScheduledTask.h"

#include <QDateTime>
#include <QList>

struct CatchUpWindow
{
    QDateTime due;
    ReportPeriod period; // the window a run at the due time would have reported
    bool run = false;    // else recorded as missed
};

namespace CatchUp {

// The due times of task after cursor (the due time it handled last) and before now, oldest
// first. Those that fell due within horizonDays of now are run, older ones are recorded as
// missed; horizonDays 0 runs none. A schedule whose runs report the day so far keeps only its
// latest due time. Only the last year is looked at, and a day-so-far schedule only its last two
// days: a cursor years old must not walk every minute since.
QList<CatchUpWindow> Plan(const BasicScheduledTask& task, const QDateTime& cursor, const QDateTime& now,
                          int horizonDays);

// The scheduled run of task whose window holds date: its due time and the window it reports.
// Should windows overlap, the one that begins last on or before date. False when no run of the
// task reports date.
bool WindowContaining(const BasicScheduledTask& task, const QDate& date, PlannedRun* run);

} // namespace CatchUp
