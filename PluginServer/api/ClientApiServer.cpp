#include "ClientApiServer.h"

#include "ApiAccess.h"
#include "ApiTls.h"
#include "HostLog.h"
#include "IPluginObjectBase.h"
#include "PluginQuorvexCommon.h"
#include "RunLedger.h"
#include "VariantJson.h"

#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <vector>

// The replies of one client request, filled on the event-loop thread and read on the HTTP one.
struct PendingCall
{
    std::mutex mutex;
    std::condition_variable changed;
    QJsonArray replies;
    bool final = false;
    QString failure; // set when the call cannot be answered at all
    // A host service's answer (the plug-in's are its replies).
    int status = 200;
    QJsonObject body;
};

namespace {

using Clock = std::chrono::steady_clock;

// A thread per connection, so that requests waiting for the plug-in never keep new ones from being
// read; twice the connection cap leaves threads for answering those beyond it.
constexpr size_t kMaxConnectionThreads = 2 * ClientApiServer::MaxConnectionsPerClient;
// How often a read looks whether the server is stopping, so a slow client does not delay a stop.
constexpr int kStopCheckMs = 100;
// A refused client may finish sending this long, so that it reads its answer rather than a reset.
constexpr int kDrainMs = 1000;
// httplib listens with a backlog of 5: in a burst of connections the kernel drops the rest, and
// their clients try again only a second or more later.
constexpr int kListenBacklog = 128;

void answer(httplib::Response& response, int status, const QJsonObject& body)
{
    response.status = status;
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString() + "\n",
                         "application/json");
}

// Who sent a request, for the log.
QByteArray clientOf(const httplib::Request& request)
{
    return QByteArray::fromStdString(request.remote_addr) + ':' + QByteArray::number(request.remote_port);
}

// Every answer but a success says why, to the client and in the log; replies are what the
// plug-in answered before the failure.
void refuseWith(httplib::Response& response, const char* func, const QByteArray& client, int status,
                const QString& message, const QJsonArray* replies = nullptr)
{
    HOST_LOG(LogError, "%s, %d to %s: %s", func, status, client.constData(), message.toLocal8Bit().constData());
    QJsonObject body { { QStringLiteral("error"), message } };
    if (replies)
        body.insert(QStringLiteral("replies"), *replies);
    answer(response, status, body);
}

// A host service's answer ends its call.
void finishCall(PendingCall& call, int status, const QJsonObject& body)
{
    std::lock_guard<std::mutex> lock(call.mutex);
    call.status = status;
    call.body = body;
    call.final = true;
    call.changed.notify_all();
}

QByteArray errorBody(const QString& message)
{
    return QJsonDocument(QJsonObject { { QStringLiteral("error"), message } }).toJson(QJsonDocument::Compact) + '\n';
}

bool socketAddress(socket_t sock, bool peer, std::string* ip, int* port)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    *ip = text;
    return true;
}

// httplib's own pool is a fixed handful of threads, which requests waiting for the plug-in fill.
// Threads are made as connections need them and then kept for later ones; beyond the cap a
// connection waits for a free thread.
class ConnectionThreads : public httplib::TaskQueue
{
public:
    void enqueue(std::function<void()> job) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_jobs.size() > m_idle && m_threads.size() < kMaxConnectionThreads) {
            try {
                m_threads.emplace_back([this] { work(); });
                return;
            } catch (const std::system_error& failure) {
                HOST_LOG(LogError, "%s, cannot start a thread for a connection: %s; it waits for a busy one",
                         "ClientApiServer::serve", failure.what());
            }
        }
        m_changed.notify_one();
    }

    // Called by the accepting thread, the only one that enqueues, once it has stopped accepting.
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_shutdown = true;
        }
        m_changed.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }

private:
    void work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_changed.wait(lock, [this] { return !m_jobs.empty() || m_shutdown; });
            --m_idle;
            if (m_jobs.empty())
                return;
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    size_t m_idle = 0;
    bool m_shutdown = false;
};

// One connection's socket as httplib reads and writes it. Its time limits hold for a whole request
// head and body, not for each read as httplib's do, so a client that trickles bytes cannot keep
// the connection; it counts the head's lines and bytes as httplib takes them.
class LimitedStream : public httplib::Stream
{
public:
    LimitedStream(socket_t sock, const std::atomic<socket_t>& listener)
        : m_sock(sock)
        , m_listener(listener)
    {
        socketAddress(sock, true, &m_clientIp, &m_clientPort);
    }

