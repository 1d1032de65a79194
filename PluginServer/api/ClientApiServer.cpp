#include "ClientApiServer.h"

#include "ApiHttpServer.h"
#include "ApiTls.h"
#include "HostLog.h"
#include "PendingCall.h"

#include <httplib.h>

#include <QHostAddress>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
    auto server = std::make_unique<ApiHttpServer>();
    ApiHttpServer* apiServer = server.get();
    m_server = std::move(server);
    setLimits();
    if (!startTls(apiServer, error)) {
        m_server.reset();
        return false;
    }
    loadConsole();
    addRoutes();
    if (!listenOn(apiServer, port, error)) {
        m_server.reset();
        return false;
    }
    m_listenEnded = false;
    m_thread = std::thread([this, server = m_server.get()] {
        server->listen_after_bind();
        m_listenEnded = true;
    });
    HOST_LOG(LogInfo, "%s, client API and console on %s", "ClientApiServer::start",
             address().url().toLocal8Bit().constData());
    return true;
}

// The HTTP library's limits and defaults as the API needs them.
void ClientApiServer::setLimits()
{
    m_server->set_payload_max_length(MaxBodyBytes);
    // An idle kept-alive connection holds up shutdown for this long.
    m_server->set_keep_alive_timeout(1);
    // httplib's default also sets SO_REUSEPORT, with which a second host on this port would share
    // it and take half of this host's requests. SO_REUSEADDR alone lets a restart bind while
    // connections of the last run linger.
    m_server->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    m_server->set_error_handler(httplib::Server::HandlerWithResponse(explainError));
    // Every answer, pages and API alike: no guessing of types, no frames, no referrer.
    m_server->set_default_headers({ { "X-Content-Type-Options", "nosniff" },
                                    { "X-Frame-Options", "DENY" },
                                    { "Referrer-Policy", "no-referrer" },
                                    { "Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'" } });
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        // No compressed answers: httplib's brotli at its highest quality takes 100 ms for a list of
        // 200 subscriptions, far longer than sending it, and under TLS a compressed answer that
        // holds a secret beside text a client chose can give the secret away (BREACH). The
        // request is httplib's own object, handed over as const.
        auto& headers = const_cast<httplib::Request&>(request).headers;
        headers.erase("Accept-Encoding");
        // A request with neither Content-Length nor Transfer-Encoding has no body (RFC 9112 6.3);
        // httplib would read one until the client closes, and the client waits for its answer.
        if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding"))
            headers.emplace("Content-Length", "0");
        return refuseForeignOrigin(request, response) ? httplib::Server::HandlerResponse::Handled
                                                      : httplib::Server::HandlerResponse::Unhandled;
    });
}

// With a certificate, every connection speaks TLS; false, with the reason, when it cannot.
bool ClientApiServer::startTls(ApiHttpServer* apiServer, QString* error)
{
    if (!m_listen.certificateFile.isEmpty()) {
        m_tls = ApiTls::serverContext(m_listen.certificateFile, m_listen.keyFile, error);
        if (!m_tls) {
            *error = QStringLiteral("the client API cannot serve TLS: ") + *error;
            HOST_LOG(LogError, "%s, %s", "ClientApiServer::start", error->toLocal8Bit().constData());
            return false;
        }
        apiServer->setTls(m_tls.get());
    }
    return true;
}

void ClientApiServer::loadConsole()
{
    // The host still serves the API without its console.
    if (!m_consoleFolder.isEmpty()) {
        QString consoleError;
        if (m_console.load(m_consoleFolder, &consoleError))
            HOST_LOG(LogInfo, "%s, console of %d files from %s", "ClientApiServer::start", m_console.count(),
                     m_consoleFolder.toLocal8Bit().constData());
        else
            HOST_LOG(LogError, "%s, no console: %s", "ClientApiServer::start", consoleError.toLocal8Bit().constData());
    }
}

