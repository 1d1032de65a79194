#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}
class IPluginObjectBase;
struct PendingCall;

// The host's client API: HTTP + JSON on 127.0.0.1 with a bearer token. A client request
// becomes a Request call of the report plug-in, made on the event-loop thread; the HTTP
// thread waits for the final reply and answers with every reply in arrival order.
class ClientApiServer : public QObject
{
    Q_OBJECT
public:
    // target gives the plug-in that serves the requests, or null when it is not loaded.
    using TargetPlugin = std::function<IPluginObjectBase*()>;

    ClientApiServer(TargetPlugin target, QByteArray token, int replyTimeoutSeconds);
    ~ClientApiServer() override;
    Q_DISABLE_COPY(ClientApiServer)

    // Listens on 127.0.0.1:port (0: any free port).
    bool start(quint16 port, QString* error);
    void stop();
    quint16 port() const { return m_port; }

private:
    void handleRequest(const httplib::Request& request, httplib::Response& response);
    void dispatch(const std::shared_ptr<PendingCall>& call, const QString& name, const QVariant& params,
                  const QString& clientAddress);

    TargetPlugin m_target;
    QByteArray m_token;
    int m_replyTimeoutSeconds;
    quint16 m_port = 0;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::mutex m_pendingMutex;
    std::set<std::shared_ptr<PendingCall>> m_pending;
    bool m_stopping = false;
};
