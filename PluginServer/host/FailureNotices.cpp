/*
 * Builds HTML mail notices about failed or partial report runs, and about windows missed while the
 * host was stopped. It hands them to the tunnel client's host mail and records each outcome in the
 * run ledger. runFinished throttles per subscription: the later of the ledger's last notice and
 * m_handedOver, which marks notices handed over but not yet answered, must be at least the
 * interval old, or else a held-back notice is recorded instead. windowsMissed sends one
 * unthrottled notice and records it against every run. Both delivery callbacks hold a QPointer, so
 * a reply arriving after this object is gone is dropped.
 */
#include "FailureNotices.h"

#include "HostLog.h"
#include "MailMessage.h"
#include "RunLedger.h"
#include "TunnelClient.h"

#include <QPointer>

namespace {

// Local 8-bit bytes for the %s arguments of HOST_LOG.
QByteArray local(const QString& text)
{
    return text.toLocal8Bit();
}

// What the notice says failed: the things not made, then the targets that did not take the run.
QStringList failures(const RunRecord& run)
{
    // Example: one missing item and one failed export give "not made: X" followed by "not exported
    // to T: F (D)".
    QStringList lines;
    for (const QString& item : run.missing)
        lines << QStringLiteral("not made: %1").arg(item);
    for (const RunTarget& target : run.targets) {
        // Delivered targets are skipped; only failures are listed.
        if (target.ok)
            continue;
        // Every kind other than Export is worded as mail, and only exports show the file name.
        if (target.kind == QLatin1String(RunTarget::Export))
            lines << QStringLiteral("not exported to %1: %2 (%3)").arg(target.target, target.file, target.detail);
        else
            lines << QStringLiteral("not mailed to %1: %2").arg(target.target, target.detail);
    }
    // A notice always has at least one line, even when the run lists no failure.
    if (lines.isEmpty())
        lines << QStringLiteral("nothing was delivered");
    return lines;
}

// What the ledger keeps of a notice's delivery: the server's reply or the outbox file, else the error.
QString detailOf(const MailDelivery& delivery)
{
    if (!delivery.delivered)
        return delivery.error;
    return delivery.serverReply.isEmpty() ? delivery.location : delivery.serverReply;
}

} // namespace

FailureNotices::FailureNotices(RunLedger* ledger, TunnelClient* mail, int intervalMinutes, QObject* parent)
    : QObject(parent)
    , m_ledger(ledger)
    , m_mail(mail)
    , m_intervalMinutes(intervalMinutes)
{
}

QString FailureNotices::subjectOf(const RunRecord& run)
{
    // A subscription without a name falls back to its id in the subject.
    const QString name = run.subscriptionName.isEmpty() ? run.subscriptionId : run.subscriptionName;
    return QStringLiteral("Report %1 %2: %3").arg(name, run.outcome, RunRecord::isoTime(run.windowStart));
}

QString FailureNotices::textOf(const RunRecord& run)
{
    // Names and ids are HTML-escaped, while the outcome, the times and the run id are inserted as
    // they are.
    QString html = QStringLiteral("<p>The report run of subscription <b>%1</b> (%2) ended <b>%3</b>.</p>")
                       .arg(run.subscriptionName.toHtmlEscaped(), run.subscriptionId.toHtmlEscaped(), run.outcome);
    html += QStringLiteral("<p>Data from %1 to %2.</p><ul>")
                .arg(RunRecord::isoTime(run.windowStart), RunRecord::isoTime(run.windowEnd));
    for (const QString& line : failures(run))
        html += QStringLiteral("<li>%1</li>").arg(line.toHtmlEscaped());
    html += QStringLiteral("</ul><p>Run %1. Its files and the failed deliveries are in the run ledger.</p>").arg(run.id);
    return html;
}

