#pragma once

#include "ApiAccess.h"
#include "ApiTls.h"
#include "ConsolePages.h"
#include "HostStatus.h"
#include "RunRequestResult.h"
#include "SignInCodes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}
class ApiHttpServer;
class IPluginObjectBase;
class RunLedger;
struct PendingCall;

// The host's client API: HTTP + JSON on 127.0.0.1 with a bearer token. A client request
// becomes a Request call of the report plug-in, made on the event-loop thread; the thread of its
// connection waits for the final reply and answers with every reply in arrival order.
// Its HTTP layer is ApiHttpServer; access, the event-loop bridge and each family of endpoints
// have a file of their own (ClientApiAccess, ApiEventLoopBridge, *Endpoint(s).cpp).
class ClientApiServer : public QObject
{
    Q_OBJECT
public:
    // target gives the plug-in that serves the requests, or null when it is not loaded.
    using TargetPlugin = std::function<IPluginObjectBase*()>;

    ClientApiServer(TargetPlugin target, QByteArray token, int replyTimeoutSeconds);
    ~ClientApiServer() override;
    Q_DISABLE_COPY(ClientApiServer)

    // Limits that keep the API answering while some clients misbehave; each ends in a logged reason.
    // Our clients send a request at once: a head that trickles in (a slow-loris) is cut.
    static constexpr int HeadReadSeconds = 5; // for the request line and headers, from their first byte
    static constexpr int BodyReadSeconds = 10; // MaxBodyBytes take milliseconds on the loopback
    static constexpr int MaxHeaderLines = 64; // our clients send fewer than ten; more is a flood
    static constexpr int MaxHeadBytes = 16 * 1024; // a bearer token and a few headers need under 1 KiB
    static constexpr int MaxBodyBytes = 4 * 1024 * 1024; // a subscription takes a few kilobytes
    static constexpr int WriteSeconds = 5; // per write: a live client takes its answer at once
    // All clients share 127.0.0.1, so this caps all connections; it leaves room for
    // MaxWaitingRequests and as many quick requests besides.
    static constexpr int MaxConnectionsPerClient = 32;
    // More requests waiting for the plug-in's final reply are answered 503 at once, rather than
    // queueing behind ones that may wait their whole reply time.
    static constexpr int MaxWaitingRequests = 16;

    // The run ledger the runs endpoints read; without one they answer 503. Set before start().
    void setRunLedger(RunLedger* ledger) { m_runs = ledger; }

    // Sends a run's failed deliveries again; called on the event-loop thread, done called there
    // once with what became of it. Without one the endpoint answers 503.
    using ResendDone = std::function<void(const RunRequestResult& result)>;
    using Resender = std::function<void(const QString& runId, ResendDone done)>;
    void setResender(Resender resender) { m_resend = std::move(resender); }

    // Where the API and the console listen: 127.0.0.1 in the clear by default; with a certificate
    // and its key (PEM files) every connection speaks TLS. Set before start().
    struct Listen
    {
        QString address = QStringLiteral("127.0.0.1");
        QString certificateFile;
        QString keyFile;
    };
    void setListen(const Listen& listen) { m_listen = listen; }
    // The folder of the console's pages, served at /. Set before start().
    void setConsoleFolder(const QString& folder) { m_consoleFolder = folder; }
    // The site as the console shows it. Called on the event-loop thread; it calls done there once,
    // within the reply time (its own probes of other stations take a short while).
    using SiteSource = std::function<void(std::function<void(const QJsonObject&)> done)>;
    void setSiteSource(SiteSource source) { m_site = std::move(source); }
    // The services' state and gauges for the health and metrics endpoints. Set before start().
    void setStatusSource(HostStatusSource source) { m_status = std::move(source); }
    // /metrics answers without the token (a site whose monitor scrapes without one). Set before start().
    void setMetricsWithoutToken(bool without) { m_metricsWithoutToken = without; }
    // A one-time code a console page trades for the token (see SignInCodes).
    QByteArray issueSignInCode() { return m_signInCodes.issue(); }

    // Listens on the Listen address, port (0: any free port).
    bool start(quint16 port, QString* error);
    void stop();
    quint16 port() const { return m_port; }
    // Where a client on this machine reaches the API once it listens.
    ApiAccess::Address address() const;

private:
    // The steps of start().
    void setLimits();
    bool startTls(ApiHttpServer* apiServer, QString* error);
    void loadConsole();
    void addRoutes();
    bool listenOn(ApiHttpServer* apiServer, quint16 port, QString* error);

    void handleRequest(const httplib::Request& request, const httplib::ContentReader& content,
                       httplib::Response& response);
    // False, with the 401 answer given, when the request lacks the token.
    bool authorised(const httplib::Request& request, httplib::Response& response, const QByteArray& client);
    void handleRuns(const httplib::Request& request, httplib::Response& response);
    void handleNextRuns(const httplib::Request& request, httplib::Response& response);
    void handleSubscriptions(const httplib::Request& request, httplib::Response& response);
    void handleExportFolderCheck(const httplib::Request& request, httplib::Response& response);
    void handlePastWindow(const httplib::Request& request, httplib::Response& response);
    bool refuseForeignOrigin(const httplib::Request& request, httplib::Response& response);
    void handleSignInCodes(const httplib::Request& request, httplib::Response& response);
    void handleSignIn(const httplib::Request& request, httplib::Response& response);
    void handleSite(const httplib::Request& request, httplib::Response& response);
    void handlePage(const httplib::Request& request, httplib::Response& response);
    void handleResend(const httplib::Request& request, httplib::Response& response);
    void handleHealth(const httplib::Request& request, httplib::Response& response);
    void handleMetrics(const httplib::Request& request, httplib::Response& response);
    // The one place a run request's reason becomes an HTTP status.
    static int statusOf(RunRequestResult::Reason reason);
    // A request handed to the plug-in and its final reply waited for: status 200 with every reply,
    // else the status and reason of the failure (503 busy or stopping, 504 no final reply in time).
    struct PluginAnswer
    {
        int status = 200;
        QString failure;
        QJsonArray replies;
        bool retryLater = false;
        // The plug-in had the request: the replies it gave so far belong in the answer.
        bool reachedPlugin = false;
        QJsonObject body; // a host service's answer
    };
    // The one refusal of a call that did not end in success: its status and reason, Retry-After when
    // the host is busy, and with withReplies what the plug-in answered before the failure.
    static void refuseFailedCall(httplib::Response& response, const char* func, const QByteArray& client,
                                 const PluginAnswer& result, bool withReplies);
    PluginAnswer callPlugin(const QString& name, const QVariant& params, const QByteArray& client);
    // Runs work on the event-loop thread and waits, up to the reply time, for it to mark the call final.
    PluginAnswer waitOnEventLoop(std::function<void(const std::shared_ptr<PendingCall>&)> work,
                                 const QString& servedBy);
    void dispatch(const std::shared_ptr<PendingCall>& call, const QString& name, const QVariant& params,
                  const QString& clientAddress);

    TargetPlugin m_target;
    RunLedger* m_runs = nullptr;
    Listen m_listen;
    ApiTls::Context m_tls;
    QString m_consoleFolder;
    ConsolePages m_console;
    SiteSource m_site;
    SignInCodes m_signInCodes;
    Resender m_resend;
    HostStatusSource m_status;
    bool m_metricsWithoutToken = false;
    QByteArray m_token;
    int m_replyTimeoutSeconds;
    quint16 m_port = 0;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_listenEnded { false };
    std::mutex m_pendingMutex;
    std::set<std::shared_ptr<PendingCall>> m_pending;
    bool m_stopping = false;
};
