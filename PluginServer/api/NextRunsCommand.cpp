/*
 * Asks the local pluginserver over HTTP for one subscription's upcoming runs and prints them as a
 * table, with one line per schedule and due time. The port and bearer token are read from the data
 * folder. It returns 2 when no host can be reached, 1 when the host refuses, and 0 once the table
 * is printed.
 */
#include "NextRunsCommand.h"

#include "ApiAccess.h"

#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

// Exit status for a data folder that names no port, or for a connection that fails; it stays
// distinct from 1, which means the host answered with a refusal.
constexpr int kUnreachable = 2;

} // namespace

int runNextRunsCommand(const QString& dataDir, const QString& subscriptionId, int count, QTextStream& out,
                       QTextStream& err)
{
    // A port of 0 means the data folder holds no port of a running host.
    const quint16 port = ApiAccess::readPort(dataDir);
    if (port == 0) {
        err << "pluginserver: no pluginserver is serving " << dataDir << " (start one with: pluginserver run --data "
            << dataDir << ")" << Qt::endl;
        return kUnreachable;
    }
    // The id is percent-encoded so that a slash or space in it stays inside one path segment. With
    // a count of 0 or less, no query is sent and the host uses its default.
    std::string path = "/api/v1/subscriptions/" + QUrl::toPercentEncoding(subscriptionId).toStdString() + "/next-runs";
    if (count > 0)
        path += "?count=" + std::to_string(count);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    // The read timeout is one day, so a slow host is waited for rather than cut off.
    client.set_read_timeout(24 * 3600);
    const httplib::Headers headers { { "Authorization", "Bearer " + ApiAccess::readToken(dataDir).toStdString() } };
    const auto result = client.Get(path.c_str(), headers);
    if (!result) {
        err << "pluginserver: cannot reach the pluginserver of " << dataDir << " at 127.0.0.1:" << port << ": "
            << QString::fromStdString(httplib::to_string(result.error())) << Qt::endl;
        return kUnreachable;
    }
    // A body that is not a JSON object gives an empty object, and the refusal below then prints
    // the raw body instead of an "error" text.
    const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
    if (result->status != 200) {
        err << "pluginserver: the host answered " << result->status << ": "
            << reply.value(QStringLiteral("error")).toString(QString::fromStdString(result->body)) << Qt::endl;
        return 1;
    }

    const QJsonArray schedules = reply.value(QStringLiteral("Schedules")).toArray();
    out << "next runs of subscription " << subscriptionId << Qt::endl;
    if (schedules.isEmpty()) {
        out << "it has no schedule" << Qt::endl;
        return 0;
    }
    // With these widths, "daily" is padded to 15 characters and a due time to 27, so the data
    // window always starts at column 42.
    const int scheduleWidth = 15;
    const int timeWidth = 27;
    out << QStringLiteral("schedule").leftJustified(scheduleWidth) << QStringLiteral("due").leftJustified(timeWidth)
        << "data window" << Qt::endl;
    for (const QJsonValue& scheduleValue : schedules) {
        const QJsonObject schedule = scheduleValue.toObject();
        const QString name = schedule.value(QStringLiteral("Schedule")).toString();
        const QJsonArray runs = schedule.value(QStringLiteral("Runs")).toArray();
        // A schedule with no runs still gets one line, so every schedule in the reply appears in
        // the table.
        if (runs.isEmpty())
            out << name.leftJustified(scheduleWidth) << "never due (see the log for the setting)" << Qt::endl;
        for (const QJsonValue& runValue : runs) {
            const QJsonObject run = runValue.toObject();
            out << name.leftJustified(scheduleWidth)
                << run.value(QStringLiteral("Due")).toString().leftJustified(timeWidth)
                << run.value(QStringLiteral("WindowStart")).toString() << " .. "
                << run.value(QStringLiteral("WindowEnd")).toString() << Qt::endl;
        }
    }
    return 0;
}
