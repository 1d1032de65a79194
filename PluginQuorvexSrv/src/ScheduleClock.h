#pragma once

// The schedule's one view of "now". Production reads the local clock; tests fix the moment.
// The task runner freezes the moment for one tick, so thousands of idle tasks cost one clock
// read instead of one each.

#include <QDateTime>

class ScheduleClock
{
public:
    static QDateTime CurrentDateTime();
    static qint64 CurrentMSecsSinceEpoch();

    // Within a tick, re-reads the clock: a due task's report run is synchronous and may take a
    // while, and the tasks after it must see that. Does nothing outside a tick.
    static void Refresh();

    // Tests of whole hosts only: a local date-time (ISO 8601) the clock starts at when first
    // read; it runs on from there.
    static constexpr const char* StartVariable = "PLUGINSERVER_SCHEDULE_CLOCK_START";

    // Tests only: every later read returns this moment until cleared. Like real time, a
    // change within a tick shows only once the tick re-reads the clock.
    static void SetFixedDateTime(const QDateTime& now);
    static void ClearFixedDateTime();

    // Holds "now" for the life of one runner tick. Nested ticks restore the outer moment.
    class TickScope
    {
    public:
        TickScope();
        ~TickScope();
        Q_DISABLE_COPY(TickScope)

    private:
        bool m_hadOuter = false;
        qint64 m_outerMSecs = 0;
    };
};