    ~LimitedStream() override { endTls(); }

    // Says goodbye to a TLS client; before the socket closes, whose number another connection may
    // get at once.
    void endTls()
    {
        if (!m_tls)
            return;
        SSL_shutdown(m_tls);
        SSL_free(m_tls);
        m_tls = nullptr;
    }

    // The TLS handshake, within the time a request head has; from then on every byte goes through
    // TLS. The socket turns non-blocking, so no read or write of TLS waits past its time limit.
    bool acceptTls(SSL_CTX* context, QString* error)
    {
        const int flags = ::fcntl(m_sock, F_GETFL, 0);
        if (flags < 0 || ::fcntl(m_sock, F_SETFL, flags | O_NONBLOCK) < 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        m_tls = SSL_new(context);
        if (!m_tls || SSL_set_fd(m_tls, m_sock) != 1) {
            *error = ApiTls::lastErrors();
            return false;
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ClientApiServer::HeadReadSeconds);
        for (;;) {
            ERR_clear_error();
            const int result = SSL_accept(m_tls);
            if (result == 1)
                return true;
            const int reason = SSL_get_error(m_tls, result);
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
                if (waitFor(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, true))
                    continue;
                *error = QStringLiteral("no TLS handshake within %1 s").arg(ClientApiServer::HeadReadSeconds);
            } else {
                *error = ApiTls::lastErrors();
            }
            // Nothing more may be sent on a failed session, not even its close.
            SSL_free(m_tls);
            m_tls = nullptr;
            return false;
        }
    }

    const std::string& clientIp() const { return m_clientIp; }
    QByteArray client() const { return QByteArray::fromStdString(m_clientIp) + ':' + QByteArray::number(m_clientPort); }

    // Waits up to idleSeconds for the first byte of the next request.
    bool waitForRequest(time_t idleSeconds)
    {
        return m_begin < m_end || tlsPending() || waitFor(POLLIN, Clock::now() + std::chrono::seconds(idleSeconds), true);
    }

    void beginRequest()
    {
        m_phase = Phase::Head;
        m_deadline = Clock::now() + std::chrono::seconds(ClientApiServer::HeadReadSeconds);
        m_headLines = 0;
        m_headBytes = 0;
        m_lineBytes = 0;
        m_written = 0;
        m_clientLeft = false;
    }

    // Why reading stopped short and the status that says so; empty when it did not.
    const QString& fault() const { return m_fault; }
    int faultStatus() const { return m_faultStatus; }
    bool answered() const { return m_written > 0; }
    // The client closed the connection in the middle of a request.
    bool clientLeft() const { return m_clientLeft; }
    // Set for an answer after which the connection cannot go on, e.g. with a body left unread.
    bool closeAfterAnswer = false;

    // An answer of our own, for when httplib gives none.
    void answerRaw(int status, const QString& message)
    {
        const QByteArray body = errorBody(message);
        const QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\nConnection: close\r\n\r\n";
        const QByteArray text = head + body;
        for (qsizetype sent = 0; sent < text.size();) {
            const ssize_t n = write(text.constData() + sent, size_t(text.size() - sent));
            if (n <= 0)
                break;
            sent += n;
        }
    }

    // Ends our side and reads what the client still sends for a moment: closing with unread
    // bytes would reset the connection, and the client might lose its answer.
    void drain()
    {
        if (m_tls)
            SSL_shutdown(m_tls);
        ::shutdown(m_sock, SHUT_WR);
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kDrainMs);
        char scratch[4096];
        while (waitFor(POLLIN, until, false) && ::recv(m_sock, scratch, sizeof scratch, 0) > 0) {
        }
    }

    bool is_readable() const override { return m_begin < m_end || tlsPending() || waitFor(POLLIN, m_deadline, true); }

    bool is_writable() const override
    {
        // No look at a stopping server here: answers to waiting requests still go out then.
        return waitFor(POLLOUT, Clock::now() + std::chrono::seconds(ClientApiServer::WriteSeconds), false);
    }

    ssize_t read(char* ptr, size_t size) override
    {
        if (!m_fault.isEmpty())
            return -1;
        if (m_begin == m_end) {
            ssize_t n = 0;
            do {
                if (!tlsPending() && !waitFor(POLLIN, m_deadline, true)) {
                    if (m_listener == INVALID_SOCKET)
                        setFault(503, QStringLiteral("the host is stopping"));
                    else
                        setFault(408, m_phase == Phase::Head
                                     ? QStringLiteral("the request line and headers were not complete within %1 s")
                                           .arg(ClientApiServer::HeadReadSeconds)
                                     : QStringLiteral("the body was not complete within %1 s")
                                           .arg(ClientApiServer::BodyReadSeconds));
                    return -1;
                }
                n = receive(m_buffer, sizeof m_buffer);
            } while (n == kTryAgain);
            if (n <= 0) {
                m_clientLeft = m_phase == Phase::Body || m_headBytes > 0;
                return n;
            }
            m_begin = 0;
            m_end = size_t(n);
        }
        size_t n = std::min(size, m_end - m_begin);
        if (m_phase == Phase::Head) {
            n = takeHead(m_buffer + m_begin, n);
            if (!m_fault.isEmpty())
                return -1;
        }
        std::memcpy(ptr, m_buffer + m_begin, n);
        m_begin += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (m_tls)
            return writeTls(ptr, size);
        if (!is_writable())
            return -1;
        ssize_t n;
        do
            n = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n > 0)
            m_written += size_t(n);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = m_clientIp;
        port = m_clientPort;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddress(m_sock, false, &ip, &port); }

    socket_t socket() const override { return m_sock; }

