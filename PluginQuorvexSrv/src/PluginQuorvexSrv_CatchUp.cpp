// Schedule cursors and catch-up: each schedule remembers, in the host's run ledger, the due time
// it handled last. Due times that passed while the host was stopped, or that the clock jumped
// past, are run late, oldest first through the host's run queue, with the windows they would have
// had; a window is claimed before its run starts, so none goes out twice.

#include "PluginQuorvexSrv.h"

#include "CatchUp.h"
#include "IReportConfigManager.h"
#include "IRunRecorder.h"
#include "NextRuns.h"
#include "PluginQuorvexCommon.h"
#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "ScheduleClock.h"
#include "VCAScheduledTaskRunner.h"

#include <QTimer>

#include <algorithm>

namespace {

QByteArray local(const QString& text)
{
    return text.toLocal8Bit();
}

int reportKindOf(const QString& scheduleKind)
{
    if (scheduleKind == QLatin1String(IRunRecorder::TriggerWeekly))
        return 1;
    if (scheduleKind == QLatin1String(IRunRecorder::TriggerMonthly))
        return 2;
    return 0;
}

} // namespace

bool PluginQuorvexSrv::ClaimScheduledWindow(const QString& configId, const QString& scheduleKind,
                                            const QDateTime& due, const ReportPeriod& window)
{
    static const char func[] = "PluginQuorvexSrv::ClaimScheduledWindow";
    if (!m_pRunRecorder)
        return true;
    const QDateTime cursor = m_pRunRecorder->ScheduleCursor(m_pluginId, configId, scheduleKind);
    if (cursor.isValid() && due <= cursor) {
        QS_LOG(LogInfo, "%s, the %s due time %s of subscription %s was handled already", func,
               local(scheduleKind).constData(), local(NextRuns::IsoTime(due)).constData(), local(configId).constData());
        return false;
    }
    // While late runs of this schedule wait, the cursor stays behind them, so a stop now leaves
    // them to the next start.
    const bool catchUpWaits = std::any_of(m_catchUps.cbegin(), m_catchUps.cend(), [&](const CatchUpRun& run) {
        return run.configId == configId && run.scheduleKind == scheduleKind && run.due.isValid();
    });
    if (!catchUpWaits)
        m_pRunRecorder->AdvanceScheduleCursor(m_pluginId, configId, scheduleKind, due);
    return m_pRunRecorder->ClaimWindow(m_pluginId, configId, scheduleKind, window.start, window.end);
}

void PluginQuorvexSrv::CatchUpSchedules(bool withInterrupted)
{
    static const char func[] = "PluginQuorvexSrv::CatchUpSchedules";
    if (!m_pRunRecorder)
        return;
    const QDateTime now = ScheduleClock::CurrentDateTime();
    const int queuedBefore = m_catchUps.size();
    if (withInterrupted) {
        for (const IRunRecorder::InterruptedWindow& window : m_pRunRecorder->InterruptedWindows(m_pluginId)) {
            const int kind = reportKindOf(window.scheduleKind);
            const bool soFar = window.scheduleKind == QLatin1String(IRunRecorder::TriggerEveryMinutes);
            m_catchUps.append({ window.subscriptionId, window.scheduleKind, QDateTime(),
                                ReportPeriod { window.windowStart, window.windowEnd, kind },
                                soFar ? window.windowEnd : QDateTime() });
        }
    }
    for (const QSharedPointer<BasicScheduledTask>& task : m_spTaskRunner->GetTaskList()) {
        if (!task || !task->IsEnabled())
            continue;
        const QString id = task->GetID();
        const QString kind = NextRuns::ScheduleName(*task);
        const QDateTime cursor = m_pRunRecorder->ScheduleCursor(m_pluginId, id, kind);
        if (!cursor.isValid()) {
            // A schedule from before the host kept cursors: it starts here.
            m_pRunRecorder->AdvanceScheduleCursor(m_pluginId, id, kind, now);
            continue;
        }
        const ReportConfig* config = m_spReportConfigManager->GetConfig(id);
        const QString name = config ? config->getName() : QString();
        const QString noticeAddress = config ? config->getSenderMailAddr() : QString();
        const QList<CatchUpWindow> plan = CatchUp::Plan(*task, cursor, now, m_catchUpDays);
        // A clock set back leaves the task as it is: the due times up to the cursor were handled.
        if (cursor < now)
            task->ScheduleAfter(plan.isEmpty() ? cursor : plan.last().due);
        for (const CatchUpWindow& window : plan) {
            if (window.run) {
                const QDateTime notAfter =
                    task->ReportsLatestOnly() ? window.due.addSecs(1) : QDateTime();
                m_catchUps.append({ id, kind, window.due, window.period, notAfter });
            } else {
                // Recorded with the hours it would have reported, as its run would have been.
                if (config) {
                    const QPair<QDateTime, QDateTime> hours =
                        ReportDataWindow(*config, window.period.start, window.period.end);
                    m_pRunRecorder->WindowMissed(m_pluginId, id, name, kind, hours.first, hours.second, noticeAddress);
                }
                m_pRunRecorder->AdvanceScheduleCursor(m_pluginId, id, kind, window.due);
            }
        }
    }
    // Oldest first across the subscriptions, as they fell due; interrupted windows before all.
    std::stable_sort(m_catchUps.begin() + queuedBefore, m_catchUps.end(), [](const CatchUpRun& a, const CatchUpRun& b) {
        return a.due.isValid() && b.due.isValid() && a.due < b.due;
    });
    if (m_catchUps.size() > queuedBefore)
        QS_LOG(LogInfo, "%s, %d report windows missed since the last handled due times are run now, oldest first",
               func, m_catchUps.size() - queuedBefore);
    QTimer::singleShot(0, this, [this] { RunNextCatchUp(); });
}

