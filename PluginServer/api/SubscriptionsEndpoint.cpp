// GET /api/v1/subscriptions: the console's list in one answer; POST /api/v1/export-folder-check:
// whether the host can write into a subscription's export folder.
#include "ClientApiServer.h"

#include "ApiReplies.h"
#include "FolderAccess.h"
#include "PluginQuorvexCommon.h"
#include "RunLedger.h"

#include <httplib.h>

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QTimeZone>
#include <QVariantMap>

using ApiReplies::answer;
using ApiReplies::clientOf;

namespace {

// The payload of a plug-in's final reply when its code is success; else an empty object.
QJsonObject successPayload(const QJsonArray& replies)
{
    const QJsonObject reply = replies.last().toObject();
    if (reply.value(QStringLiteral("code")).toString() != QLatin1String(PluginQuorvexCommon::Code::Success))
        return QJsonObject();
    return reply.value(QStringLiteral("payload")).toObject();
}

// The soonest run of a subscription's schedules: {"due", "schedule", "windowStart", "windowEnd"}.
QJsonObject soonestRun(const QJsonArray& schedules)
{
    QJsonObject soonest;
    QDateTime soonestDue;
    for (const QJsonValue& schedule : schedules) {
        const QJsonObject first = schedule.toObject().value(QStringLiteral("Runs")).toArray().first().toObject();
        const QDateTime due = QDateTime::fromString(first.value(QStringLiteral("Due")).toString(), Qt::ISODate);
        if (!due.isValid() || (soonestDue.isValid() && due >= soonestDue))
            continue;
        soonestDue = due;
        soonest = QJsonObject { { QStringLiteral("due"), first.value(QStringLiteral("Due")) },
                                { QStringLiteral("schedule"), schedule.toObject().value(QStringLiteral("Schedule")) },
                                { QStringLiteral("windowStart"), first.value(QStringLiteral("WindowStart")) },
                                { QStringLiteral("windowEnd"), first.value(QStringLiteral("WindowEnd")) } };
    }
    return soonest;
}

} // namespace

// Every subscription as the plug-in keeps it, each with "nextRun" (the soonest of its schedules)
// and "lastRun" (its newest run in the ledger other than a test mail), and the host's time zone:
// a list of a thousand subscriptions costs two plug-in requests and one ledger query, not one
// request per row.
void ClientApiServer::handleSubscriptions(const httplib::Request& request, httplib::Response& response)
{
    namespace Key = PluginQuorvexCommon::Key;
    const QByteArray client = clientOf(request);
    const ApiReplies::Refusal refuse(response, "ClientApiServer::handleSubscriptions", client);
    if (!authorised(request, response, client))
        return;
    const PluginAnswer listed = callPlugin(QLatin1String(PluginQuorvexCommon::Request::LoadExportConfig),
                                           QVariantMap { { QLatin1String(Key::MacAddrs), QVariantList() } }, client);
    if (listed.status != 200) {
        refuseFailedCall(response, "ClientApiServer::handleSubscriptions", client, listed, true);
        return;
    }
    const QJsonObject list = successPayload(listed.replies);
    if (!list.value(QLatin1String(Key::ExportConfigList)).isArray()) {
        refuse(502, QStringLiteral("the report plug-in did not list its subscriptions"), &listed.replies);
        return;
    }
    const PluginAnswer planned = callPlugin(QLatin1String(PluginQuorvexCommon::Request::QueryNextRuns),
                                            QVariantMap { { QLatin1String(Key::AllSubscriptions), true },
                                                          { QLatin1String(Key::Count), 1 } },
                                            client);
    if (planned.status != 200) {
        refuseFailedCall(response, "ClientApiServer::handleSubscriptions", client, planned, true);
        return;
    }
    QHash<QString, QJsonObject> nextRuns;
    for (const QJsonValue& entry : successPayload(planned.replies).value(QLatin1String(Key::Subscriptions)).toArray()) {
        const QJsonObject subscription = entry.toObject();
        nextRuns.insert(subscription.value(QLatin1String(Key::ExportConfigId)).toString(),
                        soonestRun(subscription.value(QLatin1String(Key::Schedules)).toArray()));
    }
    QHash<QString, RunRecord> lastRuns;
    const bool runsKept = m_runs && m_runs->isOpen();
    QString error;
    if (runsKept && !m_runs->lastRuns(&lastRuns, &error)) {
        refuse(500, QStringLiteral("cannot read the run ledger: %1").arg(error));
        return;
    }
    QJsonArray subscriptions;
    for (const QJsonValue& entry : list.value(QLatin1String(Key::ExportConfigList)).toArray()) {
        QJsonObject subscription = entry.toObject();
        const QString id = subscription.value(QLatin1String(Key::ExportConfigId)).toString();
        const QJsonObject next = nextRuns.value(id);
        if (!next.isEmpty())
            subscription.insert(QStringLiteral("nextRun"), next);
        const auto last = lastRuns.constFind(id);
        if (last != lastRuns.constEnd())
            subscription.insert(QStringLiteral("lastRun"),
                                QJsonObject { { QStringLiteral("id"), last->id },
                                              { QStringLiteral("outcome"), last->outcome },
                                              { QStringLiteral("trigger"), last->trigger },
                                              { QStringLiteral("started"), RunRecord::isoTime(last->started) } });
        subscriptions.append(subscription);
    }
    answer(response, 200,
           QJsonObject { { QStringLiteral("subscriptions"), subscriptions },
                         { QStringLiteral("runsKept"), runsKept },
                         { QStringLiteral("timeZone"), QString::fromUtf8(QTimeZone::systemTimeZoneId()) } });
}

// {"path": "/srv/reports"} answered {"path", "writable", "reason"}: the form warns at the save of a
// folder the host cannot write into, rather than every run failing its export later.
void ClientApiServer::handleExportFolderCheck(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    const ApiReplies::Refusal refuse(response, "ClientApiServer::handleExportFolderCheck", client);
    if (!authorised(request, response, client))
        return;
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &parseError);
    const QJsonValue path = document.object().value(QStringLiteral("path"));
    if (parseError.error != QJsonParseError::NoError || !path.isString()) {
        refuse(400, QStringLiteral("the body must be a JSON object {\"path\": \"/srv/reports\"}"));
        return;
    }
    QString reason;
    const bool writable = FolderAccess::canWrite(path.toString(), &reason);
    answer(response, 200,
           QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("writable"), writable },
                         { QStringLiteral("reason"), reason } });
}
