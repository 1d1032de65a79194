#include "RunQueue.h"

#include "HostLog.h"
#include "RunRecorder.h"

#include <QMetaObject>

#include <algorithm>

RunQueue::RunQueue(int concurrentRuns, RunRecorder* recorder, QObject* parent)
    : QObject(parent)
    , m_limit(qMax(1, concurrentRuns))
    , m_recorder(recorder)
{
    connect(&m_placeCheck, &QTimer::timeout, this, &RunQueue::takeBackOverduePlaces);
    setPlaceLimit(DefaultPlaceLimitMs);
}

void RunQueue::setPlaceLimit(int milliseconds)
{
    m_placeLimitMs = milliseconds;
    m_placeCheck.setInterval(qBound(10, milliseconds / 10, 60 * 1000));
}

quint64 RunQueue::Enqueue(const QString& runId, const QDateTime& due, std::function<void()> start)
{
    const quint64 ticket = m_nextTicket++;
    if (m_stopped)
        return ticket;
    Waiting run { ticket, runId, due, std::move(start), false };
    // A run that finds every place taken waits for one, and says so in the ledger.
    if (m_going.size() + int(m_waiting.size()) >= m_limit) {
        if (m_waiting.empty())
            HOST_LOG(LogInfo, "%s, %d report runs are going on; the next ones wait for a place", "RunQueue::Enqueue",
                     m_going.size());
        showQueued(run, true);
    }
    const auto place = std::upper_bound(m_waiting.begin(), m_waiting.end(), due,
                                        [](const QDateTime& time, const Waiting& other) { return time < other.due; });
    m_waiting.insert(place, std::move(run));
    scheduleStart();
    return ticket;
}

void RunQueue::Finished(quint64 ticket)
{
    if (m_going.remove(ticket) > 0) {
        scheduleStart();
        return;
    }
    // Dropped before it started.
    const auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                                 [ticket](const Waiting& run) { return run.ticket == ticket; });
    if (it != m_waiting.end())
        m_waiting.erase(it);
}

void RunQueue::stop()
{
    m_stopped = true;
    m_placeCheck.stop();
    // Taken out first: dropping a run may call Finished.
    std::vector<Waiting>().swap(m_waiting);
}

void RunQueue::scheduleStart()
{
    // Runs start from the event loop, one turn after they came, so a burst of them leaves room
    // for everything else the loop serves.
    if (m_startScheduled || m_stopped)
        return;
    m_startScheduled = true;
    QMetaObject::invokeMethod(this, &RunQueue::startWaiting, Qt::QueuedConnection);
}

void RunQueue::startWaiting()
{
    m_startScheduled = false;
    if (m_stopped || m_going.size() >= m_limit || m_waiting.empty())
        return;
    // One run a turn: its start may take a while, and requests waiting behind it come first.
    Waiting run = std::move(m_waiting.front());
    m_waiting.erase(m_waiting.begin());
    QElapsedTimer held;
    held.start();
    m_going.insert(run.ticket, held);
    if (!m_placeCheck.isActive())
        m_placeCheck.start();
    if (run.shownQueued)
        showQueued(run, false);
    if (m_going.size() < m_limit && !m_waiting.empty())
        scheduleStart();
    else
        showWaitingAsQueued();
    run.start();
}

void RunQueue::showWaitingAsQueued()
{
    // A run that came when a place was free may have been overtaken by one due earlier.
    for (Waiting& run : m_waiting) {
        if (!run.shownQueued)
            showQueued(run, true);
    }
}

void RunQueue::showQueued(Waiting& run, bool queued)
{
    run.shownQueued = queued;
    if (m_recorder && !run.runId.isEmpty())
        m_recorder->setQueued(run.runId, queued);
}

void RunQueue::takeBackOverduePlaces()
{
    for (auto it = m_going.begin(); it != m_going.end();) {
        if (it->hasExpired(m_placeLimitMs)) {
            HOST_LOG(LogError, "%s, a report run has held its place for %d minutes; the next run takes it",
                     "RunQueue::takeBackOverduePlaces", m_placeLimitMs / 60000);
            it = m_going.erase(it);
            scheduleStart();
        } else {
            ++it;
        }
    }
    if (m_going.isEmpty())
        m_placeCheck.stop();
}
