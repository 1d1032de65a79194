#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QString>

#include <openssl/ssl.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>

// The address of a socket's own end, or with peer its client's.
bool socketAddress(socket_t sock, bool peer, std::string* ip, int* port);

// One connection's socket as httplib reads and writes it. Its time limits hold for a whole request
// head and body, not for each read as httplib's do, so a client that trickles bytes cannot keep
// the connection; it counts the head's lines and bytes as httplib takes them.
class LimitedStream : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;

    LimitedStream(socket_t sock, const std::atomic<socket_t>& listener);

    ~LimitedStream() override { endTls(); }

    // Says goodbye to a TLS client; before the socket closes, whose number another connection may
    // get at once.
    void endTls();

    // The TLS handshake, within the time a request head has; from then on every byte goes through
    // TLS. The socket turns non-blocking, so no read or write of TLS waits past its time limit.
    bool acceptTls(SSL_CTX* context, QString* error);

    const std::string& clientIp() const { return m_clientIp; }
    QByteArray client() const { return QByteArray::fromStdString(m_clientIp) + ':' + QByteArray::number(m_clientPort); }

    // Waits up to idleSeconds for the first byte of the next request.
    bool waitForRequest(time_t idleSeconds);

    void beginRequest();

    // Why reading stopped short and the status that says so; empty when it did not.
    const QString& fault() const { return m_fault; }
    int faultStatus() const { return m_faultStatus; }
    bool answered() const { return m_written > 0; }
    // The client closed the connection in the middle of a request.
    bool clientLeft() const { return m_clientLeft; }
    // Set for an answer after which the connection cannot go on, e.g. with a body left unread.
    bool closeAfterAnswer = false;

    // An answer of our own, for when httplib gives none.
    void answerRaw(int status, const QString& message);

    // Ends our side and reads what the client still sends for a moment: closing with unread
    // bytes would reset the connection, and the client might lose its answer.
    void drain();

    bool is_readable() const override { return m_begin < m_end || tlsPending() || waitFor(POLLIN, m_deadline, true); }

    bool is_writable() const override;

    ssize_t read(char* ptr, size_t size) override;

    ssize_t write(const char* ptr, size_t size) override;

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = m_clientIp;
        port = m_clientPort;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddress(m_sock, false, &ip, &port); }

    socket_t socket() const override { return m_sock; }

private:
    enum class Phase { Head, Body };

    static const char* reasonPhrase(int status);

    static constexpr ssize_t kTryAgain = -2;

    // Decrypted bytes TLS holds that polling the socket would not show.
    bool tlsPending() const { return m_tls && SSL_pending(m_tls) > 0; }

    // Bytes of the request, kTryAgain when TLS has no whole record yet.
    ssize_t receive(char* buffer, size_t size);

    ssize_t writeTls(const char* ptr, size_t size);

    // Polls in short steps, so that a read notices a stopping server.
    bool waitFor(short events, Clock::time_point deadline, bool untilStop) const;

    // Takes head bytes up to the empty line that ends the head; from there the body's limit holds.
    size_t takeHead(const char* bytes, size_t size);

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
extern thread_local LimitedStream* t_connection;
