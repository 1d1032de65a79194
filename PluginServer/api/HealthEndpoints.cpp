// What a monitor asks of the host: GET /api/v1/health and GET /metrics.
#include "ClientApiServer.h"

#include "ApiReplies.h"
#include "HostLog.h"
#include "MetricsText.h"
#include "RunLedger.h"

#include <httplib.h>

#include <QHostAddress>

using ApiReplies::answer;
using ApiReplies::clientOf;

namespace {

bool fromThisMachine(const httplib::Request& request)
{
    return QHostAddress(QString::fromStdString(request.remote_addr)).isLoopback();
}

} // namespace

// 200 with each service's state when every one is ready, else 503 naming those that are not. A
// monitor on this machine needs no token; the answer holds no secret either way.
void ClientApiServer::handleHealth(const httplib::Request& request, httplib::Response& response)
{
    static const char func[] = "ClientApiServer::handleHealth";
    const QByteArray client = clientOf(request);
    if (!fromThisMachine(request) && !authorised(request, response, client))
        return;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        stopping = m_stopping;
    }
    if (stopping || !m_status) {
        const QString why = stopping ? QStringLiteral("the host is stopping")
                                     : QStringLiteral("this host does not report its services");
        answer(response, 503, QJsonObject { { QStringLiteral("status"), QStringLiteral("not ready") },
                                            { QStringLiteral("error"), why } });
        return;
    }
    const HostStatus status = m_status();
    QJsonObject services;
    for (const ServiceState& service : status.services)
        services.insert(service.name, QJsonObject { { QStringLiteral("ready"), service.ok },
                                                    { QStringLiteral("detail"), service.detail } });
    QJsonObject body { { QStringLiteral("services"), services } };
    const QString failing = status.failing();
    if (failing.isEmpty()) {
        body.insert(QStringLiteral("status"), QStringLiteral("ready"));
        answer(response, 200, body);
        return;
    }
    body.insert(QStringLiteral("status"), QStringLiteral("not ready"));
    body.insert(QStringLiteral("error"), QStringLiteral("not ready: %1").arg(failing));
    HOST_LOG(LogInfo, "%s, %s: 503 not ready: %s", func, client.constData(), logText(failing).constData());
    answer(response, 503, body);
}

// The metrics in the Prometheus text format; with the token unless the site lets them go without.
void ClientApiServer::handleMetrics(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    if (!m_metricsWithoutToken && !authorised(request, response, client))
        return;
    RunCounts counts;
    bool counted = false;
    if (m_runs && m_runs->isOpen()) {
        QString error;
        if (!m_runs->counts(&counts, &error)) {
            ApiReplies::refuseWith(response, "ClientApiServer::handleMetrics", client, 500,
                                   QStringLiteral("cannot read the run ledger: %1").arg(error));
            return;
        }
        counted = true;
    }
    const QByteArray text = MetricsText::render(counted ? &counts : nullptr, m_status ? m_status() : HostStatus());
    response.status = 200;
    response.set_content(text.constData(), size_t(text.size()), MetricsText::ContentType);
}
