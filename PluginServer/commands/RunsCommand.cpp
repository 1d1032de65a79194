/*
 * Runs the runs command. It checks that the ledger file exists before opening it. Then it either
 * prints one run looked up by id, when the first argument is "show", or prints a table of runs
 * filtered by subscription and, optionally, by the failed outcome.
 */
#include "RunsCommand.h"

#include "RunLedger.h"
#include "RunPrinter.h"

#include <QFileInfo>

namespace {

int showRun(RunLedger& ledger, const QString& runId, QTextStream& out, QTextStream& err)
{
    RunRecord run;
    QString error;
    if (!ledger.find(runId, &run, &error)) {
        // An empty error from find means the lookup worked but no run has that id, so a generic
        // message with the id is printed instead.
        err << "pluginserver: " << (error.isEmpty() ? QStringLiteral("no run %1").arg(runId) : error) << '\n';
        return 1;
    }
    RunPrinter::printRun(run, out);
    out.flush();
    return 0;
}

} // namespace

int runRunsCommand(const QString& dataDir, const QStringList& arguments, const QString& subscriptionId,
                   bool failedOnly, QTextStream& out, QTextStream& err)
{
    // An absent ledger file counts as an empty history with status 0 rather than an error.
    if (!QFileInfo::exists(RunLedger::filePathIn(dataDir))) {
        out << "no report runs recorded in " << dataDir << '\n';
        out.flush();
        return 0;
    }
    RunLedger ledger(dataDir);
    QString error;
    if (!ledger.open(&error)) {
        err << "pluginserver: " << error << '\n';
        return 1;
    }
    if (arguments.value(0) == QLatin1String("show"))
        return showRun(ledger, arguments.value(1), out, err);

    RunFilter filter;
    filter.subscriptionId = subscriptionId;
    if (failedOnly)
        filter.outcome = QLatin1String(RunRecord::Failed);
    QList<RunRecord> runs;
    if (!ledger.list(filter, &runs, &error)) {
        err << "pluginserver: cannot read " << RunLedger::filePathIn(dataDir) << ": " << error << '\n';
        return 1;
    }
    RunPrinter::printTable(runs, out);
    out.flush();
    return 0;
}
