// The endpoints that hand a request to the report plug-in: POST /api/v1/requests, the
// subscriptions' next runs and a past window run by hand.
#include "ClientApiServer.h"

#include "ApiReplies.h"
#include "IRunRecorder.h"
#include "PluginQuorvexCommon.h"
#include "RunLedger.h"
#include "RunRequestResult.h"

#include <httplib.h>

#include <QDate>
#include <QJsonDocument>
#include <QVariantMap>

#include <chrono>
#include <thread>

using ApiReplies::answer;
using ApiReplies::clientOf;

namespace {
// How long a run by hand that has ended may take to reach the ledger before its answer says so.
constexpr int kLedgerWaitSeconds = 10;
}

void ClientApiServer::handleRequest(const httplib::Request& request, const httplib::ContentReader& content,
                                    httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    // Every answer but a success says why, to the client and in the log.
    const ApiReplies::Refusal refuse(response, "ClientApiServer::handleRequest", client);

    // The body is read whole first, whatever the answer: what was left unread would be taken for
    // the next request on the connection. Whatever the Content-Type says, it is taken as JSON; a
    // multipart form cannot be.
    std::string bodyBytes;
    const auto keep = [&bodyBytes](const char* data, size_t length) {
        bodyBytes.append(data, length);
        return true;
    };
    const bool multipart = request.is_multipart_form_data();
    const bool read = multipart ? content([](const httplib::MultipartFormData&) { return true; }, keep) : content(keep);
    // A body over the limit or cut short: httplib has set the status, the error handler explains it.
    if (!read)
        return;

    if (!authorised(request, response, client))
        return;

    if (multipart) {
        refuse(415, QStringLiteral("the body must be JSON (Content-Type: application/json), not a multipart form"));
        return;
    }
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(bodyBytes), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        refuse(400, QStringLiteral("malformed JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString()));
        return;
    }
    if (!document.isObject()) {
        refuse(400, QStringLiteral("the body must be a JSON object {\"name\": ..., \"params\": ...}"));
        return;
    }
    const QJsonObject body = document.object();
    const QJsonValue name = body.value(QStringLiteral("name"));
    if (!name.isString() || name.toString().isEmpty()) {
        refuse(400, QStringLiteral("\"name\" must be a non-empty string"));
        return;
    }

    const PluginAnswer result = callPlugin(name.toString(), body.value(QStringLiteral("params")).toVariant(), client);
    if (result.status == 200) {
        answer(response, 200, QJsonObject { { QStringLiteral("replies"), result.replies } });
        return;
    }
    refuseFailedCall(response, "ClientApiServer::handleRequest", client, result, true);
}

// GET /api/v1/subscriptions/ID/next-runs[?count=N]: the plug-in's "QueryNextRuns" answer, the next
// due times of each of the subscription's schedules with the data window each reports.
void ClientApiServer::handleNextRuns(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    const ApiReplies::Refusal refuse(response, "ClientApiServer::handleNextRuns", client);
    if (!authorised(request, response, client))
        return;
    const QString id = QString::fromStdString(request.matches[1]);
    int count = PluginQuorvexCommon::Request::DefaultNextRunsCount;
    if (request.has_param("count")) {
        bool ok = false;
        count = QString::fromStdString(request.get_param_value("count")).toInt(&ok);
        if (!ok || count < 1 || count > PluginQuorvexCommon::Request::MaxNextRunsCount) {
            refuse(400, QStringLiteral("\"count\" must be a whole number from 1 to %1")
                            .arg(PluginQuorvexCommon::Request::MaxNextRunsCount));
            return;
        }
    }
    const QVariantMap params { { QLatin1String(PluginQuorvexCommon::Key::ExportConfigId), id },
                               { QLatin1String(PluginQuorvexCommon::Key::Count), count } };
    const PluginAnswer result = callPlugin(QLatin1String(PluginQuorvexCommon::Request::QueryNextRuns), params, client);
    if (result.status != 200) {
        refuseFailedCall(response, "ClientApiServer::handleNextRuns", client, result, true);
        return;
    }
    const QJsonObject reply = result.replies.last().toObject();
    const QString code = reply.value(QStringLiteral("code")).toString();
    if (code == QLatin1String(PluginQuorvexCommon::Code::Success) && reply.value(QStringLiteral("payload")).isObject())
        answer(response, 200, reply.value(QStringLiteral("payload")).toObject());
    else if (code == QLatin1String(PluginQuorvexCommon::Code::ConfigNotFound))
        refuse(404, QStringLiteral("no subscription %1").arg(id), &result.replies);
    else if (code == QLatin1String(PluginQuorvexCommon::Code::InvalidData))
        refuse(400, QStringLiteral("the report plug-in refused the request as invalid"), &result.replies);
    else
        refuse(502, QStringLiteral("the report plug-in answered code %1").arg(code), &result.replies);
}

// POST /api/v1/subscriptions/ID/runs {"schedule": "daily"|"weekly"|"monthly", "date": "yyyy-MM-dd"}:
// the window that schedule reports for the day, week or month holding the date, run now; the
// answer is the run as the ledger holds it once the run has given its last answer.
void ClientApiServer::handlePastWindow(const httplib::Request& request, httplib::Response& response)
{
    namespace Key = PluginQuorvexCommon::Key;
    namespace Code = PluginQuorvexCommon::Code;
    const QByteArray client = clientOf(request);
    const ApiReplies::Refusal refuse(response, "ClientApiServer::handlePastWindow", client);
    if (!authorised(request, response, client))
        return;
    const QString id = QString::fromStdString(request.matches[1]);
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        refuse(400, QStringLiteral("the body must be a JSON object {\"schedule\": \"daily\", \"date\": \"2024-05-01\"}"));
        return;
    }
    const QString schedule = document.object().value(QStringLiteral("schedule")).toString();
    const QStringList schedules { QLatin1String(IRunRecorder::TriggerDaily), QLatin1String(IRunRecorder::TriggerWeekly),
                                  QLatin1String(IRunRecorder::TriggerMonthly) };
    if (!schedules.contains(schedule)) {
        refuse(400, QStringLiteral("\"schedule\" must be one of %1").arg(schedules.join(QStringLiteral(", "))));
        return;
    }
    const QString dateText = document.object().value(QStringLiteral("date")).toString();
    const QDate date = QDate::fromString(dateText, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) {
        refuse(400, QStringLiteral("\"date\" must be a day as yyyy-MM-dd, e.g. 2024-05-01"));
        return;
    }
    const QVariantMap params { { QLatin1String(Key::ExportConfigId), id },
                               { QLatin1String(Key::Schedule), schedule },
                               { QLatin1String(Key::Date), dateText } };
    const PluginAnswer result = callPlugin(QLatin1String(PluginQuorvexCommon::Request::RunPastWindow), params, client);
    if (result.status != 200) {
        refuseFailedCall(response, "ClientApiServer::handlePastWindow", client, result, true);
        return;
    }
    const QJsonObject reply = result.replies.last().toObject();
    const QString code = reply.value(QStringLiteral("code")).toString();
    const QJsonObject payload = reply.value(QStringLiteral("payload")).toObject();
    const QString runId = payload.value(QLatin1String(Key::RunId)).toString();
    if (code == QLatin1String(Code::ConfigNotFound)) {
        refuse(404, QStringLiteral("no subscription %1").arg(id), &result.replies);
    } else if (code == QLatin1String(Code::ScheduleNotFound)) {
        refuse(404, QStringLiteral("subscription %1 has no %2 schedule").arg(id, schedule), &result.replies);
    } else if (code == QLatin1String(Code::WindowNotOver)) {
        refuse(409, QStringLiteral("the %1 window %2 .. %3 is not over: its scheduled run is due at %4")
                        .arg(schedule, payload.value(QLatin1String(Key::WindowStart)).toString(),
                             payload.value(QLatin1String(Key::WindowEnd)).toString(),
                             payload.value(QLatin1String(Key::Due)).toString()),
               &result.replies);
    } else if (code == QLatin1String(Code::InvalidData)) {
        refuse(400, QStringLiteral("the report plug-in refused the request as invalid"), &result.replies);
    } else if (runId.isEmpty() && code == QLatin1String(Code::Success)) {
        // A run the host keeps no record of has only its code to show.
        refuse(503, QStringLiteral("the window was run, but this host keeps no record of report runs"), &result.replies);
    } else if (runId.isEmpty()) {
        refuse(502, QStringLiteral("the report plug-in answered code %1").arg(code), &result.replies);
    } else if (!m_runs || !m_runs->isOpen()) {
        refuse(503, QStringLiteral("run %1 ended, but this host keeps no record of report runs").arg(runId));
    } else {
        // The run has ended; its record reaches the ledger as the ledger takes it, which a full
        // disk may hold back.
        RunRecord run;
        RunRequestResult found = RunRequestResult::find(*m_runs, runId, &run);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kLedgerWaitSeconds);
        while ((!found.done() || run.underWay())
               && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            found = RunRequestResult::find(*m_runs, runId, &run);
        }
        if (!found.done())
            refuse(statusOf(found.reason), found.message);
        else
            answer(response, 200, run.toJson());
    }
}
