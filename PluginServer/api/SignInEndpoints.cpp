// The console's sign-in: a one-time code for a holder of the token, and the token for the code.
#include "ClientApiServer.h"

#include "ApiReplies.h"
#include "HostLog.h"

#include <httplib.h>

#include <QJsonDocument>

using ApiReplies::answer;
using ApiReplies::clientOf;
using ApiReplies::refuseWith;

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