private:
    enum class Phase { Head, Body };

    static const char* reasonPhrase(int status)
    {
        switch (status) {
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        default: return "Service Unavailable";
        }
    }

    static constexpr ssize_t kTryAgain = -2;

    // Decrypted bytes TLS holds that polling the socket would not show.
    bool tlsPending() const { return m_tls && SSL_pending(m_tls) > 0; }

    // Bytes of the request, kTryAgain when TLS has no whole record yet.
    ssize_t receive(char* buffer, size_t size)
    {
        if (!m_tls) {
            ssize_t n;
            do
                n = ::recv(m_sock, buffer, size, 0);
            while (n < 0 && errno == EINTR);
            return n;
        }
        ERR_clear_error();
        const int n = SSL_read(m_tls, buffer, int(size));
        if (n > 0)
            return n;
        switch (SSL_get_error(m_tls, n)) {
        case SSL_ERROR_WANT_READ: return kTryAgain;
        case SSL_ERROR_WANT_WRITE:
            return waitFor(POLLOUT, Clock::now() + std::chrono::seconds(ClientApiServer::WriteSeconds), false)
                ? kTryAgain
                : -1;
        case SSL_ERROR_ZERO_RETURN: return 0;
        default: return -1;
        }
    }

    ssize_t writeTls(const char* ptr, size_t size)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ClientApiServer::WriteSeconds);
        for (;;) {
            ERR_clear_error();
            const int n = SSL_write(m_tls, ptr, int(size));
            if (n > 0) {
                m_written += size_t(n);
                return n;
            }
            const int reason = SSL_get_error(m_tls, n);
            if ((reason == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, deadline, false))
                || (reason == SSL_ERROR_WANT_READ && waitFor(POLLIN, deadline, false)))
                continue;
            return -1;
        }
    }

    // Polls in short steps, so that a read notices a stopping server.
    bool waitFor(short events, Clock::time_point deadline, bool untilStop) const
    {
        for (;;) {
            if (untilStop && m_listener == INVALID_SOCKET)
                return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd fd { m_sock, events, 0 };
            const int ready = ::poll(&fd, 1, int(std::min<long long>(left, kStopCheckMs)));
            // Hang-ups and errors count as ready: the recv or send that follows reports them.
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    // Takes head bytes up to the empty line that ends the head; from there the body's limit holds.
    size_t takeHead(const char* bytes, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            if (m_lineBytes++ == 0)
                m_lineFirst = bytes[i];
            if (++m_headBytes > size_t(ClientApiServer::MaxHeadBytes)) {
                setFault(431, QStringLiteral("the request line and headers are longer than %1 bytes")
                                  .arg(ClientApiServer::MaxHeadBytes));
                return 0;
            }
            if (bytes[i] != '\n')
                continue;
            // httplib ends a head only at "\r\n"; a line of "\n" alone it skips.
            const bool emptyLine = m_lineBytes == 2 && m_lineFirst == '\r';
            m_lineBytes = 0;
            if (emptyLine && m_headLines > 0) {
                m_phase = Phase::Body;
                m_deadline = Clock::now() + std::chrono::seconds(ClientApiServer::BodyReadSeconds);
                return i + 1;
            }
            // The first line is the request line.
            if (++m_headLines > ClientApiServer::MaxHeaderLines + 1) {
                setFault(431, QStringLiteral("more than %1 header lines").arg(ClientApiServer::MaxHeaderLines));
                return 0;
            }
        }
        return size;
    }

    void setFault(int status, const QString& fault)
    {
        m_faultStatus = status;
        m_fault = fault;
    }

    const socket_t m_sock;
    const std::atomic<socket_t>& m_listener;
    SSL* m_tls = nullptr;
    std::string m_clientIp;
    int m_clientPort = 0;
    char m_buffer[4096];
    size_t m_begin = 0;
    size_t m_end = 0;
    Phase m_phase = Phase::Head;
    Clock::time_point m_deadline;
    int m_headLines = 0;
    size_t m_headBytes = 0;
    size_t m_lineBytes = 0;
    char m_lineFirst = 0;
    size_t m_written = 0;
    bool m_clientLeft = false;
    QString m_fault;
    int m_faultStatus = 0;
};