void FailureNotices::runFinished(const RunRecord& run, const QString& address)
{
    static const char func[] = "FailureNotices::runFinished";
    // Only Failed and Partial runs get a notice; any other outcome returns without recording
    // anything.
    if (run.outcome != QLatin1String(RunRecord::Failed) && run.outcome != QLatin1String(RunRecord::Partial))
        return;
    // Without an address there is nobody to mail, and without an id there is no key to throttle
    // by; nothing is recorded.
    if (address.isEmpty() || run.subscriptionId.isEmpty())
        return;
    QDateTime last;
    QString error;
    // When the ledger cannot be read, the error is logged and no notice is sent or recorded.
    if (!m_ledger->lastNoticeSent(run.subscriptionId, &last, &error)) {
        HOST_LOG(LogError, "%s, cannot read the notices of subscription %s: %s", func,
                 local(run.subscriptionId).constData(), local(error).constData());
        return;
    }
    // A notice still on its way counts as sent.
    const QDateTime handedOver = m_handedOver.value(run.subscriptionId);
    // The later of the two times counts: a ledger time of 10:00 and a hand-over at 10:20 give
    // 10:20.
    if (handedOver.isValid() && (!last.isValid() || handedOver > last))
        last = handedOver;
    const QDateTime now = QDateTime::currentDateTime();
    // With a 60-minute interval, a notice at 10:20 holds back every run that ends before 11:20.
    // The multiplication is done in qint64.
    if (last.isValid() && last.secsTo(now) < qint64(m_intervalMinutes) * 60) {
        record(run, address, QLatin1String(RunNotice::HeldBack),
               QStringLiteral("a notice about this subscription went out at %1").arg(RunRecord::isoTime(last)));
        return;
    }
    MailMessage message;
    message.senderName = QStringLiteral("Report runs");
    message.from = address;
    message.to = QStringList { address };
    message.subject = subjectOf(run);
    message.html = textOf(run);
    // Marked before sending, so that a second run finishing while this mail is pending is held
    // back.
    m_handedOver.insert(run.subscriptionId, now);
    // The reply may come after this object is destroyed; the QPointer then turns the callback into
    // a no-op.
    const QPointer<FailureNotices> self(this);
    m_mail->sendHostMail(message, [self, run, address](const MailDelivery& delivery) {
        if (!self)
            return;
        const QString detail = detailOf(delivery);
        self->record(run, address, QLatin1String(delivery.delivered ? RunNotice::Sent : RunNotice::NotSent), detail);
        // A failed delivery clears the mark, so the pending notice no longer holds later runs
        // back; the ledger records NotSent.
        if (!delivery.delivered)
            self->m_handedOver.remove(run.subscriptionId);
        HOST_LOG(delivery.delivered ? LogInfo : LogError, "%s, notice about run %s to %s %s: %s", func,
                 local(run.id).constData(), local(address).constData(), delivery.delivered ? "sent" : "not sent",
                 local(detail).constData());
    });
}

QString FailureNotices::missedTextOf(const QList<RunRecord>& missed)
{
    // This relies on missed being non-empty; the name and id come from the first run, since all
    // the runs belong to one subscription.
    const RunRecord& first = missed.first();
    QString html = QStringLiteral("<p>These report windows of subscription <b>%1</b> (%2) fell due while the host was "
                                  "stopped, longer ago than it catches up, and were not run:</p><ul>")
                       .arg(first.subscriptionName.toHtmlEscaped(), first.subscriptionId.toHtmlEscaped());
    for (const RunRecord& run : missed)
        html += QStringLiteral("<li>%1: data from %2 to %3</li>")
                    .arg(run.trigger.toHtmlEscaped(), RunRecord::isoTime(run.windowStart),
                         RunRecord::isoTime(run.windowEnd));
    html += QStringLiteral("</ul><p>Each can still be run by hand for its day, week or month. How far back a start "
                           "catches up is the site file's \"reports\" setting \"catchUpDays\".</p>");
    return html;
}

void FailureNotices::windowsMissed(const QList<RunRecord>& missed, const QString& address)
{
    static const char func[] = "FailureNotices::windowsMissed";
    // There is no interval check and m_handedOver is neither read nor written; an empty list or
    // address sends nothing.
    if (missed.isEmpty() || address.isEmpty())
        return;
    const RunRecord& first = missed.first();
    const QString name = first.subscriptionName.isEmpty() ? first.subscriptionId : first.subscriptionName;
    MailMessage message;
    message.senderName = QStringLiteral("Report runs");
    message.from = address;
    message.to = QStringList { address };
    // A single window names its start; three windows give "Report X missed: 3 windows".
    message.subject = missed.size() == 1
        ? QStringLiteral("Report %1 missed: %2").arg(name, RunRecord::isoTime(first.windowStart))
        : QStringLiteral("Report %1 missed: %2 windows").arg(name).arg(missed.size());
    message.html = missedTextOf(missed);
    const QPointer<FailureNotices> self(this);
    // missed is captured by value, so the list outlives the caller's.
    m_mail->sendHostMail(message, [self, missed, address](const MailDelivery& delivery) {
        if (!self)
            return;
        const QString detail = detailOf(delivery);
        // The single delivery result is recorded against each missed run.
        for (const RunRecord& run : missed)
            self->record(run, address, QLatin1String(delivery.delivered ? RunNotice::Sent : RunNotice::NotSent),
                         detail);
        HOST_LOG(delivery.delivered ? LogInfo : LogError, "%s, notice about %d missed windows of %s to %s %s: %s",
                 func, int(missed.size()), local(missed.first().subscriptionId).constData(),
                 local(address).constData(), delivery.delivered ? "sent" : "not sent", local(detail).constData());
    });
}

void FailureNotices::record(const RunRecord& run, const QString& address, const QString& status, const QString& detail)
{
    QString error;
    // A failure to record is only logged, and the caller carries on.
    if (!m_ledger->addNotice(run, { QDateTime::currentDateTime(), address, status, detail }, &error))
        HOST_LOG(LogError, "%s, cannot record the notice about run %s: %s", "FailureNotices::record",
                 local(run.id).constData(), local(error).constData());
}
