/*
 * Sends a named request with optional JSON params to the local pluginserver's /api/v1/requests and
 * prints the host's JSON answer. readParams turns the command-line argument into one JSON value.
 * callHost reads the host's address, token and, for TLS, its certificate from the data folder,
 * then sends a GET or a POST. printRefusal reports a non-200 answer. runRequestCommand returns
 * CommandHostUnreachable when callHost fails, 1 on a refusal or when the last reply's code is not
 * "0", and 0 otherwise.
 */
#include "RequestCommand.h"

#include "ApiAccess.h"
#include "ApiTls.h"

#include <httplib.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The params argument as a JSON value: inline text, or @FILE for a file's content.
bool readParams(const QString& argument, QJsonValue* params, QString* error)
{
    // An empty argument leaves *params untouched, so the caller sees it as undefined and sends no
    // "params" key.
    if (argument.isEmpty())
        return true;
    QByteArray text = argument.toUtf8();
    if (argument.startsWith(QLatin1Char('@'))) {
        QFile file(argument.mid(1));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
        text = file.readAll();
    }
    // Wrapped in an array so that any JSON value, not only an object, is accepted.
    QJsonParseError parseError {};
    // Two values such as `1, 2` parse as a two-element array and fail the size check below, while
    // `{"a":1}` or `"x"` becomes the single element.
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "\n]", &parseError);
    if (parseError.error != QJsonParseError::NoError || document.array().size() != 1) {
        *error = QStringLiteral("the params are not one JSON value: %1").arg(parseError.errorString());
        return false;
    }
    *params = document.array().first();
    return true;
}

} // namespace

void printRefusal(const HostAnswer& answer, QTextStream& err)
{
    // The host's "error" text is shown when the body is a JSON object carrying one; otherwise the
    // raw body bytes are printed.
    err << "pluginserver: the host answered " << answer.status << ": "
        << answer.body.value(QStringLiteral("error")).toString(QString::fromUtf8(answer.raw)) << Qt::endl;
}

bool callHost(const QString& dataDir, const std::string& path, const QByteArray& body, HostAnswer* answer,
              QTextStream& err)
{
    const ApiAccess::Address address = ApiAccess::readAddress(dataDir);
    if (address.port == 0) {
        err << "pluginserver: no pluginserver is serving " << dataDir << " (start one with: pluginserver run --data "
            << dataDir << ")" << Qt::endl;
        return false;
    }
    // address.url() carries the scheme, host and port, so one client serves both plain HTTP and
    // TLS.
    httplib::Client client(address.url().toStdString());
    if (address.usesTls()) {
        // The host's own certificate, whatever name it was made for: the same folder gave the token.
        client.enable_server_certificate_verification(false);
        QString error;
        // Checking by name is off, so trust rests on pinning the certificate file from the data
        // folder; if that cannot be done, no request is sent.
        if (!ApiTls::pinCertificate(client.ssl_context(), ApiAccess::certificatePath(dataDir), &error)) {
            err << "pluginserver: cannot trust the pluginserver of " << dataDir << ": " << error << Qt::endl;
            return false;
        }
    }
    client.set_connection_timeout(5);
    // A report asked for by the command may take its time; the host's reply time limit ends it.
    client.set_read_timeout(24 * 3600);
    const httplib::Headers headers { { "Authorization", "Bearer " + ApiAccess::readToken(dataDir).toStdString() } };
    // An empty body selects a GET; anything else is sent as a POST with a JSON content type.
    const auto result = body.isEmpty() ? client.Get(path.c_str(), headers)
                                       : client.Post(path.c_str(), headers, body.toStdString(), "application/json");
    if (!result) {
        err << "pluginserver: cannot reach the pluginserver of " << dataDir << " at " << address.url() << ": "
            << QString::fromStdString(httplib::to_string(result.error())) << Qt::endl;
        return false;
    }
    answer->status = result->status;
    answer->raw = QByteArray::fromStdString(result->body);
    // A body that cannot be parsed, or is not an object, leaves body empty, while raw keeps the
    // bytes for printRefusal.
    answer->body = QJsonDocument::fromJson(answer->raw).object();
    return true;
}

int runRequestCommand(const QString& dataDir, const QString& name, const QString& paramsArgument, QTextStream& out,
                      QTextStream& err)
{
    QJsonValue params;
    QString error;
    if (!readParams(paramsArgument, &params, &error)) {
        err << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    QJsonObject body { { QStringLiteral("name"), name } };
    if (!params.isUndefined())
        body.insert(QStringLiteral("params"), params);
    HostAnswer answer;
    if (!callHost(dataDir, "/api/v1/requests", QJsonDocument(body).toJson(QJsonDocument::Compact), &answer, err))
        return CommandHostUnreachable;
    const QJsonObject& reply = answer.body;
    if (answer.status != 200) {
        printRefusal(answer, err);
        // A refusal that still carries the plug-in's replies also prints them to out, so they are
        // not lost.
        if (reply.contains(QStringLiteral("replies")))
            out << QJsonDocument(reply).toJson(QJsonDocument::Indented);
        return 1;
    }
    out << QJsonDocument(reply).toJson(QJsonDocument::Indented);
    const QJsonArray replies = reply.value(QStringLiteral("replies")).toArray();
    // Success needs a 200 and a last reply whose "code" is the string "0". For example,
    // {"replies":[{"code":"0"}]} gives 0, while {"replies":[]} gives 1.
    return !replies.isEmpty() && replies.last().toObject().value(QStringLiteral("code")).toString() == QLatin1String("0")
        ? 0
        : 1;
}
