/*
 * Builds the client API's JSON answers. Every body is compact JSON with a trailing newline, sent
 * as application/json. A refusal first logs the function, status, client and reason, then answers
 * {"error": message}, with the plug-in's earlier replies added when given.
 */
#include "ApiReplies.h"

#include "HostLog.h"

#include <httplib.h>

#include <QJsonDocument>

namespace ApiReplies {

void answer(httplib::Response& response, int status, const QJsonObject& body)
{
    response.status = status;
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString() + "\n",
                         "application/json");
}

QByteArray clientOf(const httplib::Request& request)
{
    return QByteArray::fromStdString(request.remote_addr) + ':' + QByteArray::number(request.remote_port);
}

void refuseWith(httplib::Response& response, const char* func, const QByteArray& client, int status,
                const QString& message, const QJsonArray* replies)
{
    HOST_LOG(LogError, "%s, %d to %s: %s", func, status, client.constData(), message.toLocal8Bit().constData());
    QJsonObject body { { QStringLiteral("error"), message } };
    // A null replies leaves the key out rather than sending an empty array.
    if (replies)
        body.insert(QStringLiteral("replies"), *replies);
    answer(response, status, body);
}

QByteArray errorBody(const QString& message)
{
    return QJsonDocument(QJsonObject { { QStringLiteral("error"), message } }).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace ApiReplies
