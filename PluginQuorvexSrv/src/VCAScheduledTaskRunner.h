#pragma once

// The system's only clock for reports: once started, asks every schedule task once a second
// whether it is due. A due task generates its report synchronously within the tick.

#include "IScheduleTaskRunner.h"

#include <QList>
#include <QSharedPointer>
#include <QTimer>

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

protected:
    void OnTimeout();

private:
    QTimer m_timer;
    QList<QSharedPointer<BasicScheduledTask>> m_tasks;
};
