/*
 * Turns report runs into text for the commands: printTable for a column-aligned list of runs,
 * printRun for every field of one run, and fromJson to rebuild a RunRecord from the host's JSON so
 * the client commands can print it. The anonymous helpers do the shared formatting: short times,
 * the window range, column widths and delivery target lines.
 */
#include "RunPrinter.h"

#include <QJsonArray>

namespace {

QString shortTime(const QDateTime& time)
{
    // An invalid time, as timeOf gives for a missing or malformed string, prints as "-".
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("-");
}

QString window(const RunRecord& run)
{
    // Only the start decides whether there is a window; a valid start with an invalid end prints
    // as "2024-01-01 00:00 .. -".
    if (!run.windowStart.isValid())
        return QStringLiteral("-");
    return shortTime(run.windowStart) + QStringLiteral(" .. ") + shortTime(run.windowEnd);
}

void printRows(const QList<QStringList>& rows, QTextStream& out)
{
    // widths grows to the longest row, so rows may have different numbers of cells; each column's
    // width is its longest cell.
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
        // Any kind other than RunTarget::Export, unknown or empty ones included, is labelled
        // "mail"; both labels pad to the same 13 characters.
        out << (target.kind == QLatin1String(RunTarget::Export) ? "export       " : "mail         ") << target.target;
        // A file name, when there is one, is appended to the target after a '/'.
        if (!target.file.isEmpty())
            out << '/' << target.file;
        out << "  " << (target.ok ? "ok" : "FAILED");
        if (!target.detail.isEmpty())
            out << "  " << target.detail;
        out << '\n';
    }
}

QDateTime timeOf(const QJsonObject& json, const char* key)
{
    // A missing key yields an empty string, which parses to an invalid QDateTime rather than an
    // error.
    return QDateTime::fromString(json.value(QLatin1String(key)).toString(), Qt::ISODate);
}

QList<RunTarget> targetsFromJson(const QJsonArray& list)
{
    QList<RunTarget> targets;
    for (const QJsonValue& value : list) {
        const QJsonObject entry = value.toObject();
        // Fields in the order RunTarget declares them: kind, target, file, ok, detail.
        targets.append({ entry.value(QStringLiteral("kind")).toString(), entry.value(QStringLiteral("target")).toString(),
                         entry.value(QStringLiteral("file")).toString(), entry.value(QStringLiteral("ok")).toBool(),
                         entry.value(QStringLiteral("detail")).toString() });
    }
    return targets;
}

} // namespace

namespace RunPrinter {

void printTable(const QList<RunRecord>& runs, QTextStream& out)
{
    // The header is the first row so printRows sizes the columns to it as well; runs follow in the
    // order given, none is sorted here.
    QList<QStringList> rows { { "STARTED", "SUBSCRIPTION", "TRIGGER", "WINDOW", "OUTCOME", "FILES", "RUN" } };
    for (const RunRecord& run : qAsConst(runs)) {
        QString outcome = run.outcome;
        // Items the run did not make are folded into the outcome cell, e.g. "partial (not made:
        // a.csv, b.csv)".
        if (!run.missing.isEmpty())
            outcome += QStringLiteral(" (not made: %1)").arg(run.missing.join(QStringLiteral(", ")));
        // The subscription's name, or its ID when the name is empty.
        rows.append({ shortTime(run.started), run.subscriptionName.isEmpty() ? run.subscriptionId : run.subscriptionName,
                      run.trigger, window(run), outcome, QString::number(run.files.size()), run.id });
    }
    printRows(rows, out);
}

void printRun(const RunRecord& run, QTextStream& out)
{
    // Unlike the table, the full view uses RunRecord::isoTime; only the end time is guarded with
    // "-", the other times go to isoTime whether valid or not.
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
    // Each resend is printed with its own target lines under its time, after the first delivery's
    // targets.
    for (const RunResend& resend : qAsConst(run.resends)) {
        out << "sent again   " << RunRecord::isoTime(resend.at) << '\n';
        printTargets(resend.targets, out);
    }
    // A notice's time is read by fromJson but not printed here.
    for (const RunNotice& notice : qAsConst(run.notices))
        out << "notice       " << notice.address << "  " << notice.status << "  " << notice.detail << '\n';
}

} // namespace RunPrinter

// Every absent key leaves its field empty or invalid rather than failing, so a partial answer
// still prints.
RunRecord RunPrinter::fromJson(const QJsonObject& json)
{
    RunRecord run;
    run.id = json.value(QStringLiteral("id")).toString();
    run.subscriptionId = json.value(QStringLiteral("subscriptionId")).toString();
    run.subscriptionName = json.value(QStringLiteral("subscriptionName")).toString();
    run.trigger = json.value(QStringLiteral("trigger")).toString();
    run.windowStart = timeOf(json, "windowStart");
    run.windowEnd = timeOf(json, "windowEnd");
    run.started = timeOf(json, "started");
    run.ended = timeOf(json, "ended");
    run.outcome = json.value(QStringLiteral("outcome")).toString();
    for (const QJsonValue& item : json.value(QStringLiteral("missing")).toArray())
        run.missing.append(item.toString());
    for (const QJsonValue& value : json.value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        run.files.append({ file.value(QStringLiteral("name")).toString(),
                           qint64(file.value(QStringLiteral("size")).toDouble()),
                           file.value(QStringLiteral("sha256")).toString() });
    }
    run.targets = targetsFromJson(json.value(QStringLiteral("targets")).toArray());
    for (const QJsonValue& value : json.value(QStringLiteral("resends")).toArray()) {
        const QJsonObject resend = value.toObject();
        // Each resend keeps its time and its own target list, read the same way as the run's
        // targets.
        run.resends.append({ timeOf(resend, "at"), targetsFromJson(resend.value(QStringLiteral("targets")).toArray()) });
    }
    for (const QJsonValue& value : json.value(QStringLiteral("notices")).toArray()) {
        const QJsonObject notice = value.toObject();
        run.notices.append({ timeOf(notice, "at"), notice.value(QStringLiteral("address")).toString(),
                             notice.value(QStringLiteral("status")).toString(),
                             notice.value(QStringLiteral("detail")).toString() });
    }
    return run;
}
