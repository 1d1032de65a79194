#include "ClientApiServer.h"

#include "ApiAccess.h"
#include "HostLog.h"
#include "IPluginObjectBase.h"
#include "VariantJson.h"

#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <condition_variable>

// The replies of one client request, filled on the event-loop thread and read on the HTTP one.
struct PendingCall
{
    std::mutex mutex;
    std::condition_variable changed;
    QJsonArray replies;
    bool final = false;
    QString failure; // set when the call cannot be answered at all
};

namespace {

constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

void answer(httplib::Response& response, int status, const QJsonObject& body)
{
    response.status = status;
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString() + "\n",
                         "application/json");
}

void answerError(httplib::Response& response, int status, const QString& message)
{
    answer(response, status, QJsonObject { { QStringLiteral("error"), message } });
}

} // namespace

ClientApiServer::ClientApiServer(TargetPlugin target, QByteArray token, int replyTimeoutSeconds)
    : m_target(std::move(target))
    , m_token(std::move(token))
    , m_replyTimeoutSeconds(replyTimeoutSeconds)
{
}

ClientApiServer::~ClientApiServer()
{
    stop();
}

bool ClientApiServer::start(quint16 port, QString* error)
{
    m_server = std::make_unique<httplib::Server>();
    m_server->set_payload_max_length(kMaxBodyBytes);
    // An idle kept-alive connection holds up shutdown for this long.
    m_server->set_keep_alive_timeout(1);
    m_server->Post("/api/v1/requests", [this](const httplib::Request& request, httplib::Response& response) {
        handleRequest(request, response);
    });
    const int bound = port == 0 ? m_server->bind_to_any_port("127.0.0.1")
                                : (m_server->bind_to_port("127.0.0.1", port) ? int(port) : -1);
    if (bound <= 0) {
        *error = QStringLiteral("the client API cannot listen on 127.0.0.1:%1 (in use?)").arg(port);
        m_server.reset();
        return false;
    }
    m_port = quint16(bound);
    m_thread = std::thread([server = m_server.get()] { server->listen_after_bind(); });
    HOST_LOG(LogInfo, "%s, client API on 127.0.0.1:%d", "ClientApiServer::start", int(m_port));
    return true;
}

void ClientApiServer::stop()
{
    if (!m_server)
        return;
    {
        // Waiting requests are told the host is going rather than waiting out their time.
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        m_stopping = true;
        for (const auto& call : m_pending) {
            std::lock_guard<std::mutex> callLock(call->mutex);
            call->failure = QStringLiteral("the host is stopping");
            call->changed.notify_all();
        }
    }
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

void ClientApiServer::handleRequest(const httplib::Request& request, httplib::Response& response)
{
    const std::string authorization = request.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    if (authorization.compare(0, bearer.size(), bearer) != 0
        || !ApiAccess::sameToken(QByteArray::fromStdString(authorization.substr(bearer.size())), m_token)) {
        response.set_header("WWW-Authenticate", "Bearer");
        answerError(response, 401, QStringLiteral("missing or wrong bearer token"));
        return;
    }

    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        answerError(response, 400,
                    QStringLiteral("malformed JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString()));
        return;
    }
    if (!document.isObject()) {
        answerError(response, 400, QStringLiteral("the body must be a JSON object {\"name\": ..., \"params\": ...}"));
        return;
    }
    const QJsonObject body = document.object();
    const QJsonValue name = body.value(QStringLiteral("name"));
    if (!name.isString() || name.toString().isEmpty()) {
        answerError(response, 400, QStringLiteral("\"name\" must be a non-empty string"));
        return;
    }

    auto call = std::make_shared<PendingCall>();
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        if (m_stopping) {
            answerError(response, 503, QStringLiteral("the host is stopping"));
            return;
        }
        m_pending.insert(call);
    }
    const QVariant params = body.value(QStringLiteral("params")).toVariant();
    const QString clientAddress = QString::fromStdString(request.remote_addr) + QLatin1Char(':')
        + QString::number(request.remote_port);
    QMetaObject::invokeMethod(
        this, [this, call, name = name.toString(), params, clientAddress] { dispatch(call, name, params, clientAddress); },
        Qt::QueuedConnection);

    std::unique_lock<std::mutex> lock(call->mutex);
    const bool answered = call->changed.wait_for(lock, std::chrono::seconds(m_replyTimeoutSeconds),
                                                 [&call] { return call->final || !call->failure.isEmpty(); });
    const QJsonArray replies = call->replies;
    const QString failure = call->failure;
    const bool final = call->final;
    lock.unlock();
    {
        std::lock_guard<std::mutex> pendingLock(m_pendingMutex);
        m_pending.erase(call);
    }

    if (final)
        answer(response, 200, QJsonObject { { QStringLiteral("replies"), replies } });
    else if (!failure.isEmpty())
        answer(response, 503, QJsonObject { { QStringLiteral("error"), failure }, { QStringLiteral("replies"), replies } });
    else if (!answered)
        answer(response, 504,
               QJsonObject { { QStringLiteral("error"),
                               QStringLiteral("no final reply within %1 s").arg(m_replyTimeoutSeconds) },
                             { QStringLiteral("replies"), replies } });
}

void ClientApiServer::dispatch(const std::shared_ptr<PendingCall>& call, const QString& name, const QVariant& params,
                               const QString& clientAddress)
{
    IPluginObjectBase* plugin = m_target();
    if (!plugin) {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->failure = QStringLiteral("the report plug-in is not loaded");
        call->changed.notify_all();
        return;
    }
    RequestSenderInfo sender;
    sender.userName = QStringLiteral("api");
    sender.clientAddress = clientAddress;
    sender.clientId = this;
    plugin->Request(name, params, sender,
                    [call](bool final, const QString& code, const QString& replyName, const QVariant& payload) {
                        const QJsonObject reply { { QStringLiteral("final"), final },
                                                  { QStringLiteral("code"), code },
                                                  { QStringLiteral("name"), replyName },
                                                  { QStringLiteral("payload"), variantToJson(payload) } };
                        std::lock_guard<std::mutex> lock(call->mutex);
                        if (call->final)
                            return;
                        call->replies.append(reply);
                        call->final = final;
                        call->changed.notify_all();
                    });
}