void ClientApiServer::addRoutes()
{
    m_server->Post("/api/v1/sign-in", [this](const httplib::Request& request, httplib::Response& response) {
        handleSignIn(request, response);
    });
    m_server->Post("/api/v1/sign-in-codes", [this](const httplib::Request& request, httplib::Response& response) {
        handleSignInCodes(request, response);
    });
    m_server->Get("/api/v1/site", [this](const httplib::Request& request, httplib::Response& response) {
        handleSite(request, response);
    });
    // The body is read by the handler, not by httplib: httplib would take a body without a JSON
    // Content-Type (curl's -d sends a form's) as a form and refuse it above 8 KB.
    m_server->Post("/api/v1/requests", [this](const httplib::Request& request, httplib::Response& response,
                                              const httplib::ContentReader& content) {
        handleRequest(request, content, response);
    });
    for (const char* pattern : { R"(/api/v1/runs)", R"(/api/v1/runs/([^/]+))", R"(/api/v1/runs/([^/]+)/files/(.+))" })
        m_server->Get(pattern, [this](const httplib::Request& request, httplib::Response& response) {
            handleRuns(request, response);
        });
    m_server->Post(R"(/api/v1/runs/([^/]+)/resend)", [this](const httplib::Request& request, httplib::Response& response) {
        handleResend(request, response);
    });
    m_server->Get("/api/v1/subscriptions", [this](const httplib::Request& request, httplib::Response& response) {
        handleSubscriptions(request, response);
    });
    m_server->Post("/api/v1/export-folder-check", [this](const httplib::Request& request, httplib::Response& response) {
        handleExportFolderCheck(request, response);
    });
    m_server->Get(R"(/api/v1/subscriptions/([^/]+)/next-runs)",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      handleNextRuns(request, response);
                  });
    m_server->Post(R"(/api/v1/subscriptions/([^/]+)/runs)",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       handlePastWindow(request, response);
                   });
    m_server->Get("/api/v1/health", [this](const httplib::Request& request, httplib::Response& response) {
        handleHealth(request, response);
    });
    m_server->Get("/metrics", [this](const httplib::Request& request, httplib::Response& response) {
        handleMetrics(request, response);
    });
    // Last: the console's pages, every path that is not the API's.
    m_server->Get(R"((?!/api/).*)", [this](const httplib::Request& request, httplib::Response& response) {
        handlePage(request, response);
    });
}

// Binds the Listen address and port (0: any free one); false, with the reason, when it cannot.
bool ClientApiServer::listenOn(ApiHttpServer* apiServer, quint16 port, QString* error)
{
    const QString listenAddress = m_listen.address.isEmpty() ? QStringLiteral("127.0.0.1") : m_listen.address;
    errno = 0;
    const std::string host = listenAddress.toStdString();
    const int bound = port == 0 ? m_server->bind_to_any_port(host) : (m_server->bind_to_port(host, port) ? int(port) : -1);
    if (bound <= 0) {
        const int cause = errno;
        *error = QStringLiteral("the client API cannot listen on %1:%2: %3 (another pluginserver on this "
                                "port? choose another one with --port)")
                     .arg(listenAddress)
                     .arg(port)
                     .arg(cause != 0 ? QString::fromLocal8Bit(std::strerror(cause)) : QStringLiteral("in use"));
        HOST_LOG(LogError, "%s, %s", "ClientApiServer::start", error->toLocal8Bit().constData());
        return false;
    }
    if (!apiServer->widenBacklog())
        HOST_LOG(LogError, "%s, cannot widen the listen backlog to %d: %s; a burst of connections may wait",
                 "ClientApiServer::start", kListenBacklog, std::strerror(errno));
    m_port = quint16(bound);
    return true;
}

ApiAccess::Address ClientApiServer::address() const
{
    ApiAccess::Address address;
    address.scheme = m_tls ? QStringLiteral("https") : QStringLiteral("http");
    // A host listening on every address is reached on this machine through the loopback.
    const QHostAddress listening(m_listen.address.isEmpty() ? QStringLiteral("127.0.0.1") : m_listen.address);
    address.host = listening == QHostAddress::AnyIPv4 ? QStringLiteral("127.0.0.1")
        : listening == QHostAddress::AnyIPv6          ? QStringLiteral("::1")
                                                      : listening.toString();
    address.port = m_port;
    return address;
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
    // httplib's stop() does nothing before the server runs, and the thread would then accept for
    // ever: a stop right after the start waits for it to run.
    while (!m_listenEnded) {
        if (m_server->is_running()) {
            m_server->stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}
