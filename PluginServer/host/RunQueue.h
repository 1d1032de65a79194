#pragma once

#include "IRunQueue.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <vector>

class RunRecorder;

// The host's queue of report runs: at most a limit of runs go on at once; the others wait,
// earliest due first (in the order they came when due together), and the ledger shows them as
// queued. A run that holds its place past the place limit loses it, logged, so that one run that
// never ends cannot hold up every later one. Lives on the event-loop thread.
class RunQueue : public QObject, public IRunQueue
{
    Q_OBJECT
public:
    static constexpr int DefaultConcurrentRuns = 2;
    static constexpr int DefaultPlaceLimitMs = 60 * 60 * 1000;

    // recorder: where waiting runs are shown as queued; null for none.
    RunQueue(int concurrentRuns, RunRecorder* recorder, QObject* parent = nullptr);
    Q_DISABLE_COPY(RunQueue)

    quint64 Enqueue(const QString& runId, const QDateTime& due, std::function<void()> start) override;
    void Finished(quint64 ticket) override;

    int waiting() const { return int(m_waiting.size()); }
    int going() const { return m_going.size(); }
    void setPlaceLimit(int milliseconds);
    // The host stops: the waiting runs are dropped unstarted and nothing starts any more.
    void stop();

private:
    struct Waiting
    {
        quint64 ticket = 0;
        QString runId;
        QDateTime due;
        std::function<void()> start;
        bool shownQueued = false;
    };

    void scheduleStart();
    void startWaiting();
    void showWaitingAsQueued();
    // The ledger shows the run as waiting for a place, or as going on.
    void showQueued(Waiting& run, bool queued);
    void takeBackOverduePlaces();

    int m_limit;
    RunRecorder* m_recorder;
    std::vector<Waiting> m_waiting; // earliest due first
    QHash<quint64, QElapsedTimer> m_going;
    quint64 m_nextTicket = 1;
    bool m_startScheduled = false;
    bool m_stopped = false;
    int m_placeLimitMs = DefaultPlaceLimitMs;
    QTimer m_placeCheck;
};
