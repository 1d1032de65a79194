#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

// The host's queue of report runs: at most the host's limit of runs go on at once, the others
// wait, earliest due first. Every call comes from the event-loop thread.
class IRunQueue
{
public:
    virtual ~IRunQueue() = default;
    // Calls start on the event loop, never inside this call, once a place is free. due orders the
    // waiting runs (a run sent now is due now); runId names the run's record, shown as queued
    // while it waits (empty for none). The ticket is for Finished.
    virtual quint64 Enqueue(const QString& runId, const QDateTime& due, std::function<void()> start) = 0;
    // The run of the ticket has given its last answer, or is dropped before it started: its place
    // goes to the next. A ticket is finished once; later calls do nothing.
    virtual void Finished(quint64 ticket) = 0;
};
