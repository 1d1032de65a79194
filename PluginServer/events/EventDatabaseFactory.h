#pragma once

#include "IEventDatabaseControl.h"

#include <QSharedPointer>

class EventDatabase;

// Hands the host's one event database to the plug-ins that ask for it.
class EventDatabaseFactory : public IEventDatabaseControlFactory
{
public:
    explicit EventDatabaseFactory(QSharedPointer<EventDatabase> database);

    // False while the database is not open.
    bool GetEventDatabaseControl(QSharedPointer<IEventDatabaseControl>& control) override;

private:
    QSharedPointer<EventDatabase> m_database;
};
