#pragma once

#include "RunLedger.h"

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QThreadPool>

#include <functional>

class MailMessage;
class TunnelClient;
struct MailDelivery;

// Sends a finished run's failed deliveries again from the files the run kept: the export folder's
// files that were not written, the mail to the receivers it did not reach. Nothing is queried or
// made again; the attempt is recorded with the run. Lives on the event-loop thread.
class RunResender : public QObject
{
    Q_OBJECT
public:
    RunResender(RunLedger* ledger, TunnelClient* mail, QObject* parent = nullptr);
    ~RunResender() override;

    // done(status, body) is called once on the event-loop thread: 200 with the run as it stands
    // after the attempt, or the status and "error" of a refusal (404 no such run, 409 nothing to
    // send again or the files are gone, 500 the ledger failed).
    using Done = std::function<void(int status, const QJsonObject& body)>;
    void resend(const QString& runId, Done done);

    // A mail's outcome for each receiver: refused, not sent for another's refusal, or the mail's
    // own outcome (the SMTP server's reply or the outbox file, or the error).
    static QList<RunTarget> mailTargetsOf(const QStringList& receivers, const MailDelivery& delivery);
    // The mail as a run keeps it: its attachments by file name.
    static RunMail runMailOf(const MailMessage& message);

private:
    void sendMail(const RunRecord& run, const RunMail& mail, const QStringList& receivers,
                  QList<RunTarget> exported, Done done);
    void record(RunRecord run, const QList<RunTarget>& tried, const Done& done);

    RunLedger* m_ledger;
    TunnelClient* m_mail;
    QThreadPool m_workers; // the export copies, which may wait on a slow folder
    QSet<QString> m_busy;  // runs being sent again
};
