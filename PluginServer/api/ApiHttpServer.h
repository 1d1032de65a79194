#pragma once

#include <httplib.h>

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>

// httplib listens with a backlog of 5: in a burst of connections the kernel drops the rest, and
// their clients try again only a second or more later.
constexpr int kListenBacklog = 128;

// httplib's server with connections served by LimitedStream, on threads of their own, at most
// MaxConnectionsPerClient at a time from one address.
class ApiHttpServer : public httplib::Server
{
public:
    ApiHttpServer();

    // Once bound; listening again only changes the backlog.
    bool widenBacklog() { return ::listen(svr_sock_, kListenBacklog) == 0; }

    // Every connection speaks TLS with this context; null: plain HTTP. Set before listening.
    void setTls(SSL_CTX* context) { m_tls = context; }

private:
    // httplib calls it on a thread of the task queue for each accepted connection.
    bool process_and_close_socket(socket_t sock) override;
    bool claim(const std::string& client);
    void release(const std::string& client);

    std::mutex m_connectionsMutex;
    std::map<std::string, int> m_connections; // open connections by client address
    SSL_CTX* m_tls = nullptr;
};

// Gives httplib's own error answers, which have no body, a JSON one, and logs them.
httplib::Server::HandlerResponse explainError(const httplib::Request& request, httplib::Response& response);
