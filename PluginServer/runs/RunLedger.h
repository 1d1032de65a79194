#pragma once

#include "MailRecord.h"
#include "RunCounts.h"
#include "ScheduleLedger.h"
#include "SqliteFile.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// One file a run made.
struct RunFile
{
    QString name;
    qint64 size = 0;
    QString sha256; // lower-case hex
};

// One place a run delivered to: a file written to the export folder, or the mail to one receiver.
struct RunTarget
{
    static constexpr const char* Export = "export";
    static constexpr const char* Mail = "mail";

    QString kind;   // Export or Mail
    QString target; // the export folder, or the receiver's address
    QString file;   // the file written (export only)
    bool ok = false;
    QString detail; // the error; for a mail, the SMTP server's reply or the outbox file
};

// A later attempt to deliver what a run's first delivery did not: the targets it tried again.
struct RunResend
{
    QDateTime at;
    QList<RunTarget> targets;
};

// The mail a run handed to the mail service, kept so a failed delivery can be sent again from
// the run's kept files. Attachments are the file names among the run's files.
using RunMail = MailRecord;

// A failure notice about a run: mailed to the subscription's sender, or held back because one
// went out for the same subscription a short while before.
struct RunNotice
{
    static constexpr const char* Sent = "sent";
    static constexpr const char* NotSent = "not sent";
    static constexpr const char* HeldBack = "held back";

    QDateTime at;
    QString address;
    QString status; // Sent, NotSent or HeldBack
    QString detail; // the SMTP server's reply, the outbox file, the error, or why held back
};

// What one report run did.
struct RunRecord
{
    static constexpr const char* Running = "running";
    // Waiting for a place in the host's run queue.
    static constexpr const char* Queued = "queued";
    static constexpr const char* Delivered = "delivered";
    static constexpr const char* Partial = "partial";
    static constexpr const char* Failed = "failed";
    static constexpr const char* Interrupted = "interrupted";
    // A due window of a schedule that was not run: it fell due while the host was stopped, longer
    // ago than the catch-up reaches.
    static constexpr const char* Missed = "missed";

    QString id;
    QString pluginId;
    QString subscriptionId;
    QString subscriptionName;
    QString trigger;
    QDateTime windowStart;
    QDateTime windowEnd;
    QDateTime started;
    QDateTime ended;
    QString outcome = QLatin1String(Running);
    QStringList missing;
    QList<RunFile> files;
    QList<RunTarget> targets; // as the run delivered
    QList<RunResend> resends; // oldest first
    QList<RunNotice> notices;

    // Queued or running: the run has not ended yet.
    bool underWay() const { return outcome == QLatin1String(Running) || outcome == QLatin1String(Queued); }
    // The outcome of a run that answered succeeded: delivered when all it was asked for was made
    // and every target took it, failed when no target did (or, without targets, it failed), else partial.
    QString outcomeOf(bool succeeded) const;
    // Each target as it stands now: its result in the latest attempt that tried it.
    QList<RunTarget> currentTargets() const;
    // The outcome after the re-sends: as outcomeOf, over the targets as they stand now.
    QString currentOutcome() const;
    QJsonObject toJson() const;
    // Local time with the UTC offset, to the second.
    static QString isoTime(const QDateTime& time);
};

// Which runs a listing gives, newest first.
struct RunFilter
{
    static constexpr int DefaultLimit = 50;
    static constexpr int MaxLimit = 1000;

    QString subscriptionId; // empty: all
    QString outcome;        // empty: all
    QDateTime since;        // invalid: all; else runs started at or after it
    QDateTime before;       // invalid: all; else runs started before it
    int limit = DefaultLimit;
    int offset = 0;         // runs left out from the newest, for the pages after the first
};

// The ledger of report runs in DATA/runs.sqlite, and the files the runs made under DATA/runs/<run id>/.
// The owner thread writes; any thread may read (each gets its own connection).
class RunLedger
{
public:
    // 2: the mails of runs and the re-sends; 3: schedule cursors and window claims
    static constexpr int SchemaVersion = 3;
    static constexpr int BusyTimeoutMs = 10000;

    explicit RunLedger(const QString& dataDir);
    ~RunLedger();
    Q_DISABLE_COPY(RunLedger)

    static QString filePathIn(const QString& dataDir);
    // True for an id the ledger gives (a UUID in its plain form), the only kind that may name a folder.
    static bool isRunId(const QString& id);
    static QString newRunId();

    // Commits are synced to the disk by a thread of the ledger's own, soon after each one.
    bool open(QString* error);
    void close();
    // Waits up to timeoutMs until every commit so far is on the disk; how many syncs were done.
    bool waitForSync(int timeoutMs) { return m_file.waitForSync(timeoutMs); }
    quint64 backgroundSyncs() const { return m_file.backgroundSyncs(); }
    bool isOpen() const { return m_file.isOpen(); }
    const QString& dataDir() const { return m_dataDir; }
    QString keptFolder(const QString& runId) const;
    ScheduleLedger schedules() { return ScheduleLedger(&m_file); }

    // Records a run as running, so a host that stops before it ends leaves a trace of it.
    bool begin(const RunRecord& run, QString* error);
    // Writes the ended run whole, with its mail when it handed one over, in one transaction.
    bool finish(const RunRecord& run, QString* error, const RunMail* mail = nullptr);
    // Records a re-send of the run and the outcome it leaves, in one transaction.
    bool addResend(const QString& runId, const RunResend& resend, const QString& outcome, QString* error);
    // The mail the run handed over; false with an empty error when it kept none.
    bool findMail(const QString& runId, RunMail* mail, QString* error);
    // A notice about a finished run, for its subscription.
    bool addNotice(const RunRecord& run, const RunNotice& notice, QString* error);
    // When the last notice of the subscription went out; invalid when none did.
    bool lastNoticeSent(const QString& subscriptionId, QDateTime* at, QString* error);
    // A run that has not ended waits in the run queue (queued) or goes on (running).
    bool setQueued(const QString& runId, bool queued, QString* error);
    // Runs still recorded as running or queued, left by a host that stopped in their middle;
    // returns how many.
    int markInterrupted(QString* error);
    // Removes the finished runs started before the limit, with their kept files, and kept folders
    // that have no record; returns how many runs went, -1 on an error.
    int prune(const QDateTime& startedBefore, QString* error);

    bool list(const RunFilter& filter, QList<RunRecord>* runs, QString* error);
    // How many runs the filter takes, leaving out its limit and offset.
    bool count(const RunFilter& filter, int* total, QString* error);
    // Each subscription's newest run other than a test mail, by subscription id, without the
    // run's files, targets and notices.
    bool lastRuns(QHash<QString, RunRecord>* runs, QString* error);
    // The ledger counted for monitoring; any thread.
    bool counts(RunCounts* counts, QString* error);
    // False with an empty error when there is no such run.
    bool find(const QString& runId, RunRecord* run, QString* error);
    // The kept file NAME of the run: empty when the run did not record a file of that name or
    // it is no longer kept. NAME never reaches outside the run's folder.
    QString keptFile(const RunRecord& run, const QString& name) const;

private:
    bool readDetails(RunRecord* run, QString* error);

    QString m_dataDir;
    SqliteFile m_file;
};
