#pragma once

#include <QByteArray>
#include <QJsonArray>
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
class IPluginObjectBase;
class RunLedger;
struct PendingCall;

// The host's client API: HTTP + JSON on 127.0.0.1 with a bearer token. A client request
// becomes a Request call of the report plug-in, made on the event-loop thread; the thread of its
// connection waits for the final reply and answers with every reply in arrival order.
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

    // Listens on 127.0.0.1:port (0: any free port).
    bool start(quint16 port, QString* error);
    void stop();
    quint16 port() const { return m_port; }

private:
    void handleRequest(const httplib::Request& request, const httplib::ContentReader& content,
                       httplib::Response& response);
    // False, with the 401 answer given, when the request lacks the token.
    bool authorised(const httplib::Request& request, httplib::Response& response, const QByteArray& client);
    void handleRuns(const httplib::Request& request, httplib::Response& response);
    void handleNextRuns(const httplib::Request& request, httplib::Response& response);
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
    };
    PluginAnswer callPlugin(const QString& name, const QVariant& params, const QByteArray& client);
    void dispatch(const std::shared_ptr<PendingCall>& call, const QString& name, const QVariant& params,
                  const QString& clientAddress);

    TargetPlugin m_target;
    RunLedger* m_runs = nullptr;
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
