/*
 * Wraps one accepted socket as the stream httplib reads requests from and writes answers to,
 * directly or through TLS, under its own limits. The order of calls is construction, optionally
 * acceptTls, then for each request waitForRequest and beginRequest before httplib reads. read
 * passes head bytes through takeHead and records a fault with a status instead of waiting past the
 * phase's deadline. Every wait goes through waitFor, which can also end once the shared listener
 * socket reads INVALID_SOCKET. answerRaw and drain let the caller answer a fault itself and close
 * without a reset.
 */
#include "LimitedStream.h"

#include "ApiReplies.h"
#include "ApiTls.h"
#include "ClientApiServer.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// How often a read looks whether the server is stopping, so a slow client does not delay a stop.
constexpr int kStopCheckMs = 100;
// A refused client may finish sending this long, so that it reads its answer rather than a reset.
constexpr int kDrainMs = 1000;

} // namespace

// Fills ip and port only on success; a failed lookup, or a family other than IPv4 or IPv6, returns
// false and leaves both untouched.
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

thread_local LimitedStream* t_connection = nullptr;

LimitedStream::LimitedStream(socket_t sock, const std::atomic<socket_t>& listener)
    : m_sock(sock)
    , m_listener(listener)
{
    // The result is not checked: when the peer's address cannot be read, clientIp stays empty and
    // the port stays 0.
    socketAddress(sock, true, &m_clientIp, &m_clientPort);
}

// A second call does nothing, since m_tls is null after the first; the destructor calls it as
// well.
void LimitedStream::endTls()
{
    if (!m_tls)
        return;
    SSL_shutdown(m_tls);
    SSL_free(m_tls);
    m_tls = nullptr;
}

bool LimitedStream::acceptTls(SSL_CTX* context, QString* error)
{
    // In non-blocking mode SSL_accept, SSL_read and SSL_write return WANT_READ or WANT_WRITE
    // instead of blocking, so every wait goes through waitFor and its deadline.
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
    // One deadline covers the whole handshake, so a client that sends its records slowly gets no
    // extra time for each one.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ClientApiServer::HeadReadSeconds);
    for (;;) {
        // Empties OpenSSL's per-thread error queue, so SSL_get_error and lastErrors report only
        // this call.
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

bool LimitedStream::waitForRequest(time_t idleSeconds)
{
    // Bytes left in the buffer from the last read, such as a pipelined next request, count as
    // arrived without polling; so do decrypted bytes held by TLS.
    return m_begin < m_end || tlsPending() || waitFor(POLLIN, Clock::now() + std::chrono::seconds(idleSeconds), true);
}

void LimitedStream::beginRequest()
{
    // This must run before each request, because it restarts the head deadline and counters that
    // read and takeHead depend on. m_begin and m_end are kept, so bytes already read stay for this
    // request.
    m_phase = Phase::Head;
    m_deadline = Clock::now() + std::chrono::seconds(ClientApiServer::HeadReadSeconds);
    m_headLines = 0;
    m_headBytes = 0;
    m_lineBytes = 0;
    m_written = 0;
    m_clientLeft = false;
}

void LimitedStream::answerRaw(int status, const QString& message)
{
    // The answer goes through write, so it is encrypted under TLS and counts toward answered();
    // status 408, for example, gives the line HTTP/1.1 408 Request Timeout.
    const QByteArray body = ApiReplies::errorBody(message);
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

void LimitedStream::drain()
{
    // Sends TLS close_notify and then a FIN, so the client sees the end of the answer while
    // reading goes on here.
    if (m_tls)
        SSL_shutdown(m_tls);
    ::shutdown(m_sock, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kDrainMs);
    char scratch[4096];
    // Discards input for up to kDrainMs, ending sooner when recv reports a close or an error.
    // untilStop is false, so this still runs while the server stops. Under TLS the raw encrypted
    // bytes are read and dropped.
    while (waitFor(POLLIN, until, false) && ::recv(m_sock, scratch, sizeof scratch, 0) > 0) {
    }
}

bool LimitedStream::is_writable() const
{
    // No look at a stopping server here: answers to waiting requests still go out then.
    return waitFor(POLLOUT, Clock::now() + std::chrono::seconds(ClientApiServer::WriteSeconds), false);
}

ssize_t LimitedStream::read(char* ptr, size_t size)
{
    // A fault is sticky: every later read fails at once until beginRequest, which does not clear
    // it.
    if (!m_fault.isEmpty())
        return -1;
    if (m_begin == m_end) {
        ssize_t n = 0;
        do {
            // Decrypted bytes held by TLS do not make the socket pollable, so they are checked
            // first. The deadline belongs to the phase, not to this read.
            if (!tlsPending() && !waitFor(POLLIN, m_deadline, true)) {
                // A cleared listener means stopping, which is reported as 503 rather than as a
                // timeout.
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
            // A close or error counts as leaving only once the request has begun: a keep-alive
            // client that closes before sending any head bytes is not flagged.
            m_clientLeft = m_phase == Phase::Body || m_headBytes > 0;
            return n;
        }
        m_begin = 0;
        m_end = size_t(n);
    }
    // In the head phase takeHead may cut n at the head's end, so the body's first bytes stay
    // buffered and are read under the body deadline.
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

ssize_t LimitedStream::write(const char* ptr, size_t size)
{
    if (m_tls)
        return writeTls(ptr, size);
    // A client that stops reading holds the thread for at most WriteSeconds on each write.
    if (!is_writable())
        return -1;
    ssize_t n;
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    do
        n = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n > 0)
        m_written += size_t(n);
    return n;
}

const char* LimitedStream::reasonPhrase(int status)
{
    // Covers the statuses that setFault uses; 503 and any other status get the 503 text.
    switch (status) {
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
    }
}

ssize_t LimitedStream::receive(char* buffer, size_t size)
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
    // WANT_READ means no whole record yet, so read polls again. WANT_WRITE means TLS must send
    // first, so this waits for room. ZERO_RETURN is the client's close_notify, reported as 0 like
    // a closed socket.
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

ssize_t LimitedStream::writeTls(const char* ptr, size_t size)
{
    // One deadline spans all retries of this call, and each retry passes the same pointer and size
    // again.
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

bool LimitedStream::waitFor(short events, Clock::time_point deadline, bool untilStop) const
{
    for (;;) {
        if (untilStop && m_listener == INVALID_SOCKET)
            return false;
        // Rounding up lets a remainder under 1 ms still poll once. For example, 250 ms left polls
        // for 100, 100 and then 50 ms, checking for a stop before each step.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fd { m_sock, events, 0 };
        const int ready = ::poll(&fd, 1, int(std::min<long long>(left, kStopCheckMs)));
        // Hang-ups and errors count as ready: the recv or send that follows reports them.
        if (ready > 0)
            return true;
        // EINTR restarts the step; any other poll error ends the wait as not ready.
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

size_t LimitedStream::takeHead(const char* bytes, size_t size)
{
    // The counts carry across calls, because a head can arrive over several reads; m_lineBytes
    // includes the line's newline.
    for (size_t i = 0; i < size; ++i) {
        if (m_lineBytes++ == 0)
            m_lineFirst = bytes[i];
        // The byte limit is checked on every byte, so one long line with no newline also faults.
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
        // A blank line before the request line does not end the head; it is counted as a line. For
        // example, GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY returns 27 with two lines counted, and
        // BODY waits for the next read.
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
    // The head has not ended yet, so read passes on every byte of this chunk.
    return size;
}
