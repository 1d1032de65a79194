#pragma once

#include <QJsonObject>
#include <QString>

class RunLedger;
struct RunRecord;

// What became of a client's request about one run (reading it, sending it again): a reason, the
// message a refusal gives, and the run as it stands. Only the API turns the reason into an HTTP
// status.
struct RunRequestResult
{
    enum class Reason {
        Done,
        NoSuchRun,
        StillRunning,
        AlreadyResending,
        NothingToSend, // no failed delivery, or no kept copy of the mail to send
        FilesGone,     // a file the attempt needs is no longer kept
        LedgerFailed,  // the ledger could not be read, or the attempt not recorded
        NoLedger,      // this host keeps no record of report runs
    };

    Reason reason = Reason::Done;
    QString message;
    QJsonObject run; // Done: the run after the request

    bool done() const { return reason == Reason::Done; }
    static RunRequestResult refused(Reason reason, const QString& message) { return { reason, message, {} }; }
    // Finds runId in the ledger: Done with *run read, NoSuchRun (an id the ledger never gives
    // included), or LedgerFailed.
    static RunRequestResult find(RunLedger& ledger, const QString& runId, RunRecord* run);
};
