/*
 * Re-sends a finished run's failed deliveries in a fixed order. resend plans the attempt from the
 * ledger and checks that every needed kept file is still there, then marks the run busy. start
 * copies the failed exports on a small worker pool and hands control back to the event loop.
 * sendMail then goes through the mail service, and record appends the re-send to the ledger.
 * m_busy is the state these steps share: a run joins it only after both checks pass and leaves it
 * in record, so a second request for the same run in between is refused.
 */
#include "RunResender.h"

#include "FolderAccess.h"
#include "HostLog.h"
#include "MailMessage.h"
#include "MailSender.h"
#include "RunRecorder.h"
#include "TunnelClient.h"

#include <QDateTime>
#include <QDir>
#include <QRunnable>

namespace {

// The log format is printf-style, so names and messages are passed as 8-bit text in the locale's
// encoding.
QByteArray local(const QString& text)
{
    return text.toLocal8Bit();
}

// Copies the kept file to the export folder, written beside the target and renamed over it.
RunTarget exportAgain(const QString& keptPath, const RunTarget& failed)
{
    // The result starts as a failed copy of the old target, so each early return carries its
    // reason in detail.
    RunTarget target = failed;
    target.ok = false;
    QString reason;
    // failed.target is the export folder; it is created first, and the file is then written into
    // it under its own name.
    if (!FolderAccess::make(failed.target, &reason)) {
        target.detail = QStringLiteral("cannot create the folder: %1").arg(reason);
        return target;
    }
    RunFile copied;
    if (!RunRecorder::hashAndCopy(keptPath, failed.target + QLatin1Char('/') + failed.file, &copied, &target.detail))
        return target;
    // On success the old failure text is cleared, so the re-send shows no stale reason.
    target.ok = true;
    target.detail.clear();
    return target;
}

} // namespace

RunResender::RunResender(RunLedger* ledger, TunnelClient* mail, QObject* parent)
    : QObject(parent)
    , m_ledger(ledger)
    , m_mail(mail)
{
    // At most two attempts copy their exports at once; later attempts wait in the pool's queue.
    m_workers.setMaxThreadCount(2);
}

RunResender::~RunResender()
{
    // The runnables use this and post back to it, so running copies must end before the object
    // goes.
    m_workers.waitForDone();
}

// When refusedReceivers is empty, every receiver shares the mail's own flag and detail. Example:
// receivers a, b, c; b refused with "550"; a accepted. Then a is ok with acceptedReply, b reads
// "refused by the server: 550", and c reads "not sent: the server refused b of the same mail; "
// followed by the error.
QList<RunTarget> RunResender::mailTargetsOf(const QStringList& receivers, const MailDelivery& delivery)
{
    // Only the SMTP server replies; a mail written to the outbox has its file.
    QString detail = delivery.delivered
        ? (!delivery.serverReply.isEmpty() ? delivery.serverReply : delivery.location)
        : delivery.error;
    // A failed mail keeps its error first, and the server's reply is appended after it.
    if (!delivery.delivered && !delivery.serverReply.isEmpty())
        detail += QStringLiteral("; server reply: ") + delivery.serverReply;
    QList<RunTarget> targets;
    const QString refused = delivery.refusedReceivers.keys().join(QStringLiteral(", "));
    for (const QString& receiver : receivers) {
        RunTarget target { QLatin1String(RunTarget::Mail), receiver, QString(), delivery.delivered, detail };
        // Each receiver's own result: refused, or not sent for another's refusal.
        if (!delivery.refusedReceivers.isEmpty()) {
            const auto reply = delivery.refusedReceivers.constFind(receiver);
            if (reply != delivery.refusedReceivers.cend()) {
                target.detail = QStringLiteral("refused by the server: ") + *reply;
            } else if (delivery.acceptedReceivers.contains(receiver)) {
                target.ok = true;
                target.detail = delivery.acceptedReply;
            } else {
                target.detail = QStringLiteral("not sent: the server refused %1 of the same mail; %2")
                                    .arg(refused, delivery.error);
            }
        }
        targets.append(target);
    }
    return targets;
}

