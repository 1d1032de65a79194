// Who may use the API: the bearer token, and no requests made by pages of other sites.
#include "ClientApiServer.h"

#include "ApiAccess.h"
#include "ApiReplies.h"
#include "LimitedStream.h"

#include <httplib.h>

using ApiReplies::clientOf;
using ApiReplies::refuseWith;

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
