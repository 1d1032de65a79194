/*
 * Records each report run in the run ledger as the host reports its steps. A run begins in memory
 * and in the ledger; while it is open it collects its files, missing items, export and mail
 * targets and notice address, and it is written whole when it ends. Files a run makes are kept in
 * the run's folder, either by a hard link that a worker pool hashes and syncs or by a copy hashed
 * on the calling thread, and an ended run whose files are still being kept waits until the last
 * one comes back on the recorder's thread. Ended runs the ledger refuses are queued in the order
 * they ended and retried on a single-shot timer, with a last try at stop, and stop writes runs
 * still open as interrupted. Schedule cursors, window claims and missed windows pass through to
 * the ledger's schedules, and a granted claim is attached to the next scheduled run of the same
 * plug-in and subscription.
 */
#include "RunRecorder.h"

#include "HostLog.h"
#include "WholeFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Text for the log's C-string formats, in the local 8-bit encoding.
QByteArray local(const QString& text)
{
    return text.toLocal8Bit();
}

// "; not made: ...; not delivered: ..." of an ended run, for its log line.
QString faultsOf(const RunRecord& record)
{
    // Each failed target is named by the file it wrote when there is one, else by its folder or
    // address; for example, an export that wrote report.pdf gives "export report.pdf (<its
    // error>)".
    QString faults;
    if (!record.missing.isEmpty())
        faults += QStringLiteral("; not made: ") + record.missing.join(QStringLiteral(", "));
    QStringList failed;
    for (const RunTarget& target : record.targets) {
        if (!target.ok)
            failed << QStringLiteral("%1 %2 (%3)").arg(target.kind, target.file.isEmpty() ? target.target : target.file,
                                                       target.detail);
    }
    if (!failed.isEmpty())
        faults += QStringLiteral("; not delivered: ") + failed.join(QStringLiteral(", "));
    return faults;
}

} // namespace

// Reads SOURCE in chunks, hashing each one and, when COPYTO is not empty, writing it to a
// QSaveFile that WholeFile::commit finishes. With an empty COPYTO only the size and hash are
// taken. FILE's size and hash are set only on success; on any failure ERROR is set and the save
// file is left uncommitted.
bool RunRecorder::hashAndCopy(const QString& source, const QString& copyTo, RunFile* file, QString* error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(source, in.errorString());
        return false;
    }
    // Constructed even for an empty path; it is only opened, written and committed when COPYTO is
    // set.
    QSaveFile out(copyTo);
    if (!copyTo.isEmpty() && !out.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(copyTo, out.errorString());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 size = 0;
    QByteArray chunk;
    // Reads 1 << 16 = 65536 bytes at a time. An empty chunk ends the loop both at end of file and
    // on a read error, so the error is checked after the loop.
    while (!(chunk = in.read(1 << 16)).isEmpty()) {
        hash.addData(chunk);
        size += chunk.size();
        if (!copyTo.isEmpty() && out.write(chunk) != chunk.size()) {
            *error = QStringLiteral("cannot write %1: %2").arg(copyTo, out.errorString());
            return false;
        }
    }
    if (in.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(source, in.errorString());
        return false;
    }
    if (!copyTo.isEmpty() && !WholeFile::commit(out, error))
        return false;
    file->size = size;
    file->sha256 = QString::fromLatin1(hash.result().toHex());
    return true;
}