// Files are looked for only after planning succeeds; any refusal calls done at once and leaves the
// ledger untouched.
void RunResender::resend(const QString& runId, Done done)
{
    static const char func[] = "RunResender::resend";
    Attempt attempt;
    RunRequestResult refusal = plan(runId, &attempt);
    if (refusal.done())
        refusal = findKeptFiles(&attempt);
    if (!refusal.done()) {
        HOST_LOG(LogError, "%s, run %s is not sent again: %s", func, local(runId).constData(),
                 local(refusal.message).constData());
        done(refusal);
        return;
    }
    // Marked busy before any work starts, so plan refuses a parallel request; record removes the
    // mark.
    m_busy.insert(runId);
    HOST_LOG(LogInfo, "%s, run %s: sending again to %d export files and %d receivers", func, local(runId).constData(),
             int(attempt.exports.size()), int(attempt.receivers.size()));
    start(std::move(attempt), std::move(done));
}

// The refusals are checked in order: unknown run, still running, then already being sent again.
RunRequestResult RunResender::plan(const QString& runId, Attempt* attempt)
{
    using Reason = RunRequestResult::Reason;
    RunRecord& run = attempt->run;
    const RunRequestResult found = RunRequestResult::find(*m_ledger, runId, &run);
    if (!found.done())
        return found;
    if (run.underWay())
        return RunRequestResult::refused(Reason::StillRunning, QStringLiteral("run %1 is still running").arg(runId));
    if (m_busy.contains(runId))
        return RunRequestResult::refused(Reason::AlreadyResending,
                                         QStringLiteral("run %1 is being sent again already").arg(runId));

    bool mailUnknown = false; // a mail that failed before its receivers were known
    // Only failed targets are collected. Exports are kept whole. A failed mail target with no
    // address means the mail failed before its receivers were known.
    for (const RunTarget& target : run.currentTargets()) {
        if (target.ok)
            continue;
        if (target.kind == QLatin1String(RunTarget::Export))
            attempt->exports.append(target);
        else if (target.target.isEmpty())
            mailUnknown = true;
        else
            attempt->receivers.append(target.target);
    }
    QString error;
    // The kept mail is read only when a receiver needs it. A false result with an empty error
    // means no copy was kept; a non-empty error means the ledger could not be read.
    if (!attempt->receivers.isEmpty() && !m_ledger->findMail(runId, &attempt->mail, &error))
        return error.isEmpty() ? RunRequestResult::refused(Reason::NothingToSend,
                                                           QStringLiteral("run %1 kept no copy of its mail").arg(runId))
                               : RunRequestResult::refused(Reason::LedgerFailed,
                                                           QStringLiteral("cannot read the run ledger: %1").arg(error));
    if (attempt->exports.isEmpty() && attempt->receivers.isEmpty())
        return RunRequestResult::refused(
            Reason::NothingToSend,
            mailUnknown ? QStringLiteral("run %1 never handed its mail to the mail service; there is no mail "
                                         "to send again")
                              .arg(runId)
                        : QStringLiteral("run %1 has no failed delivery to send again").arg(runId));
    // A default result is what resend takes as the go-ahead.
    return {};
}

RunRequestResult RunResender::findKeptFiles(Attempt* attempt) const
{
    // The files needed are the mail's attachments plus each failed export's file. If any one is
    // gone, nothing at all is tried.
    QStringList needed = attempt->mail.attachments;
    for (const RunTarget& target : qAsConst(attempt->exports))
        needed.append(target.file);
    for (const QString& name : qAsConst(needed)) {
        const QString path = m_ledger->keptFile(attempt->run, name);
        if (path.isEmpty())
            return RunRequestResult::refused(
                RunRequestResult::Reason::FilesGone,
                QStringLiteral("the file %1 of run %2 is no longer kept").arg(name, attempt->run.id));
        attempt->kept.insert(name, path);
    }
    // The attachments are rewritten from names to their kept paths, so the message built from this
    // mail points at real files.
    for (QString& attachment : attempt->mail.attachments)
        attachment = attempt->kept.value(attachment);
    return {};
}