// The connection this thread serves, for the error handler, which httplib gives only the request.
thread_local LimitedStream* t_connection = nullptr;

// httplib's server with connections served by LimitedStream, on threads of their own, at most
// MaxConnectionsPerClient at a time from one address.
class ApiHttpServer : public httplib::Server
{
public:
    ApiHttpServer()
    {
        new_task_queue = [] { return new ConnectionThreads; };
    }

    // Once bound; listening again only changes the backlog.
    bool widenBacklog() { return ::listen(svr_sock_, kListenBacklog) == 0; }

    // Every connection speaks TLS with this context; null: plain HTTP. Set before listening.
    void setTls(SSL_CTX* context) { m_tls = context; }

private:
    // httplib calls it on a thread of the task queue for each accepted connection.
    bool process_and_close_socket(socket_t sock) override
    {
        static const char func[] = "ClientApiServer::serve";
        LimitedStream stream(sock, svr_sock_);
        bool served = false;
        QString tlsError;
        if (m_tls && !stream.acceptTls(m_tls, &tlsError)) {
            HOST_LOG(LogError, "%s, TLS handshake with %s failed: %s; connection closed", func,
                     stream.client().constData(), tlsError.toLocal8Bit().constData());
        } else if (!claim(stream.clientIp())) {
            const QString reason = QStringLiteral("too many connections from %1: at most %2 at a time; try again later")
                                       .arg(QString::fromStdString(stream.clientIp()))
                                       .arg(ClientApiServer::MaxConnectionsPerClient);
            HOST_LOG(LogError, "%s, 503 to %s: %s", func, stream.client().constData(), reason.toLocal8Bit().constData());
            stream.answerRaw(503, reason);
            stream.drain();
        } else {
            t_connection = &stream;
            for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
                if (!stream.waitForRequest(keep_alive_timeout_sec_))
                    break;
                stream.beginRequest();
                bool closed = false;
                served = process_request(stream, left == 1, closed, nullptr);
                if (!stream.fault().isEmpty()) {
                    HOST_LOG(LogError, "%s, %d to %s: %s; connection closed", func, stream.faultStatus(),
                             stream.client().constData(), stream.fault().toLocal8Bit().constData());
                    if (!stream.answered())
                        stream.answerRaw(stream.faultStatus(), stream.fault());
                    stream.drain();
                    break;
                }
                if (!served || closed || stream.closeAfterAnswer)
                    break;
            }
            t_connection = nullptr;
            release(stream.clientIp());
        }
        stream.endTls();
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return served;
    }

    bool claim(const std::string& client)
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        int& open = m_connections[client];
        if (open >= ClientApiServer::MaxConnectionsPerClient)
            return false;
        ++open;
        return true;
    }

    void release(const std::string& client)
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        if (--m_connections[client] <= 0)
            m_connections.erase(client);
    }

    std::mutex m_connectionsMutex;
    std::map<std::string, int> m_connections; // open connections by client address
    SSL_CTX* m_tls = nullptr;
};

