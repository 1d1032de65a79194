#include "BasicScheduledTask.h"

#include "ScheduleClock.h"

#include <utility>

namespace {

constexpr qint64 kTwoDaysMSecs = 2 * 24 * 3600 * qint64(1000);

int offsetAt(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs).offsetFromUtc();
}

} // namespace

BasicScheduledTask::BasicScheduledTask(const QString& id, ReportGenerateCallback callback)
    : m_id(id)
    , m_callback(std::move(callback))
{
}

BasicScheduledTask::~BasicScheduledTask() = default;

bool BasicScheduledTask::RunIfDue()
{
    if (!m_enabled || !IsDue())
        return false;
    if (!m_dueGate || m_dueGate(m_nextReportDateTime, WindowOfDue(m_nextReportDateTime))) {
        const ReportPeriod period = PeriodOfRunAt(ScheduleClock::CurrentDateTime());
        Report(period.start, period.end, period.kind);
    }
    // The report run may have taken a while; the next due time is seen from its end.
    ScheduleFrom(ScheduleClock::CurrentDateTime());
    return true;
}

QList<PlannedRun> BasicScheduledTask::NextRuns(int count) const
{
    QList<PlannedRun> runs;
    if (!m_enabled || count <= 0)
        return runs;
    // A copy walks the schedule, so this task and its callback stay untouched.
    const std::unique_ptr<BasicScheduledTask> plan = Clone();
    const qint64 nowMSecs = ScheduleClock::CurrentMSecsSinceEpoch();
    while (runs.size() < count && plan->m_nextReportDateTime.isValid()) {
        const QDateTime due = plan->m_nextReportDateTime;
        // The runner ticks once a second and runs a task at the first tick strictly after its due time.
        const qint64 ranAtMSecs = qMax(due.toMSecsSinceEpoch(), nowMSecs) + 1000;
        const QDateTime ranAt = QDateTime::fromMSecsSinceEpoch(ranAtMSecs);
        runs.append(PlannedRun { due, plan->PeriodOfRunAt(ranAt) });
        plan->ScheduleFrom(ranAt);
    }
    return runs;
}

QList<PlannedRun> BasicScheduledTask::DueRunsBetween(const QDateTime& after, const QDateTime& before) const
{
    QList<PlannedRun> runs;
    if (!m_enabled || !after.isValid() || !before.isValid())
        return runs;
    const std::unique_ptr<BasicScheduledTask> plan = Clone();
    plan->ScheduleFrom(after);
    while (plan->m_nextReportDateTime.isValid() && plan->m_nextReportDateTime < before) {
        const QDateTime due = plan->m_nextReportDateTime;
        runs.append(PlannedRun { due, plan->WindowOfDue(due) });
        plan->ScheduleFrom(due.addSecs(1));
        // A due time that does not move on would never end the walk.
        if (!(plan->m_nextReportDateTime > due))
            break;
    }
    return runs;
}

bool BasicScheduledTask::IsDue() const
{
    return m_nextReportMSecs < ScheduleClock::CurrentMSecsSinceEpoch();
}

void BasicScheduledTask::SetNextReportDateTime(const QDateTime& next)
{
    m_nextReportDateTime = next;
    m_nextReportMSecs = next.isValid() ? next.toMSecsSinceEpoch() : std::numeric_limits<qint64>::max();
}

void BasicScheduledTask::Report(const QDateTime& start, const QDateTime& end, int kind) const
{
    if (!m_callback)
        return;
    // Copies: the report run may drop the last other holder of this task.
    const QString id = m_id;
    const ReportGenerateCallback callback = m_callback;
    callback(start, end, id, kind);
    ScheduleClock::Refresh();
}

QDateTime BasicScheduledTask::LocalDateTime(const QDate& date, const QTime& time, qint64 laterThanMSecs)
{
    // Work from the zone's offsets around the date rather than QDateTime(date, time): Qt makes
    // a skipped time invalid, and an invalid due time would compare as always passed.
    const qint64 wall = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
    const int offsetBefore = offsetAt(wall - kTwoDaysMSecs);
    const int offsetAfter = offsetAt(wall + kTwoDaysMSecs);

    qint64 matches[2];
    int count = 0;
    for (int offset : {offsetBefore, offsetAfter}) {
        const qint64 candidate = wall - offset * qint64(1000);
        if (offsetAt(candidate) == offset && (count == 0 || matches[0] != candidate))
            matches[count++] = candidate;
    }
    if (count == 0)
        return QDateTime::fromMSecsSinceEpoch(wall - offsetBefore * qint64(1000));
    if (count == 2 && matches[1] < matches[0])
        std::swap(matches[0], matches[1]);
    for (int i = 0; i < count; ++i) {
        if (matches[i] > laterThanMSecs)
            return QDateTime::fromMSecsSinceEpoch(matches[i]);
    }
    return QDateTime::fromMSecsSinceEpoch(matches[0]);
}

QTime BasicScheduledTask::DueTimeOfDay(bool hasTimeFrame, const QTime& timeFrameEnd)
{
    if (hasTimeFrame && timeFrameEnd.isValid())
        return timeFrameEnd.addSecs(120);
    return QTime(0, 2);
}
