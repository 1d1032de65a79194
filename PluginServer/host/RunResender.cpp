#include "RunResender.h"

#include "HostLog.h"
#include "MailMessage.h"
#include "MailSender.h"
#include "RunRecorder.h"
#include "TunnelClient.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRunnable>

namespace {

QByteArray local(const QString& text)
{
    return text.toLocal8Bit();
}

QJsonObject errorBody(const QString& message)
{
    return QJsonObject { { QStringLiteral("error"), message } };
}

// Copies the kept file to the export folder, written beside the target and renamed over it.
RunTarget exportAgain(const QString& keptPath, const RunTarget& failed)
{
    RunTarget target = failed;
    target.ok = false;
    if (!QDir().mkpath(failed.target)) {
        target.detail = QStringLiteral("cannot create the folder");
        return target;
    }
    RunFile copied;
    if (!RunRecorder::hashAndCopy(keptPath, failed.target + QLatin1Char('/') + failed.file, &copied, &target.detail))
        return target;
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
    m_workers.setMaxThreadCount(2);
}

RunResender::~RunResender()
{
    m_workers.waitForDone();
}

QList<RunTarget> RunResender::mailTargetsOf(const QStringList& receivers, const MailDelivery& delivery)
{
    // Only the SMTP server replies; a mail written to the outbox has its file.
    QString detail = delivery.delivered
        ? (!delivery.serverReply.isEmpty() ? delivery.serverReply : delivery.location)
        : delivery.error;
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

RunMail RunResender::runMailOf(const MailMessage& message)
{
    RunMail mail { message.senderName, message.from, message.to, message.subject, message.html, message.inlineImage,
                   {} };
    for (const QString& path : message.attachments)
        mail.attachments.append(QFileInfo(path).fileName());
    return mail;
}

void RunResender::resend(const QString& runId, Done done)
{
    static const char func[] = "RunResender::resend";
    const auto refuse = [&done, &runId](int status, const QString& message) {
        HOST_LOG(LogError, "%s, run %s is not sent again: %s", func, local(runId).constData(), local(message).constData());
        done(status, errorBody(message));
    };
    RunRecord run;
    QString error;
    if (!RunLedger::isRunId(runId) || !m_ledger->find(runId, &run, &error)) {
        if (error.isEmpty())
            refuse(404, QStringLiteral("no run %1").arg(runId));
        else
            refuse(500, QStringLiteral("cannot read the run ledger: %1").arg(error));
        return;
    }
    if (run.outcome == QLatin1String(RunRecord::Running)) {
        refuse(409, QStringLiteral("run %1 is still running").arg(runId));
        return;
    }
    if (m_busy.contains(runId)) {
        refuse(409, QStringLiteral("run %1 is being sent again already").arg(runId));
        return;
    }

    QList<RunTarget> exports;
    QStringList receivers;
    bool mailUnknown = false; // a mail that failed before its receivers were known
    for (const RunTarget& target : run.currentTargets()) {
        if (target.ok)
            continue;
        if (target.kind == QLatin1String(RunTarget::Export))
            exports.append(target);
        else if (target.target.isEmpty())
            mailUnknown = true;
        else
            receivers.append(target.target);
    }
    RunMail mail;
    if (!receivers.isEmpty() && !m_ledger->findMail(runId, &mail, &error)) {
        refuse(error.isEmpty() ? 409 : 500,
               error.isEmpty() ? QStringLiteral("run %1 kept no copy of its mail").arg(runId)
                               : QStringLiteral("cannot read the run ledger: %1").arg(error));
        return;
    }
    if (exports.isEmpty() && receivers.isEmpty()) {
        refuse(409, mailUnknown ? QStringLiteral("run %1 never handed its mail to the mail service; there is no mail "
                                                 "to send again")
                                      .arg(runId)
                                : QStringLiteral("run %1 has no failed delivery to send again").arg(runId));
        return;
    }
    // Every file the attempt needs must still be kept, else nothing is tried.
    QStringList needed = mail.attachments;
    for (const RunTarget& target : qAsConst(exports))
        needed.append(target.file);
    QHash<QString, QString> kept;
    for (const QString& name : qAsConst(needed)) {
        const QString path = m_ledger->keptFile(run, name);
        if (path.isEmpty()) {
            refuse(409, QStringLiteral("the file %1 of run %2 is no longer kept").arg(name, runId));
            return;
        }
        kept.insert(name, path);
    }
    for (QString& attachment : mail.attachments)
        attachment = kept.value(attachment);

    m_busy.insert(runId);
    HOST_LOG(LogInfo, "%s, run %s: sending again to %d export files and %d receivers", func, local(runId).constData(),
             int(exports.size()), int(receivers.size()));
    if (exports.isEmpty()) {
        sendMail(run, mail, receivers, {}, std::move(done));
        return;
    }
    m_workers.start(QRunnable::create([this, run, mail, receivers, exports, kept, done = std::move(done)]() mutable {
        QList<RunTarget> exported;
        for (const RunTarget& target : qAsConst(exports))
            exported.append(exportAgain(kept.value(target.file), target));
        QMetaObject::invokeMethod(
            this,
            [this, run, mail, receivers, exported, done = std::move(done)]() mutable {
                sendMail(run, mail, receivers, exported, std::move(done));
            },
            Qt::QueuedConnection);
    }));
}

void RunResender::sendMail(const RunRecord& run, const RunMail& mail, const QStringList& receivers,
                           QList<RunTarget> exported, Done done)
{
    if (receivers.isEmpty()) {
        record(run, exported, done);
        return;
    }
    MailMessage message;
    message.senderName = mail.senderName;
    message.from = mail.from;
    message.to = receivers;
    message.subject = mail.subject;
    message.html = mail.html;
    message.inlineImage = mail.inlineImage;
    message.attachments = mail.attachments;
    m_mail->sendHostMail(message, [this, run, receivers, exported,
                                   done = std::move(done)](const MailDelivery& delivery) mutable {
        exported.append(mailTargetsOf(receivers, delivery));
        record(run, exported, done);
    });
}

void RunResender::record(RunRecord run, const QList<RunTarget>& tried, const Done& done)
{
    static const char func[] = "RunResender::record";
    m_busy.remove(run.id);
    const RunResend resend { QDateTime::currentDateTime(), tried };
    run.resends.append(resend);
    const QString outcome = run.currentOutcome();
    QString error;
    if (!m_ledger->addResend(run.id, resend, outcome, &error)) {
        HOST_LOG(LogError, "%s, the re-send of run %s could not be written: %s", func, local(run.id).constData(),
                 local(error).constData());
        done(500, errorBody(QStringLiteral("the re-send was made but could not be recorded: %1").arg(error)));
        return;
    }
    run.outcome = outcome;
    int failed = 0;
    for (const RunTarget& target : tried)
        failed += target.ok ? 0 : 1;
    HOST_LOG(failed == 0 ? LogInfo : LogError, "%s, run %s sent again: %d of %d targets took it; the run is now %s",
             func, local(run.id).constData(), int(tried.size()) - failed, int(tried.size()),
             local(outcome).constData());
    done(200, run.toJson());
}
