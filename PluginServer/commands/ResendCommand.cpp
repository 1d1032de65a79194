/*
 * Asks the host to resend a run's failed deliveries, by a POST through callHost, and prints the
 * updated run through RunPrinter. Success is judged from the last entry of the answer's "resends"
 * array alone.
 */
#include "ResendCommand.h"

#include "HostCall.h"
#include "RunPrinter.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

int runResendCommand(const QString& dataDir, const QString& runId, QTextStream& out, QTextStream& err)
{
    const std::string path = "/api/v1/runs/" + QUrl::toPercentEncoding(runId).toStdString() + "/resend";
    HostAnswer answer;
    // The "{}" body is what makes callHost POST instead of GET.
    if (!callHost(dataDir, path, QByteArrayLiteral("{}"), &answer, err))
        return CommandHostUnreachable;
    if (answer.status != 200) {
        printRefusal(answer, err);
        return 1;
    }
    const QJsonArray resends = answer.body.value(QStringLiteral("resends")).toArray();
    // No resend recorded in the answer counts as failure.
    bool allTook = !resends.isEmpty();
    if (allTook) {
        // Only the newest resend is judged; every target in it needs "ok" true, and a resend with
        // no targets leaves allTook true.
        for (const QJsonValue& target : resends.last().toObject().value(QStringLiteral("targets")).toArray())
            allTook = allTook && target.toObject().value(QStringLiteral("ok")).toBool();
    }
    // The answer is the run after the attempt, so the ledger need not be read again.
    RunPrinter::printRun(RunPrinter::fromJson(answer.body), out);
    out.flush();
    return allTook ? 0 : 1;
}
