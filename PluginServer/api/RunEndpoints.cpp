// The run ledger's endpoints: the runs, their kept files and their re-send.
#include "ClientApiServer.h"

#include "ApiReplies.h"
#include "PendingCall.h"
#include "RunLedger.h"

#include <httplib.h>

#include <QFile>
#include <QUrl>

#include <utility>

using ApiReplies::answer;
using ApiReplies::clientOf;

// The run ledger, read on the connection's own thread:
// GET /api/v1/runs[?subscription=&outcome=&since=&before=&limit=&offset=], answered with the runs and
// how many the filter takes in all,
// /api/v1/runs/ID and /api/v1/runs/ID/files/NAME.
void ClientApiServer::handleRuns(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    const ApiReplies::Refusal refuse(response, "ClientApiServer::handleRuns", client);
    if (!authorised(request, response, client))
        return;
    // This is checked before any parameter, so a host without a ledger answers 503 even to a
    // malformed query.
    if (!m_runs || !m_runs->isOpen()) {
        refuse(503, QStringLiteral("this host keeps no record of report runs"));
        return;
    }
    QString error;
    // A path that captures no group past the whole match is the list. One group is a run id, and
    // two are a run id and a kept file name.
    if (request.matches.size() <= 1) {
        RunFilter filter;
        // httplib gives an empty string for a missing parameter, so an absent subscription or
        // outcome means that field is not filtered on.
        filter.subscriptionId = QString::fromStdString(request.get_param_value("subscription"));
        filter.outcome = QString::fromStdString(request.get_param_value("outcome"));
        const QStringList outcomes { QLatin1String(RunRecord::Queued), QLatin1String(RunRecord::Running),
                                     QLatin1String(RunRecord::Delivered),
                                     QLatin1String(RunRecord::Partial), QLatin1String(RunRecord::Failed),
                                     QLatin1String(RunRecord::Interrupted), QLatin1String(RunRecord::Missed) };
        if (!filter.outcome.isEmpty() && !outcomes.contains(filter.outcome)) {
            refuse(400, QStringLiteral("\"outcome\" must be one of %1").arg(outcomes.join(QStringLiteral(", "))));
            return;
        }
        // "since" and "before" are parsed alike through a pointer to the filter's field; one that
        // is absent keeps the filter's default.
        for (const auto& [name, time] : { std::make_pair("since", &filter.since), std::make_pair("before", &filter.before) }) {
            if (!request.has_param(name))
                continue;
            *time = QDateTime::fromString(QString::fromStdString(request.get_param_value(name)), Qt::ISODate);
            if (!time->isValid()) {
                refuse(400, QStringLiteral("\"%1\" must be an ISO 8601 time, e.g. 2024-05-01T00:00:00+02:00").arg(QLatin1String(name)));
                return;
            }
        }
        if (request.has_param("offset")) {
            bool ok = false;
            // toInt fails on text and on overflow, so "abc" and "99999999999" are both refused,
            // like a negative number.
            filter.offset = QString::fromStdString(request.get_param_value("offset")).toInt(&ok);
            if (!ok || filter.offset < 0) {
                refuse(400, QStringLiteral("\"offset\" must be a whole number, 0 or more"));
                return;
            }
        }
        if (request.has_param("limit")) {
            bool ok = false;
            filter.limit = QString::fromStdString(request.get_param_value("limit")).toInt(&ok);
            if (!ok || filter.limit < 1 || filter.limit > RunFilter::MaxLimit) {
                refuse(400, QStringLiteral("\"limit\" must be a whole number from 1 to %1").arg(RunFilter::MaxLimit));
                return;
            }
        }
        QList<RunRecord> runs;
        int total = 0;
        // The page and the total come from two separate reads with the same filter; if either
        // fails, the answer is 500 with the ledger's error.
        if (!m_runs->list(filter, &runs, &error) || !m_runs->count(filter, &total, &error)) {
            refuse(500, QStringLiteral("cannot read the run ledger: %1").arg(error));
            return;
        }
        QJsonArray list;
        for (const RunRecord& run : qAsConst(runs))
            list.append(run.toJson());
        answer(response, 200, QJsonObject { { QStringLiteral("runs"), list }, { QStringLiteral("total"), total } });
        return;
    }
    const QString runId = QString::fromStdString(request.matches[1]);
    RunRecord run;
    // find gives 404 both for a malformed id and for one the ledger lacks, and 500 when the ledger
    // cannot be read.
    const RunRequestResult found = RunRequestResult::find(*m_runs, runId, &run);
    if (!found.done()) {
        refuse(statusOf(found.reason), found.message);
        return;
    }
    if (request.matches.size() == 2) {
        answer(response, 200, run.toJson());
        return;
    }
    const QString name = QString::fromStdString(request.matches[2]);
    // An empty path means the run keeps no file by that name, which is answered as 404 like a file
    // that cannot be opened.
    const QString path = m_runs->keptFile(run, name);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        refuse(404, QStringLiteral("run %1 has no kept file \"%2\"").arg(runId, name));
        return;
    }
    const QByteArray bytes = file.readAll();
    response.status = 200;
    // filename* with UTF-8 percent-encoding lets a non-ASCII name reach the client intact; for
    // example, "Bericht ü.pdf" is sent as Bericht%20%C3%BC.pdf.
    response.set_header("Content-Disposition",
                        "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(name).toStdString());
    response.set_content(bytes.toStdString(), "application/octet-stream");
}

