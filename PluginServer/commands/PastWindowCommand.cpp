/*
 * Asks the host to run one schedule of a subscription for a past window now, by a POST of the
 * schedule and date through callHost, then prints the run the host answers with through
 * RunPrinter.
 */
#include "PastWindowCommand.h"

#include "HostCall.h"
#include "RunPrinter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

int runPastWindowCommand(const QString& dataDir, const QString& subscriptionId, const QString& schedule,
                         const QString& date, QTextStream& out, QTextStream& err)
{
    const std::string path = "/api/v1/subscriptions/" + QUrl::toPercentEncoding(subscriptionId).toStdString() + "/runs";
    // The body is compact JSON such as {"schedule":"daily","date":"2024-01-31"}; being non-empty
    // it makes callHost POST.
    const QByteArray body =
        QJsonDocument(QJsonObject { { QStringLiteral("schedule"), schedule }, { QStringLiteral("date"), date } })
            .toJson(QJsonDocument::Compact);
    HostAnswer answer;
    if (!callHost(dataDir, path, body, &answer, err))
        return CommandHostUnreachable;
    if (answer.status != 200) {
        printRefusal(answer, err);
        return 1;
    }
    const RunRecord run = RunPrinter::fromJson(answer.body);
    RunPrinter::printRun(run, out);
    out.flush();
    // Only a run whose outcome is exactly RunRecord::Delivered exits 0; any other outcome exits 1
    // even though the host answered 200.
    return run.outcome == QLatin1String(RunRecord::Delivered) ? 0 : 1;
}
