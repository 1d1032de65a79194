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

// The system clock, moved by what StartVariable asks for: a whole host under test starts its
// schedule at a chosen moment, and time runs on from there.
qint64 clockMSecs()
{
    static const qint64 shift = [] {
        const QString start = qEnvironmentVariable(ScheduleClock::StartVariable);
        if (start.isEmpty())
            return qint64(0);
        const QDateTime at = QDateTime::fromString(start, Qt::ISODate);
        return at.isValid() ? at.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch() : qint64(0);
    }();
    return QDateTime::currentMSecsSinceEpoch() + shift;
}

void readTick(ClockState& s)
{
    s.tickMSecs = s.fixed ? s.fixedMSecs : clockMSecs();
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
    return QDateTime::fromMSecsSinceEpoch(s.fixed ? s.fixedMSecs : clockMSecs());
}

qint64 ScheduleClock::CurrentMSecsSinceEpoch()
{
    const ClockState& s = state();
    if (s.inTick)
        return s.tickMSecs;
    return s.fixed ? s.fixedMSecs : clockMSecs();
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
