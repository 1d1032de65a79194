#include "ScheduleClock.h"

namespace {

struct ClockState
{
    bool fixed = false;
    qint64 fixedMSecs = 0;

    bool inTick = false;
    qint64 tickMSecs = 0;
    // Made on first use: an idle tick never needs the local date-time.
    bool tickDateTimeMade = false;
    QDateTime tickDateTime;
};

// Only touched on the event-loop thread, like the tasks themselves.
ClockState& state()
{
    static ClockState s;
    return s;
}

void readTick(ClockState& s)
{
    s.tickMSecs = s.fixed ? s.fixedMSecs : QDateTime::currentMSecsSinceEpoch();
    s.tickDateTimeMade = false;
    s.tickDateTime = QDateTime();
}

} // namespace

QDateTime ScheduleClock::CurrentDateTime()
{
    ClockState& s = state();
    if (s.inTick) {
        if (!s.tickDateTimeMade) {
            s.tickDateTime = QDateTime::fromMSecsSinceEpoch(s.tickMSecs);
            s.tickDateTimeMade = true;
        }
        return s.tickDateTime;
    }
    return s.fixed ? QDateTime::fromMSecsSinceEpoch(s.fixedMSecs) : QDateTime::currentDateTime();
}

qint64 ScheduleClock::CurrentMSecsSinceEpoch()
{
    const ClockState& s = state();
    if (s.inTick)
        return s.tickMSecs;
    return s.fixed ? s.fixedMSecs : QDateTime::currentMSecsSinceEpoch();
}

void ScheduleClock::Refresh()
{
    ClockState& s = state();
    if (s.inTick)
        readTick(s);
}

void ScheduleClock::SetFixedDateTime(const QDateTime& now)
{
    ClockState& s = state();
    s.fixed = true;
    s.fixedMSecs = now.toMSecsSinceEpoch();
}

void ScheduleClock::ClearFixedDateTime()
{
    ClockState& s = state();
    s.fixed = false;
}

ScheduleClock::TickScope::TickScope()
{
    ClockState& s = state();
    m_hadOuter = s.inTick;
    m_outerMSecs = s.tickMSecs;
    s.inTick = true;
    readTick(s);
}

ScheduleClock::TickScope::~TickScope()
{
    ClockState& s = state();
    s.inTick = m_hadOuter;
    s.tickMSecs = m_outerMSecs;
    s.tickDateTimeMade = false;
    s.tickDateTime = QDateTime();
}
