/*
 * Prints the run ledger for the command line: one run in full when the first argument is "show",
 * otherwise a table of runs filtered by subscription and, when asked, by failed outcome.
 * runRunsCommand checks that the ledger file exists before opening it, so a data folder with no
 * runs prints a note and succeeds. It returns 0 after printing, or 1 with a "pluginserver:"
 * message on err when the ledger cannot be opened or read, or has no such run.
 */
#include "RunsCommand.h"

#include "RunLedger.h"

#include <QFileInfo>

namespace {

// Minutes only, so table rows stay short; an invalid time prints "-".
QString shortTime(const QDateTime& time)
{
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("-");
}

QString window(const RunRecord& run)
{
    // Without a valid window start the column shows "-", whatever the end holds.
    if (!run.windowStart.isValid())
        return QStringLiteral("-");
    return shortTime(run.windowStart) + QStringLiteral(" .. ") + shortTime(run.windowEnd);
}

// Two passes: the first finds each column's widest cell across all rows, growing the width list to
// the longest row, so short rows are fine.
void printTable(const QList<QStringList>& rows, QTextStream& out)
{
    QVector<int> widths;
    for (const QStringList& row : rows) {
        widths.resize(qMax(widths.size(), row.size()));
        for (int i = 0; i < row.size(); ++i)
            widths[i] = qMax(widths[i], row[i].size());
    }
    for (const QStringList& row : rows) {
        QString line;
        for (int i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        out << line << '\n';
    }
}

void printTargets(const QList<RunTarget>& targets, QTextStream& out)
{
    for (const RunTarget& target : targets) {
        // Any kind other than Export prints as mail; both labels are 13 characters wide to line up
        // with showRun's field labels.
        out << (target.kind == QLatin1String(RunTarget::Export) ? "export       " : "mail         ") << target.target;
        if (!target.file.isEmpty())
            out << '/' << target.file;
        out << "  " << (target.ok ? "ok" : "FAILED");
        if (!target.detail.isEmpty())
            out << "  " << target.detail;
        out << '\n';
    }
}

int showRun(RunLedger& ledger, const QString& runId, QTextStream& out, QTextStream& err)
{
    RunRecord run;
    QString error;
    // A missing run id reaches find as an empty string. When find fails without an error text, the
    // run simply does not exist.
    if (!ledger.find(runId, &run, &error)) {
        err << "pluginserver: " << (error.isEmpty() ? QStringLiteral("no run %1").arg(runId) : error) << '\n';
        return 1;
    }
    out << "run          " << run.id << '\n'
        << "subscription " << run.subscriptionName << " (" << run.subscriptionId << ")\n"
        << "trigger      " << run.trigger << '\n'
        << "window       " << RunRecord::isoTime(run.windowStart) << " .. " << RunRecord::isoTime(run.windowEnd) << '\n'
        << "started      " << RunRecord::isoTime(run.started) << '\n'
        << "ended        " << (run.ended.isValid() ? RunRecord::isoTime(run.ended) : QStringLiteral("-")) << '\n'
        << "outcome      " << run.outcome << '\n';
    for (const QString& item : qAsConst(run.missing))
        out << "not made     " << item << '\n';
    for (const RunFile& file : qAsConst(run.files))
        out << "file         " << file.name << "  " << file.size << " bytes  sha256 " << file.sha256 << '\n';
    printTargets(run.targets, out);
    for (const RunResend& resend : qAsConst(run.resends)) {
        out << "sent again   " << RunRecord::isoTime(resend.at) << '\n';
        printTargets(resend.targets, out);
    }
    for (const RunNotice& notice : qAsConst(run.notices))
        out << "notice       " << notice.address << "  " << notice.status << "  " << notice.detail << '\n';
    out.flush();
    return 0;
}

} // namespace

int runRunsCommand(const QString& dataDir, const QStringList& arguments, const QString& subscriptionId,
                   bool failedOnly, QTextStream& out, QTextStream& err)
{
    // Checked before opening the ledger, so a data folder with no ledger is reported as having no
    // runs, not as an error.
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
    // Any other first argument, or none, lists runs.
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
    QList<QStringList> rows { { "STARTED", "SUBSCRIPTION", "TRIGGER", "WINDOW", "OUTCOME", "FILES", "RUN" } };
    for (const RunRecord& run : qAsConst(runs)) {
        QString outcome = run.outcome;
        // The table has no row of its own for what the run did not make, so it goes into the
        // outcome column.
        if (!run.missing.isEmpty())
            outcome += QStringLiteral(" (not made: %1)").arg(run.missing.join(QStringLiteral(", ")));
        // The subscription's name, or its id when the run recorded no name.
        rows.append({ shortTime(run.started), run.subscriptionName.isEmpty() ? run.subscriptionId : run.subscriptionName,
                      run.trigger, window(run), outcome, QString::number(run.files.size()), run.id });
    }
    printTable(rows, out);
    out.flush();
    return 0;
}
