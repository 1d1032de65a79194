#pragma once

// The system's only clock for reports: once started, asks every schedule task once a second
// whether it is due. A due task generates its report synchronously within the tick.

#include "IScheduleTaskRunner.h"

#include <QList>
#include <QSharedPointer>
#include <QTimer>

#include <functional>

class VCAScheduledTaskRunner : public IScheduleTaskRunner
{
    Q_OBJECT
public:
    VCAScheduledTaskRunner();
    ~VCAScheduledTaskRunner() override;
    Q_DISABLE_COPY(VCAScheduledTaskRunner)

    // Calling it again restarts the one-second period.
    void Start();
    // The tasks stay; a task that falls due meanwhile runs once at the first tick after Start.
    void Stop();
    bool isRunning() const { return m_timer.isActive(); }

    void AddTask(QSharedPointer<BasicScheduledTask> task) override;
    void DeleteTask(const QString& id) override;
    QList<QSharedPointer<BasicScheduledTask>> GetTaskList() const;

    // A tick that finds the clock moved forward by more than this since the last tick ended saw
    // the clock jump, not time pass.
    static constexpr qint64 ClockJumpMs = 60 * 1000;
    // Called at such a tick before any task runs; not across Stop and Start, whose missed due
    // times are not made up.
    void SetClockJumpHandler(std::function<void()> handler) { m_clockJumped = std::move(handler); }

protected:
    void OnTimeout();

private:
    QTimer m_timer;
    QList<QSharedPointer<BasicScheduledTask>> m_tasks;
    std::function<void()> m_clockJumped;
    qint64 m_lastTickMSecs = 0;
};
