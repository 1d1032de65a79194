#include "ClientApiServer.h"

#include "ApiReplies.h"
#include "PendingCall.h"

#include <httplib.h>

#include <QTimeZone>

using ApiReplies::answer;
using ApiReplies::clientOf;
using ApiReplies::refuseWith;

// GET /api/v1/site: the areas with their cameras and owning station, the other stations and
// whether the relay reaches them now; and the host's time zone by name, since every time the
// schedules and the runs give is the host's local time.
void ClientApiServer::handleSite(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    if (!authorised(request, response, client))
        return;
    if (!m_site) {
        refuseWith(response, "ClientApiServer::handleSite", client, 503,
                   QStringLiteral("this host does not describe its site"));
        return;
    }
    const PluginAnswer result = waitOnEventLoop(
        [this](const std::shared_ptr<PendingCall>& call) {
            m_site([call](const QJsonObject& body) { finishCall(*call, 200, body); });
        },
        QStringLiteral("the site's description"));
    if (result.status != 200) {
        refuseFailedCall(response, "ClientApiServer::handleSite", client, result, false);
        return;
    }
    QJsonObject body = result.body;
    body.insert(QStringLiteral("timeZone"), QString::fromUtf8(QTimeZone::systemTimeZoneId()));
    answer(response, 200, body);
}