// Gives httplib's own error answers, which have no body, a JSON one, and logs them.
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
    auto server = std::make_unique<ApiHttpServer>();
    ApiHttpServer* apiServer = server.get();
    m_server = std::move(server);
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
    const QString listenAddress = m_listen.address.isEmpty() ? QStringLiteral("127.0.0.1") : m_listen.address;
    if (!m_listen.certificateFile.isEmpty()) {
        m_tls = ApiTls::serverContext(m_listen.certificateFile, m_listen.keyFile, error);
        if (!m_tls) {
            *error = QStringLiteral("the client API cannot serve TLS: ") + *error;
            HOST_LOG(LogError, "%s, %s", "ClientApiServer::start", error->toLocal8Bit().constData());
            m_server.reset();
            return false;
        }
        apiServer->setTls(m_tls.get());
    }
    // The host still serves the API without its console.
    if (!m_consoleFolder.isEmpty()) {
        QString consoleError;
        if (m_console.load(m_consoleFolder, &consoleError))
            HOST_LOG(LogInfo, "%s, console of %d files from %s", "ClientApiServer::start", m_console.count(),
                     m_consoleFolder.toLocal8Bit().constData());
        else
            HOST_LOG(LogError, "%s, no console: %s", "ClientApiServer::start", consoleError.toLocal8Bit().constData());
    }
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
    m_server->Get(R"(/api/v1/subscriptions/([^/]+)/next-runs)",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      handleNextRuns(request, response);
                  });
    // Last: the console's pages, every path that is not the API's.
    m_server->Get(R"((?!/api/).*)", [this](const httplib::Request& request, httplib::Response& response) {
        handlePage(request, response);
    });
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
        m_server.reset();
        return false;
    }
    if (!apiServer->widenBacklog())
        HOST_LOG(LogError, "%s, cannot widen the listen backlog to %d: %s; a burst of connections may wait",
                 "ClientApiServer::start", kListenBacklog, std::strerror(errno));
    m_port = quint16(bound);
    m_listenEnded = false;
    m_thread = std::thread([this, server = m_server.get()] {
        server->listen_after_bind();
        m_listenEnded = true;
    });
    HOST_LOG(LogInfo, "%s, client API and console on %s", "ClientApiServer::start",
             address().url().toLocal8Bit().constData());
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

// A page of another site may make the browser send requests here (forms, fetch without CORS),
// and a browser names that site in Origin: such a request is refused before it does anything.
// Our own pages send their own origin; clients that are not browsers send none.
bool ClientApiServer::refuseForeignOrigin(const httplib::Request& request, httplib::Response& response)
{
    if (request.path.rfind("/api/", 0) != 0 || !request.has_header("Origin"))
        return false;
    const std::string origin = request.get_header_value("Origin");
    const std::string own = (m_tls ? "https://" : "http://") + request.get_header_value("Host");
    if (origin == own)
        return false;
    // Its body, if any, is left unread: the connection cannot carry another request.
    if (t_connection)
        t_connection->closeAfterAnswer = true;
    response.set_header("Connection", "close");
    refuseWith(response, "ClientApiServer::refuseForeignOrigin", clientOf(request), 403,
               QStringLiteral("requests from pages of other sites are refused (Origin %1)")
                   .arg(QString::fromStdString(origin).left(200)));
    return true;
}

// POST /api/v1/sign-in-codes: a one-time code for the console's sign-in address (`pluginserver console`).
void ClientApiServer::handleSignInCodes(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    if (!authorised(request, response, client))
        return;
    HOST_LOG(LogInfo, "%s, a console sign-in code for %s, good for %d s", "ClientApiServer::handleSignInCodes",
             client.constData(), SignInCodes::LifetimeSeconds);
    response.set_header("Cache-Control", "no-store");
    answer(response, 200,
           QJsonObject { { QStringLiteral("code"), QString::fromLatin1(m_signInCodes.issue()) },
                         { QStringLiteral("expiresInSeconds"), SignInCodes::LifetimeSeconds } });
}

// POST /api/v1/sign-in {"code": CODE}: the token, once, for a code that is still good. No token
// is needed: the code stands for it.
void ClientApiServer::handleSignIn(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    const QByteArray code = body.value(QStringLiteral("code")).toString().toLatin1();
    const SignInCodes::Outcome outcome = code.isEmpty() ? SignInCodes::Outcome::Unknown : m_signInCodes.redeem(code);
    response.set_header("Cache-Control", "no-store");
    if (outcome == SignInCodes::Outcome::Accepted) {
        HOST_LOG(LogInfo, "%s, %s signed in to the console with a one-time code", "ClientApiServer::handleSignIn",
                 client.constData());
        answer(response, 200, QJsonObject { { QStringLiteral("token"), QString::fromLatin1(m_token) } });
        return;
    }
    // The code itself is never written down: a log reader could use one still good.
    const QString message = outcome == SignInCodes::Outcome::Expired
        ? QStringLiteral("the sign-in code has expired (codes are good for %1 minutes); ask for a new one with "
                         "`pluginserver console`")
              .arg(SignInCodes::LifetimeSeconds / 60)
        : QStringLiteral("the sign-in code is not known: it was used already or is wrong; ask for a new one with "
                         "`pluginserver console`");
    refuseWith(response, "ClientApiServer::handleSignIn", client, 401, message);
}

