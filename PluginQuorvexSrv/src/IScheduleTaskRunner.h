#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QString>

class BasicScheduledTask;

// Holds the schedule tasks of all subscriptions.
class IScheduleTaskRunner : public QObject
{
public:
    virtual void AddTask(QSharedPointer<BasicScheduledTask> task) = 0;
    // Removes every task of the subscription id.
    virtual void DeleteTask(const QString& id) = 0;
};
