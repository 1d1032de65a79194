/*
 * Hands the shared EventDatabase to plug-ins as its control interface, clearing the output and
 * refusing while it is missing or not open.
 */
#include "EventDatabaseFactory.h"

#include "EventDatabase.h"
#include "HostLog.h"

EventDatabaseFactory::EventDatabaseFactory(QSharedPointer<EventDatabase> database)
    : m_database(std::move(database))
{
}

bool EventDatabaseFactory::GetEventDatabaseControl(QSharedPointer<IEventDatabaseControl>& control)
{
    if (!m_database || !m_database->isOpen()) {
        HOST_LOG(LogError, "%s, the event database is not open", "EventDatabaseFactory::GetEventDatabaseControl");
        control.reset();
        return false;
    }
    control = m_database;
    return true;
}
