// The endpoints that hand a request to the report plug-in: POST /api/v1/requests and the
// subscriptions' next runs.
#include "ClientApiServer.h"

#include "ApiReplies.h"
#include "PluginQuorvexCommon.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QVariantMap>

using ApiReplies::answer;
using ApiReplies::clientOf;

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
