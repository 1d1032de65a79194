/*
 * Serves each accepted API socket on a connection thread: an optional TLS handshake, a limit on
 * open connections per client IP, then a keep-alive loop that passes requests from a LimitedStream
 * to httplib's request processing. While the loop runs, t_connection points at the stream, so
 * explainError can see a fault the stream recorded and mark the connection to close after its
 * answer. A stream fault ends the connection after a raw answer and a drain. claim and release
 * count open connections per IP under m_connectionsMutex and must be paired.
 */
#include "ApiHttpServer.h"

#include "ApiReplies.h"
#include "ClientApiServer.h"
#include "ConnectionThreads.h"
#include "HostLog.h"
#include "LimitedStream.h"

#include <QString>

#include <sys/socket.h>
#include <unistd.h>

using ApiReplies::errorBody;

ApiHttpServer::ApiHttpServer()
{
    // httplib asks this factory for the pool that runs accepted sockets.
    new_task_queue = [] { return new ConnectionThreads; };
}

bool ApiHttpServer::process_and_close_socket(socket_t sock)
{
    static const char func[] = "ClientApiServer::serve";
    LimitedStream stream(sock, svr_sock_);
    bool served = false;
    QString tlsError;
    // A failed handshake is only logged; nothing is served and the socket is closed below.
    if (m_tls && !stream.acceptTls(m_tls, &tlsError)) {
        HOST_LOG(LogError, "%s, TLS handshake with %s failed: %s; connection closed", func,
                 stream.client().constData(), tlsError.toLocal8Bit().constData());
    } else if (!claim(stream.clientIp())) {
        const QString reason = QStringLiteral("too many connections from %1: at most %2 at a time; try again later")
                                   .arg(QString::fromStdString(stream.clientIp()))
                                   .arg(ClientApiServer::MaxConnectionsPerClient);
        HOST_LOG(LogError, "%s, 503 to %s: %s", func, stream.client().constData(), reason.toLocal8Bit().constData());
        // The rest of the input is drained after the raw 503, so the client can read the reason
        // before the socket closes.
        stream.answerRaw(503, reason);
        stream.drain();
    } else {
        t_connection = &stream;
        // At most keep_alive_max_count_ requests are served per connection, and the loop stops
        // once the listening socket is invalid; left == 1 tells process_request this is the last
        // one.
        for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            if (!stream.waitForRequest(keep_alive_timeout_sec_))
                break;
            stream.beginRequest();
            bool closed = false;
            served = process_request(stream, left == 1, closed, nullptr);
            // A fault recorded by the stream overrides the normal flow: it is logged, answered raw
            // if nothing was sent yet, drained, and the connection is closed.
            if (!stream.fault().isEmpty()) {
                HOST_LOG(LogError, "%s, %d to %s: %s; connection closed", func, stream.faultStatus(),
                         stream.client().constData(), stream.fault().toLocal8Bit().constData());
                if (!stream.answered())
                    stream.answerRaw(stream.faultStatus(), stream.fault());
                stream.drain();
                break;
            }
            // The loop also ends when processing failed, when the request asked to close, or when
            // an error answer set closeAfterAnswer.
            if (!served || closed || stream.closeAfterAnswer)
                break;
        }
        // Cleared before release, so nothing that runs later on this thread sees a stream that has
        // gone out of scope.
        t_connection = nullptr;
        release(stream.clientIp());
    }
    stream.endTls();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

bool ApiHttpServer::claim(const std::string& client)
{
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    // operator[] starts a new IP at zero, and the check comes before the increment, so exactly
    // MaxConnectionsPerClient connections fit.
    int& open = m_connections[client];
    if (open >= ClientApiServer::MaxConnectionsPerClient)
        return false;
    ++open;
    return true;
}

void ApiHttpServer::release(const std::string& client)
{
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    // The entry is erased at zero, so the map holds only IPs that still have open connections.
    if (--m_connections[client] <= 0)
        m_connections.erase(client);
}

httplib::Server::HandlerResponse explainError(const httplib::Request& request, httplib::Response& response)
{
    LimitedStream* connection = t_connection;
    // A fault the connection logs as it closes.
    if (connection && !connection->fault().isEmpty()) {
        response.status = connection->faultStatus();
        response.set_header("Connection", "close");
        response.set_content(errorBody(connection->fault()).toStdString(), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }
    // One of ours, explained and logged where it was given.
    if (!response.body.empty())
        return httplib::Server::HandlerResponse::Unhandled;
    QString message;
    switch (response.status) {
    case 404:
    case 405: message = QStringLiteral("no such endpoint: the API is POST /api/v1/requests, GET /api/v1/runs and "
                                        "GET /api/v1/subscriptions/ID/next-runs"); break;
    case 413: message = QStringLiteral("the body is larger than %1 bytes").arg(ClientApiServer::MaxBodyBytes); break;
    case 414: message = QStringLiteral("the request line is too long"); break;
    default:
        message = connection && connection->clientLeft()
            ? QStringLiteral("the client closed the connection before its request was complete")
            : QStringLiteral("not a valid HTTP request");
        break;
    }
    // Without a current connection, the request's remote address names the client in the log.
    const QByteArray client = connection ? connection->client() : QByteArray::fromStdString(request.remote_addr);
    HOST_LOG(LogError, "%s, %d to %s: %s", "ClientApiServer::serve", response.status, client.constData(),
             message.toLocal8Bit().constData());
    // What is left of such a request is unread and would be taken for the next one.
    if (connection)
        connection->closeAfterAnswer = true;
    response.set_header("Connection", "close");
    response.set_content(errorBody(message).toStdString(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
}
