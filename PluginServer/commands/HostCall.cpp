/*
 * Runs one call to the client API of the host serving a data folder and hands back its status and
 * body. The host's port and, for TLS, its pinned certificate come from files of that folder
 * through ApiAccess and ApiTls, as does the bearer token. callHost returns false only when no
 * request could be made or answered; any HTTP status, refusals included, is left to the caller,
 * which passes non-success answers to printRefusal.
 */
#include "HostCall.h"

#include "ApiAccess.h"
#include "ApiTls.h"

#include <httplib.h>

#include <QJsonDocument>

void printRefusal(const HostAnswer& answer, QTextStream& err)
{
    // The host's "error" string is shown when there is one; otherwise, as when the body is not
    // JSON, the raw reply text stands in.
    err << "pluginserver: the host answered " << answer.status << ": "
        << answer.body.value(QStringLiteral("error")).toString(QString::fromUtf8(answer.raw)) << Qt::endl;
}

bool callHost(const QString& dataDir, const std::string& path, const QByteArray& body, HostAnswer* answer,
              QTextStream& err)
{
    const ApiAccess::Address address = ApiAccess::readAddress(dataDir);
    // A port of 0 is how a missing or unreadable address comes back, so it is taken as no host
    // running on this folder.
    if (address.port == 0) {
        err << "pluginserver: no pluginserver is serving " << dataDir << " (start one with: pluginserver run --data "
            << dataDir << ")" << Qt::endl;
        return false;
    }
    httplib::Client client(address.url().toStdString());
    if (address.usesTls()) {
        // The host's own certificate, whatever name it was made for: the same folder gave the token.
        client.enable_server_certificate_verification(false);
        QString error;
        if (!ApiTls::pinCertificate(client.ssl_context(), ApiAccess::certificatePath(dataDir), &error)) {
            err << "pluginserver: cannot trust the pluginserver of " << dataDir << ": " << error << Qt::endl;
            return false;
        }
    }
    // Five seconds to connect, so a stale address fails fast, unlike the read limit below.
    client.set_connection_timeout(5);
    // A report asked for by the command may take its time; the host's reply time limit ends it.
    client.set_read_timeout(24 * 3600);
    const httplib::Headers headers { { "Authorization", "Bearer " + ApiAccess::readToken(dataDir).toStdString() } };
    // An empty body selects GET; any body, even "{}", makes a POST.
    const auto result = body.isEmpty() ? client.Get(path.c_str(), headers)
                                       : client.Post(path.c_str(), headers, body.toStdString(), "application/json");
    // Only a transport failure lands here; an HTTP error status still counts as an answer.
    if (!result) {
        err << "pluginserver: cannot reach the pluginserver of " << dataDir << " at " << address.url() << ": "
            << QString::fromStdString(httplib::to_string(result.error())) << Qt::endl;
        return false;
    }
    answer->status = result->status;
    answer->raw = QByteArray::fromStdString(result->body);
    // A reply that is not a JSON object leaves body empty, which is why raw is kept as well.
    answer->body = QJsonDocument::fromJson(answer->raw).object();
    return true;
}