void RunResender::start(Attempt attempt, Done done)
{
    // With no exports the mail goes straight from the event loop, carrying no export results.
    if (attempt.exports.isEmpty()) {
        sendMail(attempt.run, attempt.mail, attempt.receivers, {}, std::move(done));
        return;
    }
    // The export copies may wait on a slow folder; the mail goes from the event loop after them.
    m_workers.start(QRunnable::create([this, attempt = std::move(attempt), done = std::move(done)]() mutable {
        QList<RunTarget> exported;
        for (const RunTarget& target : qAsConst(attempt.exports))
            exported.append(exportAgain(attempt.kept.value(target.file), target));
        // A queued call back onto this keeps sendMail, the mail service and m_busy on the
        // event-loop thread.
        QMetaObject::invokeMethod(
            this,
            [this, attempt = std::move(attempt), exported, done = std::move(done)]() mutable {
                sendMail(attempt.run, attempt.mail, attempt.receivers, exported, std::move(done));
            },
            Qt::QueuedConnection);
    }));
}

void RunResender::sendMail(const RunRecord& run, const RunMail& mail, const QStringList& receivers,
                           QList<RunTarget> exported, Done done)
{
    // With no receivers, only the export results are recorded.
    if (receivers.isEmpty()) {
        record(run, exported, done);
        return;
    }
    MailMessage message;
    // Only the MailRecord part of the kept mail is copied. Its receivers are then replaced by the
    // failed ones alone.
    static_cast<MailRecord&>(message) = mail;
    message.to = receivers;
    m_mail->sendHostMail(message, [this, run, receivers, exported,
                                   done = std::move(done)](const MailDelivery& delivery) mutable {
        // Mail results follow the export results in the tried list.
        exported.append(mailTargetsOf(receivers, delivery));
        record(run, exported, done);
    });
}

void RunResender::record(RunRecord run, const QList<RunTarget>& tried, const Done& done)
{
    static const char func[] = "RunResender::record";
    // Cleared first, so the run can be tried again even when the ledger write below fails.
    m_busy.remove(run.id);
    const RunResend resend { QDateTime::currentDateTime(), tried };
    // The re-send is appended to the local copy first, so currentOutcome counts it; that outcome
    // is written together with the re-send.
    run.resends.append(resend);
    const QString outcome = run.currentOutcome();
    QString error;
    if (!m_ledger->addResend(run.id, resend, outcome, &error)) {
        HOST_LOG(LogError, "%s, the re-send of run %s could not be written: %s", func, local(run.id).constData(),
                 local(error).constData());
        // The deliveries were really attempted here; only their record is missing.
        done(RunRequestResult::refused(RunRequestResult::Reason::LedgerFailed,
                                       QStringLiteral("the re-send was made but could not be recorded: %1").arg(error)));
        return;
    }
    // Updated only after a successful write, so toJson reports what the ledger holds.
    run.outcome = outcome;
    int failed = 0;
    for (const RunTarget& target : tried)
        failed += target.ok ? 0 : 1;
    // Example: 3 targets tried, 1 failed, logs "2 of 3 targets took it" at error level.
    HOST_LOG(failed == 0 ? LogInfo : LogError, "%s, run %s sent again: %d of %d targets took it; the run is now %s",
             func, local(run.id).constData(), int(tried.size()) - failed, int(tried.size()),
             local(outcome).constData());
    done({ RunRequestResult::Reason::Done, QString(), run.toJson() });
}
