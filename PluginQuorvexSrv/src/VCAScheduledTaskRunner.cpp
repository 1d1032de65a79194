#include "VCAScheduledTaskRunner.h"

#include "BasicScheduledTask.h"
#include "ScheduleClock.h"

#include <algorithm>
#include <utility>

VCAScheduledTaskRunner::VCAScheduledTaskRunner()
{
    connect(&m_timer, &QTimer::timeout, this, &VCAScheduledTaskRunner::OnTimeout);
    m_timer.setInterval(1000);
}

VCAScheduledTaskRunner::~VCAScheduledTaskRunner()
{
    m_timer.stop();
    m_tasks.clear();
}

void VCAScheduledTaskRunner::Start()
{
    m_lastTickMSecs = ScheduleClock::CurrentMSecsSinceEpoch();
    m_timer.start();
}

void VCAScheduledTaskRunner::Stop()
{
    m_timer.stop();
}

void VCAScheduledTaskRunner::AddTask(QSharedPointer<BasicScheduledTask> task)
{
    m_tasks.append(std::move(task));
}

void VCAScheduledTaskRunner::DeleteTask(const QString& id)
{
    m_tasks.erase(std::remove_if(m_tasks.begin(), m_tasks.end(),
                                 [&id](const QSharedPointer<BasicScheduledTask>& task) {
                                     return task && task->GetID() == id;
                                 }),
                  m_tasks.end());
}

QList<QSharedPointer<BasicScheduledTask>> VCAScheduledTaskRunner::GetTaskList() const
{
    return m_tasks;
}

void VCAScheduledTaskRunner::OnTimeout()
{
    // One clock read for the whole tick. The tick works on a snapshot: a report run that
    // changes the subscriptions must not pull the list from under the loop.
    const ScheduleClock::TickScope tick;
    if (m_clockJumped && m_lastTickMSecs != 0
        && ScheduleClock::CurrentMSecsSinceEpoch() - m_lastTickMSecs > ClockJumpMs) {
        const std::function<void()> handler = m_clockJumped;
        handler();
        ScheduleClock::Refresh();
    }
    // Runs due in the same tick go to the run queue in the order they fell due; an idle tick, the
    // common one, is not sorted.
    QList<QSharedPointer<BasicScheduledTask>> tasks = m_tasks;
    const qint64 now = ScheduleClock::CurrentMSecsSinceEpoch();
    const auto isDue = [now](const QSharedPointer<BasicScheduledTask>& task) {
        return task && task->NextDueMSecs() < now;
    };
    if (std::count_if(tasks.cbegin(), tasks.cend(), isDue) > 1)
        std::stable_sort(tasks.begin(), tasks.end(),
                         [](const QSharedPointer<BasicScheduledTask>& a, const QSharedPointer<BasicScheduledTask>& b) {
                             return a && b && a->NextDueMSecs() < b->NextDueMSecs();
                         });
    for (const QSharedPointer<BasicScheduledTask>& task : tasks) {
        if (task)
            task->Run();
    }
    // Measured from the end of the tick: a long synchronous report run is no jump.
    ScheduleClock::Refresh();
    m_lastTickMSecs = ScheduleClock::CurrentMSecsSinceEpoch();
}