// GET /api/v1/site: the areas with their cameras and owning station, the other stations and
// whether the relay reaches them now.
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
        if (result.retryLater)
            response.set_header("Retry-After", "1");
        refuseWith(response, "ClientApiServer::handleSite", client, result.status, result.failure);
        return;
    }
    answer(response, 200, result.body);
}

// The console's files; anything else is answered 404 without looking at the disk.
void ClientApiServer::handlePage(const httplib::Request& request, httplib::Response& response)
{
    const ConsolePages::Page* page = m_console.find(QString::fromStdString(request.path));
    if (!page) {
        response.status = 404;
        response.set_content(m_console.count() == 0 ? "the console is not installed with this host\n"
                                                    : "no such page of the console\n",
                             "text/plain; charset=utf-8");
        return;
    }
    response.headers.erase("Content-Security-Policy");
    response.set_header("Content-Security-Policy", ConsolePages::ContentSecurityPolicy);
    response.set_header("Cache-Control", "no-cache");
    response.set_content(page->content.constData(), size_t(page->content.size()), page->type.constData());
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

void ClientApiServer::handleRequest(const httplib::Request& request, const httplib::ContentReader& content,
                                    httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    // Every answer but a success says why, to the client and in the log.
    const auto refuse = [&client, &response](int status, const QString& message, const QJsonArray* replies = nullptr) {
        refuseWith(response, "ClientApiServer::handleRequest", client, status, message, replies);
    };

    // The body is read whole first, whatever the answer: what was left unread would be taken for
    // the next request on the connection. Whatever the Content-Type says, it is taken as JSON; a
    // multipart form cannot be.
    std::string bodyBytes;
    const auto keep = [&bodyBytes](const char* data, size_t length) {
        bodyBytes.append(data, length);
        return true;
    };
    const bool multipart = request.is_multipart_form_data();
    const bool read = multipart ? content([](const httplib::MultipartFormData&) { return true; }, keep) : content(keep);
    // A body over the limit or cut short: httplib has set the status, the error handler explains it.
    if (!read)
        return;

    if (!authorised(request, response, client))
        return;

    if (multipart) {
        refuse(415, QStringLiteral("the body must be JSON (Content-Type: application/json), not a multipart form"));
        return;
    }
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(bodyBytes), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        refuse(400, QStringLiteral("malformed JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString()));
        return;
    }
    if (!document.isObject()) {
        refuse(400, QStringLiteral("the body must be a JSON object {\"name\": ..., \"params\": ...}"));
        return;
    }
    const QJsonObject body = document.object();
    const QJsonValue name = body.value(QStringLiteral("name"));
    if (!name.isString() || name.toString().isEmpty()) {
        refuse(400, QStringLiteral("\"name\" must be a non-empty string"));
        return;
    }

    const PluginAnswer result = callPlugin(name.toString(), body.value(QStringLiteral("params")).toVariant(), client);
    if (result.status == 200) {
        answer(response, 200, QJsonObject { { QStringLiteral("replies"), result.replies } });
        return;
    }
    if (result.retryLater)
        response.set_header("Retry-After", "1");
    refuse(result.status, result.failure, result.reachedPlugin ? &result.replies : nullptr);
}

ClientApiServer::PluginAnswer ClientApiServer::callPlugin(const QString& name, const QVariant& params,
                                                          const QByteArray& client)
{
    return waitOnEventLoop(
        [this, name, params, clientAddress = QString::fromLatin1(client)](const std::shared_ptr<PendingCall>& call) {
            dispatch(call, name, params, clientAddress);
        },
        QStringLiteral("the report plug-in"));
}

ClientApiServer::PluginAnswer ClientApiServer::waitOnEventLoop(
    std::function<void(const std::shared_ptr<PendingCall>&)> work, const QString& servedBy)
{
    PluginAnswer result;
    auto call = std::make_shared<PendingCall>();
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        if (m_stopping) {
            result.status = 503;
            result.failure = QStringLiteral("the host is stopping");
            return result;
        }
        if (m_pending.size() >= size_t(MaxWaitingRequests)) {
            result.status = 503;
            result.retryLater = true;
            result.failure = QStringLiteral("%1 requests are waiting for %2, the most it takes at a time; try again "
                                            "later")
                                 .arg(MaxWaitingRequests)
                                 .arg(servedBy);
            return result;
        }
        m_pending.insert(call);
    }
    result.reachedPlugin = true;
    QMetaObject::invokeMethod(
        this, [call, work = std::move(work)] { work(call); }, Qt::QueuedConnection);

    std::unique_lock<std::mutex> lock(call->mutex);
    const bool answered = call->changed.wait_for(lock, std::chrono::seconds(m_replyTimeoutSeconds),
                                                 [&call] { return call->final || !call->failure.isEmpty(); });
    result.replies = call->replies;
    result.body = call->body;
    if (call->final)
        result.status = call->status;
    const QString failure = call->failure;
    const bool final = call->final;
    lock.unlock();
    {
        std::lock_guard<std::mutex> pendingLock(m_pendingMutex);
        m_pending.erase(call);
    }

    if (final)
        return result;
    result.status = !failure.isEmpty() || answered ? 503 : 504;
    result.failure = !failure.isEmpty() ? failure
        : answered ? QStringLiteral("%1 gave no final reply").arg(servedBy)
                   : QStringLiteral("no final reply within %1 s").arg(m_replyTimeoutSeconds);
    return result;
}

// GET /api/v1/subscriptions/ID/next-runs[?count=N]: the plug-in's "QueryNextRuns" answer, the next
// due times of each of the subscription's schedules with the data window each reports.
void ClientApiServer::handleNextRuns(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    const auto refuse = [&client, &response](int status, const QString& message, const QJsonArray* replies = nullptr) {
        refuseWith(response, "ClientApiServer::handleNextRuns", client, status, message, replies);
    };
    if (!authorised(request, response, client))
        return;
    const QString id = QString::fromStdString(request.matches[1]);
    int count = PluginQuorvexCommon::Request::DefaultNextRunsCount;
    if (request.has_param("count")) {
        bool ok = false;
        count = QString::fromStdString(request.get_param_value("count")).toInt(&ok);
        if (!ok || count < 1 || count > PluginQuorvexCommon::Request::MaxNextRunsCount) {
            refuse(400, QStringLiteral("\"count\" must be a whole number from 1 to %1")
                            .arg(PluginQuorvexCommon::Request::MaxNextRunsCount));
            return;
        }
    }
    const QVariantMap params { { QLatin1String(PluginQuorvexCommon::Key::ExportConfigId), id },
                               { QLatin1String(PluginQuorvexCommon::Key::Count), count } };
    const PluginAnswer result = callPlugin(QLatin1String(PluginQuorvexCommon::Request::QueryNextRuns), params, client);
    if (result.status != 200) {
        if (result.retryLater)
            response.set_header("Retry-After", "1");
        refuse(result.status, result.failure, result.reachedPlugin ? &result.replies : nullptr);
        return;
    }
    const QJsonObject reply = result.replies.last().toObject();
    const QString code = reply.value(QStringLiteral("code")).toString();
    if (code == QLatin1String(PluginQuorvexCommon::Code::Success) && reply.value(QStringLiteral("payload")).isObject())
        answer(response, 200, reply.value(QStringLiteral("payload")).toObject());
    else if (code == QLatin1String(PluginQuorvexCommon::Code::ConfigNotFound))
        refuse(404, QStringLiteral("no subscription %1").arg(id), &result.replies);
    else if (code == QLatin1String(PluginQuorvexCommon::Code::InvalidData))
        refuse(400, QStringLiteral("the report plug-in refused the request as invalid"), &result.replies);
    else
        refuse(502, QStringLiteral("the report plug-in answered code %1").arg(code), &result.replies);
}

bool ClientApiServer::authorised(const httplib::Request& request, httplib::Response& response, const QByteArray& client)
{
    const std::string authorization = request.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    if (authorization.compare(0, bearer.size(), bearer) == 0
        && ApiAccess::sameToken(QByteArray::fromStdString(authorization.substr(bearer.size())), m_token))
        return true;
    response.set_header("WWW-Authenticate", "Bearer");
    refuseWith(response, "ClientApiServer::handleRequest", client, 401,
               QStringLiteral("missing or wrong bearer token"));
    return false;
}

// The run ledger, read on the connection's own thread: GET /api/v1/runs[?subscription=&outcome=&since=&limit=],
// /api/v1/runs/ID and /api/v1/runs/ID/files/NAME.
void ClientApiServer::handleRuns(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    const auto refuse = [&client, &response](int status, const QString& message) {
        refuseWith(response, "ClientApiServer::handleRuns", client, status, message);
    };
    if (!authorised(request, response, client))
        return;
    if (!m_runs || !m_runs->isOpen()) {
        refuse(503, QStringLiteral("this host keeps no record of report runs"));
        return;
    }
    QString error;
    if (request.matches.size() <= 1) {
        RunFilter filter;
        filter.subscriptionId = QString::fromStdString(request.get_param_value("subscription"));
        filter.outcome = QString::fromStdString(request.get_param_value("outcome"));
        const QStringList outcomes { QLatin1String(RunRecord::Running), QLatin1String(RunRecord::Delivered),
                                     QLatin1String(RunRecord::Partial), QLatin1String(RunRecord::Failed),
                                     QLatin1String(RunRecord::Interrupted) };
        if (!filter.outcome.isEmpty() && !outcomes.contains(filter.outcome)) {
            refuse(400, QStringLiteral("\"outcome\" must be one of %1").arg(outcomes.join(QStringLiteral(", "))));
            return;
        }
        if (request.has_param("since")) {
            filter.since = QDateTime::fromString(QString::fromStdString(request.get_param_value("since")), Qt::ISODate);
            if (!filter.since.isValid()) {
                refuse(400, QStringLiteral("\"since\" must be an ISO 8601 time, e.g. 2024-05-01T00:00:00+02:00"));
                return;
            }
        }
        if (request.has_param("limit")) {
            bool ok = false;
            filter.limit = QString::fromStdString(request.get_param_value("limit")).toInt(&ok);
            if (!ok || filter.limit < 1 || filter.limit > RunFilter::MaxLimit) {
                refuse(400, QStringLiteral("\"limit\" must be a whole number from 1 to %1").arg(RunFilter::MaxLimit));
                return;
            }
        }
        QList<RunRecord> runs;
        if (!m_runs->list(filter, &runs, &error)) {
            refuse(500, QStringLiteral("cannot read the run ledger: %1").arg(error));
            return;
        }
        QJsonArray list;
        for (const RunRecord& run : qAsConst(runs))
            list.append(run.toJson());
        answer(response, 200, QJsonObject { { QStringLiteral("runs"), list } });
        return;
    }
    const QString runId = QString::fromStdString(request.matches[1]);
    RunRecord run;
    if (!RunLedger::isRunId(runId) || !m_runs->find(runId, &run, &error)) {
        if (error.isEmpty())
            refuse(404, QStringLiteral("no run %1").arg(runId));
        else
            refuse(500, QStringLiteral("cannot read the run ledger: %1").arg(error));
        return;
    }
    if (request.matches.size() == 2) {
        answer(response, 200, run.toJson());
        return;
    }
    const QString name = QString::fromStdString(request.matches[2]);
    const QString path = m_runs->keptFile(run, name);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        refuse(404, QStringLiteral("run %1 has no kept file \"%2\"").arg(runId, name));
        return;
    }
    const QByteArray bytes = file.readAll();
    response.status = 200;
    response.set_header("Content-Disposition",
                        "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(name).toStdString());
    response.set_content(bytes.toStdString(), "application/octet-stream");
}

// POST /api/v1/runs/ID/resend: the run's failed deliveries sent again from its kept files; the
// answer is the run after the attempt. The attempt goes on when the answer is not waited for.
void ClientApiServer::handleResend(const httplib::Request& request, httplib::Response& response)
{
    const QByteArray client = clientOf(request);
    const auto refuse = [&client, &response](int status, const QString& message) {
        refuseWith(response, "ClientApiServer::handleResend", client, status, message);
    };
    if (!authorised(request, response, client))
        return;
    if (!m_resend) {
        refuse(503, QStringLiteral("this host keeps no record of report runs"));
        return;
    }
    const QString runId = QString::fromStdString(request.matches[1]);
    if (!RunLedger::isRunId(runId)) {
        refuse(404, QStringLiteral("no run %1").arg(runId));
        return;
    }
    const PluginAnswer result = waitOnEventLoop(
        [this, runId](const std::shared_ptr<PendingCall>& call) {
            m_resend(runId, [call](int status, const QJsonObject& body) { finishCall(*call, status, body); });
        },
        QStringLiteral("the re-send"));
    if (result.status == 200) {
        answer(response, 200, result.body);
        return;
    }
    if (result.retryLater)
        response.set_header("Retry-After", "1");
    refuse(result.status, result.failure.isEmpty() ? result.body.value(QStringLiteral("error")).toString() : result.failure);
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