// A person asks for a past window of a schedule: the one its scheduled run had, or would have
// had, for that day, week or month, run now. Not a claim: the window may have been delivered.
void PluginQuorvexSrv::HandleRunPastWindow(const QVariant& params, const RequestSenderInfo& /*sender*/,
                                           ResponseCallback callback)
{
    static const char func[] = "PluginQuorvexSrv::HandleRunPastWindow";
    namespace Key = PluginQuorvexCommon::Key;
    namespace Code = PluginQuorvexCommon::Code;
    const QString name = QString::fromLatin1(PluginQuorvexCommon::Request::RunPastWindow);
    const QVariantMap request = params.toMap();
    const QString id = request.value(Key::ExportConfigId).toString();
    const QString kind = request.value(Key::Schedule).toString();
    const QDate date = QDate::fromString(request.value(Key::Date).toString(), Qt::ISODate);
    const QStringList kinds { QLatin1String(IRunRecorder::TriggerDaily), QLatin1String(IRunRecorder::TriggerWeekly),
                              QLatin1String(IRunRecorder::TriggerMonthly) };
    if (id.isEmpty() || !kinds.contains(kind) || !date.isValid()) {
        QS_LOG(LogError, "%s, request data must name a subscription, a daily, weekly or monthly schedule and a "
                         "yyyy-MM-dd date", func);
        callback(true, QString::fromLatin1(Code::InvalidData), name, QVariant());
        return;
    }
    const ReportConfig* config = m_spReportConfigManager->GetConfig(id);
    if (!config) {
        QS_LOG(LogError, "%s, report config is not found: %s", func, local(id).constData());
        callback(true, QString::fromLatin1(Code::ConfigNotFound), name, QVariant());
        return;
    }
    QSharedPointer<BasicScheduledTask> task;
    for (const QSharedPointer<BasicScheduledTask>& candidate : m_spTaskRunner->GetTaskList()) {
        if (candidate && candidate->GetID() == id && candidate->IsEnabled() && NextRuns::ScheduleName(*candidate) == kind)
            task = candidate;
    }
    PlannedRun window;
    if (!task || !CatchUp::WindowContaining(*task, date, &window)) {
        QS_LOG(LogError, "%s, subscription %s has no %s schedule that reports %s", func, local(id).constData(),
               local(kind).constData(), local(date.toString(Qt::ISODate)).constData());
        callback(true, QString::fromLatin1(Code::ScheduleNotFound), name, QVariant());
        return;
    }
    const QVariantMap about { { Key::WindowStart, window.period.start.date().toString(Qt::ISODate) },
                              { Key::WindowEnd, window.period.end.date().toString(Qt::ISODate) },
                              { Key::Due, NextRuns::IsoTime(window.due) } };
    // Once its data are all in, a window can be made before its scheduled run: the report that run
    // will mail, made ahead.
    if (NextRuns::WindowEnd(*config, window) > ScheduleClock::CurrentDateTime()) {
        QS_LOG(LogError, "%s, the %s window %s of subscription %s is not over; its run is due at %s", func,
               local(kind).constData(), local(date.toString(Qt::ISODate)).constData(), local(id).constData(),
               local(NextRuns::IsoTime(window.due)).constData());
        callback(true, QString::fromLatin1(Code::WindowNotOver), name, about);
        return;
    }
    QS_LOG(LogInfo, "%s, the %s window %s .. %s of subscription %s is run by hand", func, local(kind).constData(),
           local(about.value(Key::WindowStart).toString()).constData(),
           local(about.value(Key::WindowEnd).toString()).constData(), local(id).constData());
    GenerateReport(window.period.start, window.period.end, id, window.period.kind, callback,
                   QLatin1String(IRunRecorder::TriggerByHand));
}

void PluginQuorvexSrv::CatchUpAfterClockJump()
{
    QS_LOG(LogInfo, "%s, the clock moved forward to %s; the due times it passed are caught up",
           "PluginQuorvexSrv::CatchUpAfterClockJump", local(NextRuns::IsoTime(ScheduleClock::CurrentDateTime())).constData());
    CatchUpSchedules(false);
}

void PluginQuorvexSrv::RunNextCatchUp()
{
    static const char func[] = "PluginQuorvexSrv::RunNextCatchUp";
    while (!m_catchUps.isEmpty()) {
        const CatchUpRun next = m_catchUps.takeFirst();
        if (!m_spReportConfigManager->GetConfig(next.configId)) {
            QS_LOG(LogInfo, "%s, subscription %s is gone; its late %s run is dropped", func,
                   local(next.configId).constData(), local(next.scheduleKind).constData());
            continue;
        }
        if (next.due.isValid()) {
            const QDateTime cursor = m_pRunRecorder->ScheduleCursor(m_pluginId, next.configId, next.scheduleKind);
            if (!cursor.isValid() || cursor < next.due)
                m_pRunRecorder->AdvanceScheduleCursor(m_pluginId, next.configId, next.scheduleKind, next.due);
        }
        if (!m_pRunRecorder->ClaimWindow(m_pluginId, next.configId, next.scheduleKind, next.window.start,
                                         next.window.end))
            continue;
        // Claimed and recorded now, run as the host's queue gives them places: oldest due first,
        // the interrupted windows before them. A stop before their turn leaves them interrupted,
        // to run at the next start.
        GenerateReport(next.window.start, next.window.end, next.configId, next.window.kind, ResponseCallback(),
                       QLatin1String(IRunRecorder::TriggerCatchUp), next.notAfter,
                       next.due.isValid() ? next.due : next.window.start);
    }
}
