#include "RequestCommand.h"

#include "ApiAccess.h"

#include <httplib.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr int kUnreachable = 2;

// The params argument as a JSON value: inline text, or @FILE for a file's content.
bool readParams(const QString& argument, QJsonValue* params, QString* error)
{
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
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "\n]", &parseError);
    if (parseError.error != QJsonParseError::NoError || document.array().size() != 1) {
        *error = QStringLiteral("the params are not one JSON value: %1").arg(parseError.errorString());
        return false;
    }
    *params = document.array().first();
    return true;
}

} // namespace

int runRequestCommand(const QString& dataDir, const QString& name, const QString& paramsArgument, QTextStream& out,
                      QTextStream& err)
{
    QJsonValue params;
    QString error;
    if (!readParams(paramsArgument, &params, &error)) {
        err << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    const quint16 port = ApiAccess::readPort(dataDir);
    if (port == 0) {
        err << "pluginserver: no pluginserver is serving " << dataDir << " (start one with: pluginserver run --data "
            << dataDir << ")" << Qt::endl;
        return kUnreachable;
    }

    QJsonObject body { { QStringLiteral("name"), name } };
    if (!params.isUndefined())
        body.insert(QStringLiteral("params"), params);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(24 * 3600);
    const httplib::Headers headers { { "Authorization", "Bearer " + ApiAccess::readToken(dataDir).toStdString() } };
    const auto result = client.Post("/api/v1/requests", headers,
                                    QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    if (!result) {
        err << "pluginserver: cannot reach the pluginserver of " << dataDir << " at 127.0.0.1:" << port << ": "
            << QString::fromStdString(httplib::to_string(result.error())) << Qt::endl;
        return kUnreachable;
    }

    const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
    if (result->status != 200) {
        err << "pluginserver: the host answered " << result->status << ": "
            << reply.value(QStringLiteral("error")).toString(QString::fromStdString(result->body)) << Qt::endl;
        if (reply.contains(QStringLiteral("replies")))
            out << QJsonDocument(reply).toJson(QJsonDocument::Indented);
        return 1;
    }
    out << QJsonDocument(reply).toJson(QJsonDocument::Indented);
    const QJsonArray replies = reply.value(QStringLiteral("replies")).toArray();
    return !replies.isEmpty() && replies.last().toObject().value(QStringLiteral("code")).toString() == QLatin1String("0")
        ? 0
        : 1;
}
