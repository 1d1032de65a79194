#include "ScheduleClock.h"

namespace {

struct ClockState
{
    bool fixed = false;
    QDateTime fixedDateTime;
    qint64 fixedMSecs = 0;

    bool inTick = false;
    QDateTime tickDateTime;
    qint64 tickMSecs = 0;
};

// Only touched on the event-loop thread, like the tasks themselves.
ClockState& state()
{
    static ClockState s;
    return s;
}

void readInto(ClockState& s)
{
    s.tickDateTime = s.fixed ? s.fixedDateTime : QDateTime::currentDateTime();
    s.tickMSecs = s.tickDateTime.toMSecsSinceEpoch();
}

} // namespace

QDateTime ScheduleClock::CurrentDateTime()
{
    const ClockState& s = state();
    if (s.inTick)
        return s.tickDateTime;
    return s.fixed ? s.fixedDateTime : QDateTime::currentDateTime();
}

qint64 ScheduleClock::CurrentMSecsSinceEpoch()
{
    const ClockState& s = state();
    if (s.inTick)
        return s.tickMSecs;
    return s.fixed ? s.fixedMSecs : QDateTime::currentMSecsSinceEpoch();
}

void ScheduleClock::SetFixedDateTime(const QDateTime& now)
{
    ClockState& s = state();
    s.fixed = true;
    s.fixedDateTime = now.toLocalTime();
    s.fixedMSecs = now.toMSecsSinceEpoch();
}

void ScheduleClock::ClearFixedDateTime()
{
    ClockState& s = state();
    s.fixed = false;
    s.fixedDateTime = QDateTime();
    s.fixedMSecs = 0;
}

ScheduleClock::TickScope::TickScope()
{
    ClockState& s = state();
    m_hadOuter = s.inTick;
    m_outerDateTime = s.tickDateTime;
    m_outerMSecs = s.tickMSecs;
    s.inTick = true;
    readInto(s);
}

ScheduleClock::TickScope::~TickScope()
{
    ClockState& s = state();
    s.inTick = m_hadOuter;
    s.tickDateTime = m_outerDateTime;
    s.tickMSecs = m_outerMSecs;
}

void ScheduleClock::TickScope::Refresh()
{
    readInto(state());
}
