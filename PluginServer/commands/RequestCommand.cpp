/*
 * Sends one named request, with optional JSON params, to the host's requests endpoint and prints
 * the host's JSON reply. readParams turns the command-line argument into a JSON value,
 * runRequestCommand builds the body and judges the exit status from the last entry of the reply's
 * "replies" array.
 */
#include "RequestCommand.h"

#include "HostCall.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The params argument as a JSON value: inline text, or @FILE for a file's content.
bool readParams(const QString& argument, QJsonValue* params, QString* error)
{
    // An empty argument leaves params undefined, so the body carries no "params" key at all.
    if (argument.isEmpty())
        return true;
    QByteArray text = argument.toUtf8();
    // A leading '@' names a file whose whole content is the params; a bare "@" gives an empty name
    // and fails to open.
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
    // Requiring exactly one array element rejects both empty text ("[\n]" has none) and a list
    // such as "1, 2", which parses as two.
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
    QJsonObject body { { QStringLiteral("name"), name } };
    // Only a value actually given is sent; an explicit JSON null is a defined value and is sent.
    if (!params.isUndefined())
        body.insert(QStringLiteral("params"), params);
    HostAnswer answer;
    if (!callHost(dataDir, "/api/v1/requests", QJsonDocument(body).toJson(QJsonDocument::Compact), &answer, err))
        return CommandHostUnreachable;
    const QJsonObject& reply = answer.body;
    if (answer.status != 200) {
        printRefusal(answer, err);
        // A refusal that still carries replies prints them too, so the per-reply codes can be
        // seen.
        if (reply.contains(QStringLiteral("replies")))
            out << QJsonDocument(reply).toJson(QJsonDocument::Indented);
        return 1;
    }
    out << QJsonDocument(reply).toJson(QJsonDocument::Indented);
    const QJsonArray replies = reply.value(QStringLiteral("replies")).toArray();
    // The last reply's code must be the JSON string "0"; a numeric 0 converts to an empty string
    // and gives exit status 1, as does an empty or missing replies array.
    return !replies.isEmpty() && replies.last().toObject().value(QStringLiteral("code")).toString() == QLatin1String("0")
        ? 0
        : 1;
}
