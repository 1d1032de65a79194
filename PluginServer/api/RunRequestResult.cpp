/*
 * Looks a run up in the ledger, telling an unknown id from a ledger that cannot be read by whether
 * an error text came back.
 */
#include "RunRequestResult.h"

#include "RunLedger.h"

RunRequestResult RunRequestResult::find(RunLedger& ledger, const QString& runId, RunRecord* run)
{
    QString error;
    if (RunLedger::isRunId(runId) && ledger.find(runId, run, &error))
        return {};
    if (error.isEmpty())
        return refused(Reason::NoSuchRun, QStringLiteral("no run %1").arg(runId));
    return refused(Reason::LedgerFailed, QStringLiteral("cannot read the run ledger: %1").arg(error));
}