// Hashes the kept hard link and forces its data to the disk with fdatasync on the same descriptor,
// so the file is on the disk before its run is written. It runs on a worker and touches only its
// arguments. Size and hash are set before the sync, so FILE carries them even when the sync fails.
bool RunRecorder::hashAndSync(const QString& kept, RunFile* file, QString* error)
{
    QFile in(kept);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(kept, in.errorString());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData(QIODevice*) reads to the end; either a false result or a device error means the read
    // failed.
    if (!hash.addData(&in) || in.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(kept, in.errorString());
        return false;
    }
    file->size = in.size();
    file->sha256 = QString::fromLatin1(hash.result().toHex());
    if (::fdatasync(in.handle()) != 0) {
        *error = QStringLiteral("cannot sync %1: %2").arg(kept, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// m_clock is the time source for every start, end and pruning limit. The retry timer is
// single-shot and is started again by each failed attempt.
RunRecorder::RunRecorder(const QString& dataDir, int keepDays, QObject* parent)
    : QObject(parent)
    , m_ledger(dataDir)
    , m_keepDays(keepDays)
    , m_clock([] { return QDateTime::currentDateTime(); })
{
    m_pruneTimer.setInterval(PruneIntervalMs);
    connect(&m_pruneTimer, &QTimer::timeout, this, [this] { prune(); });
    m_retryTimer.setInterval(RetryIntervalMs);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { retryUnwritten(true); });
    // The syncs mostly wait for the disk, which takes several at once about as fast as one.
    m_fileWorkers.setMaxThreadCount(8);
}

RunRecorder::~RunRecorder()
{
    stop();
}

// Opens the ledger, then turns runs left running or queued into interrupted before m_recording
// lets any new run begin, so this host's own runs are never caught by that step. A failure there
// closes the ledger and fails the start. The recorder prunes once right away, then every
// PruneIntervalMs.
bool RunRecorder::start(QString* error)
{
    static const char func[] = "RunRecorder::start";
    if (!m_ledger.open(error))
        return false;
    QString message;
    const int interrupted = m_ledger.markInterrupted(&message);
    if (interrupted < 0) {
        *error = QStringLiteral("cannot update %1: %2").arg(RunLedger::filePathIn(m_ledger.dataDir()), message);
        m_ledger.close();
        return false;
    }
    if (interrupted > 0)
        HOST_LOG(LogError, "%s, %d report runs were interrupted by the last stop of the host", func, interrupted);
    // A negative count is a failure. It is only logged, and the start goes on.
    const int interruptedWindows = m_ledger.schedules().markInterrupted(&message);
    if (interruptedWindows < 0)
        HOST_LOG(LogError, "%s, the claimed windows of %s cannot be updated: %s; their interrupted runs are not run "
                 "again", func, local(RunLedger::filePathIn(m_ledger.dataDir())).constData(), local(message).constData());
    m_recording = true;
    prune();
    m_pruneTimer.start();
    return true;
}

// Waits for every hash-and-sync worker, then delivers the fileKept calls they queued, so that runs
// waiting in m_endedKeeping are written before the maps are cleared. Unwritten runs get one last
// try without being handed to m_finished, and runs still open are written as interrupted, with
// their mail when the mail service answered.
void RunRecorder::stop()
{
    if (!m_recording)
        return;
    // The files being kept reach their runs first, so the runs that ended are written whole.
    m_fileWorkers.waitForDone();
    // Only the queued calls (MetaCall events) posted to this object are delivered here, which
    // includes every fileKept the workers sent.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    m_pruneTimer.stop();
    m_retryTimer.stop();
    // The last chance of the ended runs the ledger has not taken; what still fails is in the log whole.
    if (!m_unwritten.isEmpty())
        retryUnwritten(false);
    // retryUnwritten starts the timer again after a failure, so it is stopped a second time.
    m_retryTimer.stop();
    for (const EndedRun& lost : qAsConst(m_unwritten))
        HOST_LOG(LogError, "%s, run %s of subscription %s ended %s at %s%s, but the ledger could not take it; "
                 "it shows as interrupted after the next start", "RunRecorder::stop",
                 local(lost.record.id).constData(), local(lost.record.subscriptionId).constData(),
                 local(lost.record.outcome).constData(), local(RunRecord::isoTime(lost.record.ended)).constData(),
                 local(faultsOf(lost.record)).constData());
    m_unwritten.clear();
    // A run whose end never came is written as interrupted now, instead of being left as running
    // for markInterrupted after the next start.
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
        it->record.outcome = QLatin1String(RunRecord::Interrupted);
        it->record.ended = m_clock();
        write(it->record, it->mailAnswered ? &it->mail : nullptr, "RunRecorder::stop");
    }
    m_open.clear();
    m_mailRuns.clear();
    m_recording = false;
    m_ledger.close();
}

// Removes runs started more than m_keepDays before now, then removes claims older than the larger
// of m_keepDays and ClaimKeepDays. For example, with m_keepDays 7 the run limit is now minus 7
// days. With m_keepDays 0 the limit is now itself.
bool RunRecorder::prune()
{
    static const char func[] = "RunRecorder::prune";
    if (!m_ledger.isOpen())
        return false;
    QString error;
    const int pruned = m_ledger.prune(m_clock().addDays(-m_keepDays), &error);
    // A non-negative count that comes with an error set is also treated as a failure.
    if (pruned < 0 || !error.isEmpty()) {
        HOST_LOG(LogError, "%s, %s", func, local(error).constData());
        return false;
    }
    if (pruned > 0)
        HOST_LOG(LogInfo, "%s, %d runs older than %d days removed with their files", func, pruned, m_keepDays);
    // Claims stay longer than the runs: the longest window (a month) and the catch-up that may
    // reach it again must find its claim.
    if (m_ledger.schedules().prune(m_clock().addDays(-qMax(m_keepDays, ClaimKeepDays)), &error) < 0) {
        HOST_LOG(LogError, "%s, %s", func, local(error).constData());
        return false;
    }
    return true;
}

// Returns the open run with this id, or null. An empty id (the id RunStarted gives when not
// recording) and a stopped recorder return null without a log entry; an unknown id is logged. The
// pointer points into m_open and is valid only until m_open changes.
RunRecorder::OpenRun* RunRecorder::openRun(const QString& runId, const char* func)
{
    if (runId.isEmpty() || !m_recording)
        return nullptr;
    const auto it = m_open.find(runId);
    if (it == m_open.end()) {
        HOST_LOG(LogError, "%s, no run %s is going on", func, local(runId).constData());
        return nullptr;
    }
    return &it.value();
}

// One attempt to write an ended run whole. A failure is logged, and the caller decides whether to
// retry or drop the run.
bool RunRecorder::write(RunRecord& record, const RunMail* mail, const char* func)
{
    QString error;
    if (m_ledger.finish(record, &error, mail))
        return true;
    HOST_LOG(LogError, "%s, run %s of subscription %s (%s) could not be written to %s: %s", func,
             local(record.id).constData(), local(record.subscriptionId).constData(), local(record.outcome).constData(),
             local(RunLedger::filePathIn(m_ledger.dataDir())).constData(), local(error).constData());
    return false;
}

// Returns an empty id when not recording, which makes every later call for that run do nothing.
// The run is kept in m_open even if its start cannot be written.
QString RunRecorder::RunStarted(const QString& pluginId, const QString& subscriptionId,
                                const QString& subscriptionName, const QString& trigger, const QDateTime& windowStart,
                                const QDateTime& windowEnd)
{
    static const char func[] = "RunRecorder::RunStarted";
    if (!m_recording)
        return QString();
    OpenRun run;
    run.record.id = RunLedger::newRunId();
    run.record.pluginId = pluginId;
    run.record.subscriptionId = subscriptionId;
    run.record.subscriptionName = subscriptionName;
    run.record.trigger = trigger;
    run.record.windowStart = windowStart;
    run.record.windowEnd = windowEnd;
    run.record.started = m_clock();
    QString error;
    // Kept in memory all the same: its end is still written whole.
    if (!m_ledger.begin(run.record, &error))
        HOST_LOG(LogError, "%s, the start of run %s could not be written: %s", func, local(run.record.id).constData(),
                 local(error).constData());
    m_open.insert(run.record.id, run);
    // A run sent now, a test mail or a window run by hand never runs a claimed window.
    if (trigger != QLatin1String(TriggerSendNow) && trigger != QLatin1String(TriggerTestMail)
        && trigger != QLatin1String(TriggerByHand)) {
        // The key is the plug-in id and subscription id joined by a newline, the same key
        // ClaimWindow and WindowMissed use. The claim is erased whether or not attaching it
        // succeeds, so each claim goes to at most one run.
        const auto claim = m_claims.constFind(pluginId + QLatin1Char('\n') + subscriptionId);
        if (claim != m_claims.constEnd()) {
            if (!m_ledger.schedules().attachRun(*claim, run.record.id, &error))
                HOST_LOG(LogError, "%s, run %s could not be recorded with its claimed window: %s", func,
                         local(run.record.id).constData(), local(error).constData());
            m_claims.erase(claim);
        }
    }
    return run.record.id;
}

// When m_keepDays > 0 the file is kept in the run's folder, otherwise it is only hashed. The fast
// path adds a hard link and appends the entry at once, so the order of files is the order they
// were made.
void RunRecorder::FileMade(const QString& runId, const QString& filePath)
{
    static const char func[] = "RunRecorder::FileMade";
    OpenRun* run = openRun(runId, func);
    if (!run)
        return;
    RunFile file;
    file.name = QFileInfo(filePath).fileName();
    QString copyTo;
    if (m_keepDays > 0) {
        const QString folder = m_ledger.keptFolder(runId);
        if (QDir().mkpath(folder))
            copyTo = folder + QLatin1Char('/') + file.name;
        else
            HOST_LOG(LogError, "%s, cannot create %s; the files of run %s are not kept", func, local(folder).constData(),
                     local(runId).constData());
    }
    // A second name for the file keeps it whatever the plug-in does with its own next; its hash
    // and its sync, which wait for the disk, are done on a worker.
    if (!copyTo.isEmpty()
        && ::link(QFile::encodeName(filePath).constData(), QFile::encodeName(copyTo).constData()) == 0) {
        // The size is taken now; the hash stays empty until fileKept replaces this entry.
        file.size = QFileInfo(copyTo).size();
        // Entries are only ever appended, so this index still names the same slot when the
        // worker's result comes back.
        const int index = run->record.files.size();
        run->record.files.append(file);
        ++run->filesBeingKept;
        // Everything is captured by value because the worker runs on another thread and must not
        // touch m_open. The result comes back through a queued call on this object's thread.
        m_fileWorkers.start([this, runId, index, copyTo, file] {
            RunFile kept = file;
            QString error;
            hashAndSync(copyTo, &kept, &error);
            QMetaObject::invokeMethod(
                this, [this, runId, index, kept, error] { fileKept(runId, index, kept, error); }, Qt::QueuedConnection);
        });
        return;
    }
    // Another file system, or nothing kept: copied or hashed here, before the plug-in may remove it.
    QString error;
    // Reached when nothing is kept or the link fails; with an empty copyTo only the hash is taken.
    if (!hashAndCopy(filePath, copyTo, &file, &error)) {
        HOST_LOG(LogError, "%s, run %s: %s", func, local(runId).constData(), local(error).constData());
        // The file was made all the same; what is known of it is recorded.
        file.size = QFileInfo(filePath).size();
    }
    run->record.files.append(file);
}

// Runs on the recorder's thread. The run may still be open, may have ended and be waiting in
// m_endedKeeping, or may be gone after stop; in the last case the result is dropped. The entry is
// replaced even after an error, with whatever hashAndSync set before it failed, and the last
// outstanding file of an ended run writes that run.
void RunRecorder::fileKept(const QString& runId, int index, const RunFile& file, const QString& error)
{
    if (!error.isEmpty())
        HOST_LOG(LogError, "%s, run %s: %s", "RunRecorder::fileKept", local(runId).constData(), local(error).constData());
    const auto open = m_open.find(runId);
    if (open != m_open.end()) {
        open->record.files[index] = file;
        --open->filesBeingKept;
        return;
    }
    const auto ended = m_endedKeeping.find(runId);
    if (ended == m_endedKeeping.end())
        return;
    ended->record.files[index] = file;
    if (--ended->filesBeingKept == 0)
        writeEnded(m_endedKeeping.take(runId));
}

void RunRecorder::ItemMissing(const QString& runId, const QString& item)
{
    if (OpenRun* run = openRun(runId, "RunRecorder::ItemMissing"))
        run->record.missing.append(item);
}

void RunRecorder::FileExported(const QString& runId, const QString& folder, const QString& fileName,
                               const QString& error)
{
    if (OpenRun* run = openRun(runId, "RunRecorder::FileExported"))
        run->record.targets.append({ QLatin1String(RunTarget::Export), folder, fileName, error.isEmpty(), error });
}

// Marks that the run gave a mail to the mail service and records it as the plug-in's mail run, so
// takeMailRun can match the service's answer to it. There is one entry per plug-in: a later
// handover by the same plug-in replaces the earlier one.
void RunRecorder::MailHandingOver(const QString& runId)
{
    if (OpenRun* run = openRun(runId, "RunRecorder::MailHandingOver")) {
        run->mailHandedOver = true;
        m_mailRuns.insert(run->record.pluginId, runId);
    }
}

// Removes and returns the plug-in's run id; the result is empty when there is none.
QString RunRecorder::takeMailRun(const QString& pluginId)
{
    return m_mailRuns.take(pluginId);
}

// Attachment paths are cut down to file names so they match the names in record.files, which is
// where a re-send finds them.
void RunRecorder::recordMail(const QString& runId, const MailRecord& mail, const QList<RunTarget>& receivers)
{
    OpenRun* run = openRun(runId, "RunRecorder::recordMail");
    if (!run)
        return;
    run->mailAnswered = true;
    run->mail = mail;
    for (QString& attachment : run->mail.attachments)
        attachment = QFileInfo(attachment).fileName();
    run->record.targets.append(receivers);
}

// Fixes the run's end and outcome, copies it into an EndedRun and removes it from m_open, so later
// calls for this id find no open run.
void RunRecorder::RunEnded(const QString& runId, bool succeeded)
{
    static const char func[] = "RunRecorder::RunEnded";
    OpenRun* run = openRun(runId, func);
    if (!run)
        return;
    // A mail handed over that never reached the mail service (the plug-in could not give it).
    if (m_mailRuns.value(run->record.pluginId) == runId)
        m_mailRuns.remove(run->record.pluginId);
    // The failed mail target, with no address, keeps outcomeOf from calling the run delivered.
    if (run->mailHandedOver && !run->mailAnswered)
        run->record.targets.append({ QLatin1String(RunTarget::Mail), QString(), QString(), false,
                                     QStringLiteral("the mail was not handed to the mail service") });
    run->record.ended = m_clock();
    run->record.outcome = run->record.outcomeOf(succeeded);
    EndedRun ended;
    ended.record = run->record;
    ended.noticeAddress = run->noticeAddress;
    ended.mail = run->mail;
    ended.keepMail = run->mailAnswered;
    ended.filesBeingKept = run->filesBeingKept;
    m_open.remove(runId);
    if (ended.record.outcome != QLatin1String(RunRecord::Delivered))
        HOST_LOG(LogError, "%s, run %s of subscription %s ended %s%s", func, local(ended.record.id).constData(),
                 local(ended.record.subscriptionId).constData(), local(ended.record.outcome).constData(),
                 local(faultsOf(ended.record)).constData());
    // Written once its files are kept whole.
    if (ended.filesBeingKept > 0)
        m_endedKeeping.insert(runId, std::move(ended));
    else
        writeEnded(std::move(ended));
}

// On a successful write the run goes on to m_finished, the step that notices are sent from. A run
// that cannot be written, or that ends while earlier runs still wait, joins m_unwritten, so runs
// reach the ledger and m_finished in the order they ended.
void RunRecorder::writeEnded(EndedRun ended)
{
    static const char func[] = "RunRecorder::writeEnded";
    // Runs are written in the order they ended: a later one waits behind those not yet taken.
    if (m_unwritten.isEmpty()) {
        ++ended.attempts;
        if (write(ended.record, ended.keepMail ? &ended.mail : nullptr, func)) {
            if (m_finished)
                m_finished(ended.record, ended.noticeAddress);
            return;
        }
    }
    // The interval is shown in seconds; for example, 30000 ms is shown as 30.
    HOST_LOG(LogError, "%s, run %s is kept and written to the ledger again every %s s until it can be", func,
             local(ended.record.id).constData(), local(QString::number(m_retryTimer.interval() / 1000.0)).constData());
    m_unwritten.append(std::move(ended));
    if (!m_retryTimer.isActive())
        m_retryTimer.start();
}

// Writes the waiting runs oldest first and stops at the first one that fails, starting the
// single-shot timer again; a closed ledger counts as a failure. handOn is false when called from
// stop, and then m_finished is not called.
void RunRecorder::retryUnwritten(bool handOn)
{
    static const char func[] = "RunRecorder::retryUnwritten";
    while (!m_unwritten.isEmpty()) {
        EndedRun& ended = m_unwritten.first();
        ++ended.attempts;
        QString error;
        if (!m_ledger.isOpen() || !m_ledger.finish(ended.record, &error, ended.keepMail ? &ended.mail : nullptr)) {
            // Logged once at the first failure; the retries stay quiet until one succeeds.
            m_retryTimer.start();
            return;
        }
        HOST_LOG(LogInfo, "%s, run %s of subscription %s (%s) written to the ledger at attempt %d", func,
                 local(ended.record.id).constData(), local(ended.record.subscriptionId).constData(),
                 local(ended.record.outcome).constData(), ended.attempts);
        // A run is taken off the list only after its write succeeds, so a failure keeps it first
        // in line.
        const EndedRun written = m_unwritten.takeFirst();
        if (handOn && m_finished)
            m_finished(written.record, written.noticeAddress);
    }
}

// Applies only to a run that is still open. Only the ledger row changes; the in-memory outcome is
// set when the run ends anyway.
void RunRecorder::setQueued(const QString& runId, bool queued)
{
    if (!openRun(runId, "RunRecorder::setQueued"))
        return;
    QString error;
    if (!m_ledger.setQueued(runId, queued, &error))
        HOST_LOG(LogError, "%s, run %s cannot be shown as %s: %s", "RunRecorder::setQueued", local(runId).constData(),
                 queued ? RunRecord::Queued : RunRecord::Running, local(error).constData());
}

// The address is passed on to m_finished when the run is written.
void RunRecorder::NoticeAddress(const QString& runId, const QString& address)
{
    if (OpenRun* run = openRun(runId, "RunRecorder::NoticeAddress"))
        run->noticeAddress = address;
}

// Returns an invalid time when not recording; otherwise it returns whatever the ledger leaves in
// due, with read failures only logged.
QDateTime RunRecorder::ScheduleCursor(const QString& pluginId, const QString& subscriptionId,
                                      const QString& scheduleKind)
{
    QDateTime due;
    QString error;
    if (m_recording && !m_ledger.schedules().cursor(pluginId, subscriptionId, scheduleKind, &due, &error))
        HOST_LOG(LogError, "%s, the %s cursor of subscription %s cannot be read: %s", "RunRecorder::ScheduleCursor",
                 local(scheduleKind).constData(), local(subscriptionId).constData(), local(error).constData());
    return due;
}

void RunRecorder::AdvanceScheduleCursor(const QString& pluginId, const QString& subscriptionId,
                                        const QString& scheduleKind, const QDateTime& due)
{
    QString error;
    if (m_recording && !m_ledger.schedules().setCursor(pluginId, subscriptionId, scheduleKind, due, &error))
        HOST_LOG(LogError, "%s, the %s cursor of subscription %s cannot be moved to %s: %s",
                 "RunRecorder::AdvanceScheduleCursor", local(scheduleKind).constData(),
                 local(subscriptionId).constData(), local(RunRecord::isoTime(due)).constData(),
                 local(error).constData());
}

void RunRecorder::RemoveScheduleCursors(const QString& pluginId, const QString& subscriptionId)
{
    QString error;
    if (m_recording && !m_ledger.schedules().removeCursors(pluginId, subscriptionId, &error))
        HOST_LOG(LogError, "%s, the cursors of subscription %s cannot be removed: %s",
                 "RunRecorder::RemoveScheduleCursors", local(subscriptionId).constData(), local(error).constData());
}

// Returns whether the window should be run. The result is true when not recording or when the
// ledger cannot be asked, and false when the ledger already holds the window for a run, which is
// logged with that run's latest id and state. A granted claim is stored until RunStarted attaches
// it to the next scheduled run of the same plug-in and subscription.
bool RunRecorder::ClaimWindow(const QString& pluginId, const QString& subscriptionId, const QString& scheduleKind,
                              const QDateTime& windowStart, const QDateTime& windowEnd)
{
    static const char func[] = "RunRecorder::ClaimWindow";
    if (!m_recording)
        return true;
    const ScheduleWindow window { pluginId, subscriptionId, scheduleKind, windowStart, windowEnd };
    const QString what = QStringLiteral("the %1 window %2 .. %3 of subscription %4")
                             .arg(scheduleKind, RunRecord::isoTime(windowStart), RunRecord::isoTime(windowEnd),
                                  subscriptionId);
    bool granted = false;
    WindowClaimRecord held;
    QString error;
    // Without the ledger nothing can say the window went out already; a report sent twice is
    // better than one lost.
    if (!m_ledger.schedules().claim(window, &granted, &held, &error)) {
        HOST_LOG(LogError, "%s, %s cannot be claimed: %s; it runs unclaimed", func, local(what).constData(),
                 local(error).constData());
        return true;
    }
    if (!granted) {
        HOST_LOG(LogInfo, "%s, %s is not run again: its run %s is %s", func, local(what).constData(),
                 local(held.runIds.value(held.runIds.size() - 1)).constData(), local(held.state).constData());
        return false;
    }
    if (held.attempts > 1)
        HOST_LOG(LogInfo, "%s, %s runs again (attempt %d) after its run %s was interrupted", func,
                 local(what).constData(), held.attempts, local(held.runIds.value(held.runIds.size() - 1)).constData());
    // A second claim made before a run starts replaces the first one under the same key.
    m_claims.insert(pluginId + QLatin1Char('\n') + subscriptionId, window);
    return true;
}

// Writes a finished record with the outcome missed, started and ended now, and the schedule kind
// as its trigger. A record is gathered for a notice only when it was written and there is both a
// notice address and a handler. The first window of an empty batch posts handOverMissed, so
// windows reported in the same pass go out as one batch per plug-in and subscription, under the
// latest notice address.
void RunRecorder::WindowMissed(const QString& pluginId, const QString& subscriptionId,
                               const QString& subscriptionName, const QString& scheduleKind,
                               const QDateTime& windowStart, const QDateTime& windowEnd,
                               const QString& noticeAddress)
{
    if (!m_recording)
        return;
    RunRecord record;
    record.id = RunLedger::newRunId();
    record.pluginId = pluginId;
    record.subscriptionId = subscriptionId;
    record.subscriptionName = subscriptionName;
    record.trigger = scheduleKind;
    record.windowStart = windowStart;
    record.windowEnd = windowEnd;
    record.started = m_clock();
    record.ended = record.started;
    record.outcome = QLatin1String(RunRecord::Missed);
    HOST_LOG(LogError, "%s, the %s window %s .. %s of subscription %s fell due too long ago to be run; recorded as "
             "missed", "RunRecorder::WindowMissed", local(scheduleKind).constData(),
             local(RunRecord::isoTime(windowStart)).constData(), local(RunRecord::isoTime(windowEnd)).constData(),
             local(subscriptionId).constData());
    if (!write(record, nullptr, "RunRecorder::WindowMissed") || noticeAddress.isEmpty() || !m_missedHandler)
        return;
    // The windows a start finds missed come one after another: they go out as one notice.
    if (m_missed.isEmpty())
        QTimer::singleShot(0, this, [this] { handOverMissed(); });
    MissedWindows& missed = m_missed[pluginId + QLatin1Char('\n') + subscriptionId];
    missed.runs.append(record);
    missed.noticeAddress = noticeAddress;
}

void RunRecorder::handOverMissed()
{
    // The batch is swapped out first, so a window reported while a handler runs starts a new batch
    // and posts a new call.
    const QHash<QString, MissedWindows> missed = std::exchange(m_missed, {});
    for (const MissedWindows& windows : missed) {
        if (m_missedHandler)
            m_missedHandler(windows.runs, windows.noticeAddress);
    }
}

// Passes MaxWindowAttempts to the ledger's query for this plug-in's interrupted claims. The list
// is empty when not recording or when the query fails.
QList<IRunRecorder::InterruptedWindow> RunRecorder::InterruptedWindows(const QString& pluginId)
{
    QList<InterruptedWindow> windows;
    QList<WindowClaimRecord> claims;
    QString error;
    if (!m_recording)
        return windows;
    if (!m_ledger.schedules().interrupted(pluginId, MaxWindowAttempts, &claims, &error)) {
        HOST_LOG(LogError, "%s, the interrupted windows cannot be read: %s; they are not run again",
                 "RunRecorder::InterruptedWindows", local(error).constData());
        return windows;
    }
    for (const WindowClaimRecord& claim : qAsConst(claims))
        windows.append({ claim.window.subscriptionId, claim.window.scheduleKind, claim.window.start,
                         claim.window.end });
    return windows;
}
