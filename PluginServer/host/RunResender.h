#pragma once

#include "RunLedger.h"
#include "RunRequestResult.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QThreadPool>

#include <functional>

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

    // done is called once on the event-loop thread: Done with the run as it stands after the
    // attempt, or the reason and message of a refusal.
    using Done = std::function<void(const RunRequestResult& result)>;
    void resend(const QString& runId, Done done);

    // A mail's outcome for each receiver: refused, not sent for another's refusal, or the mail's
    // own outcome (the SMTP server's reply or the outbox file, or the error).
    static QList<RunTarget> mailTargetsOf(const QStringList& receivers, const MailDelivery& delivery);

private:
    // What the run has to send again: its failed exports and the receivers its mail did not reach.
    struct Attempt
    {
        RunRecord run;
        QList<RunTarget> exports;
        QStringList receivers;
        RunMail mail;
        QHash<QString, QString> kept; // file name -> kept path
    };
    // The run's failed targets, and its mail when a receiver is among them.
    RunRequestResult plan(const QString& runId, Attempt* attempt);
    // The kept files the attempt needs; refused when one is gone, so that nothing is tried.
    RunRequestResult findKeptFiles(Attempt* attempt) const;
    void start(Attempt attempt, Done done);
    void sendMail(const RunRecord& run, const RunMail& mail, const QStringList& receivers,
                  QList<RunTarget> exported, Done done);
    void record(RunRecord run, const QList<RunTarget>& tried, const Done& done);

    RunLedger* m_ledger;
    TunnelClient* m_mail;
    QThreadPool m_workers; // the export copies, which may wait on a slow folder
    QSet<QString> m_busy;  // runs being sent again
};