// POST /api/v1/runs/ID/resend: the run's failed deliveries sent again from its kept files; the
// answer is the run after the attempt. The attempt goes on when the answer is not waited for.
void ClientApiServer::handleResend(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    const ApiReplies::Refusal refuse(response, "ClientApiServer::handleResend", client);
    if (!authorised(request, response, client))
        return;
    // Without a re-send handler, the same 503 is given as for a host with no ledger.
    if (!m_resend) {
        refuse(statusOf(RunRequestResult::Reason::NoLedger), QStringLiteral("this host keeps no record of report runs"));
        return;
    }
    const QString runId = QString::fromStdString(request.matches[1]);
    // An id of the wrong form is refused here as 404, before anything is handed to the event loop.
    if (!RunLedger::isRunId(runId)) {
        refuse(statusOf(RunRequestResult::Reason::NoSuchRun), QStringLiteral("no run %1").arg(runId));
        return;
    }
    // The step given to waitOnEventLoop starts the re-send. Its callback captures the
    // PendingCall's shared_ptr by value, then ends the call through finishCall with the status
    // derived from the reason and either the run or an {"error": message} object, which come back
    // here as result.status and result.body.
    const PluginAnswer result = waitOnEventLoop(
        [this, runId](const std::shared_ptr<PendingCall>& call) {
            m_resend(runId, [call](const RunRequestResult& resent) {
                finishCall(*call, statusOf(resent.reason),
                           resent.done() ? resent.run : QJsonObject { { QStringLiteral("error"), resent.message } });
            });
        },
        QStringLiteral("the re-send"));
    if (result.status == 200) {
        answer(response, 200, result.body);
        return;
    }
    refuseFailedCall(response, "ClientApiServer::handleResend", client, result, false);
}

int ClientApiServer::statusOf(RunRequestResult::Reason reason)
{
    // Each reason maps to one status: requests that conflict with the run's state, such as a run
    // still going or nothing to re-send, give 409.
    switch (reason) {
    case RunRequestResult::Reason::Done:
        return 200;
    case RunRequestResult::Reason::NoSuchRun:
        return 404;
    case RunRequestResult::Reason::StillRunning:
    case RunRequestResult::Reason::AlreadyResending:
    case RunRequestResult::Reason::NothingToSend:
    case RunRequestResult::Reason::FilesGone:
        return 409;
    case RunRequestResult::Reason::LedgerFailed:
        return 500;
    case RunRequestResult::Reason::NoLedger:
        return 503;
    }
    // This is reached only for a value outside the enumerators, such as one cast from an integer.
    return 500;
}
