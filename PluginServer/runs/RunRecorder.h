#pragma once

#include "IRunRecorder.h"
#include "RunLedger.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <functional>

// The host's IRunRecorder: keeps each run's record while it runs, a copy and the hash of every
// file it made, and writes the run whole to the ledger as it ends. Runs older than the kept days
// are pruned at start and once a day. Lives on the event-loop thread.
class RunRecorder : public QObject, public IRunRecorder
{
    Q_OBJECT
public:
    static constexpr int PruneIntervalMs = 24 * 60 * 60 * 1000;
    // How often an ended run the ledger could not take (a full disk) is written again.
    static constexpr int RetryIntervalMs = 5000;
    // How long a window's claim stays at least, whatever the runs' kept days.
    static constexpr int ClaimKeepDays = 62;

    // keepDays: how long a run's files and record stay; 0 keeps no files and prunes every
    // finished run at the next pruning.
    RunRecorder(const QString& dataDir, int keepDays, QObject* parent = nullptr);
    ~RunRecorder() override;
    Q_DISABLE_COPY(RunRecorder)

    // Opens the ledger, marks the runs an earlier host left running as interrupted and prunes.
    bool start(QString* error);
    // Records the runs still going as interrupted and writes the ended runs still waiting for the
    // ledger one last time; later calls record nothing.
    void stop();
    RunLedger& ledger() { return m_ledger; }

    // Hashes source into file and, when copyTo is set, copies it there, written beside it and
    // renamed over it; false with error when either fails.
    static bool hashAndCopy(const QString& source, const QString& copyTo, RunFile* file, QString* error);
    // Hashes a kept file into file and syncs it to the disk; from any thread.
    static bool hashAndSync(const QString& kept, RunFile* file, QString* error);

    // The clock of the records and the pruning; tests set it.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    bool prune();

    QString RunStarted(const QString& pluginId, const QString& subscriptionId, const QString& subscriptionName,
                       const QString& trigger, const QDateTime& windowStart, const QDateTime& windowEnd) override;
    void FileMade(const QString& runId, const QString& filePath) override;
    void ItemMissing(const QString& runId, const QString& item) override;
    void FileExported(const QString& runId, const QString& folder, const QString& fileName,
                      const QString& error) override;
    void MailHandingOver(const QString& runId) override;
    void RunEnded(const QString& runId, bool succeeded) override;
    void NoticeAddress(const QString& runId, const QString& address) override;
    QDateTime ScheduleCursor(const QString& pluginId, const QString& subscriptionId,
                             const QString& scheduleKind) override;
    void AdvanceScheduleCursor(const QString& pluginId, const QString& subscriptionId, const QString& scheduleKind,
                               const QDateTime& due) override;
    void RemoveScheduleCursors(const QString& pluginId, const QString& subscriptionId) override;
    bool ClaimWindow(const QString& pluginId, const QString& subscriptionId, const QString& scheduleKind,
                     const QDateTime& windowStart, const QDateTime& windowEnd) override;
    void WindowMissed(const QString& pluginId, const QString& subscriptionId, const QString& subscriptionName,
                      const QString& scheduleKind, const QDateTime& windowStart, const QDateTime& windowEnd,
                      const QString& noticeAddress) override;
    QList<InterruptedWindow> InterruptedWindows(const QString& pluginId) override;
    // A window is tried at most this often; a run that ends the host every time stops there.
    static constexpr int MaxWindowAttempts = 3;

    // Called with each run as it is written at its end, and where its notice would go (empty
    // when the plug-in named no address).
    using FinishedHandler = std::function<void(const RunRecord& run, const QString& noticeAddress)>;
    void setFinishedHandler(FinishedHandler handler) { m_finished = std::move(handler); }
    // Called once for the windows of one subscription recorded "missed" at the same moment (in
    // one turn of the event loop), with where their notice goes.
    using MissedHandler = std::function<void(const QList<RunRecord>& missed, const QString& noticeAddress)>;
    void setMissedHandler(MissedHandler handler) { m_missedHandler = std::move(handler); }

    // The run (not ended) waits for a place in the run queue, or has got one.
    void setQueued(const QString& runId, bool queued);

    // Ended runs the ledger could not take yet; each is written again every RetryIntervalMs.
    int unwrittenRuns() const { return m_unwritten.size(); }
    void setRetryInterval(int milliseconds) { m_retryTimer.setInterval(milliseconds); }

    // For the host's mail service: the run whose mail pluginId hands over now, or empty. Taken once.
    QString takeMailRun(const QString& pluginId);
    // What became of a run's mail: the mail as handed over, its attachments by path (kept for a
    // re-send, the attachments by file name), and a target for each of its receivers.
    void recordMail(const QString& runId, const MailRecord& mail, const QList<RunTarget>& receivers);

private:
    struct OpenRun
    {
        RunRecord record;
        bool mailHandedOver = false;
        bool mailAnswered = false;
        RunMail mail;
        QString noticeAddress;
        int filesBeingKept = 0; // hashed and synced on a worker
    };

    // An ended run as it goes to the ledger.
    struct EndedRun
    {
        RunRecord record;
        bool keepMail = false;
        RunMail mail;
        QString noticeAddress;
        int attempts = 0;
        int filesBeingKept = 0;
    };
    // A kept file's hash and sync, done on a worker, reach the run's record.
    void fileKept(const QString& runId, int index, const RunFile& file, const QString& error);

    OpenRun* openRun(const QString& runId, const char* func);
    bool write(RunRecord& record, const RunMail* mail, const char* func);
    // Writes the run, or keeps it for the retry timer; hands it on once written.
    void writeEnded(EndedRun ended);
    // Writes the kept runs, oldest first, until one fails; handOn: give each written run to the
    // finished handler (not while the host stops).
    void retryUnwritten(bool handOn);

    RunLedger m_ledger;
    int m_keepDays;
    bool m_recording = false;
    QHash<QString, OpenRun> m_open;
    QHash<QString, QString> m_mailRuns; // plug-in id -> run id, between MailHandingOver and the hand-over
    // plug-in id + subscription id -> the window claimed, until the run of the claim starts
    QHash<QString, ScheduleWindow> m_claims;
    QTimer m_pruneTimer;
    QList<EndedRun> m_unwritten; // oldest first
    QHash<QString, EndedRun> m_endedKeeping; // ended runs whose kept files are still being synced
    QTimer m_retryTimer;
    QThreadPool m_fileWorkers;
    std::function<QDateTime()> m_clock;
    FinishedHandler m_finished;
    MissedHandler m_missedHandler;
    // Missed windows written since the last hand-over to the missed handler, by subscription.
    struct MissedWindows
    {
        QList<RunRecord> runs;
        QString noticeAddress;
    };
    QHash<QString, MissedWindows> m_missed;
    void handOverMissed();
};
