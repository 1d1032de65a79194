/*
 * Prints when each schedule of one subscription is next due, by a GET to the host's next-runs
 * endpoint through callHost. The answer's "Schedules" array is laid out as a fixed-width table:
 * one row per future run, or one "never due" row for a schedule with none.
 */
#include "NextRunsCommand.h"

#include "HostCall.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

int runNextRunsCommand(const QString& dataDir, const QString& subscriptionId, int count, QTextStream& out,
                       QTextStream& err)
{
    // Percent-encoding keeps an ID holding '/', '?' or spaces inside its one path segment.
    std::string path = "/api/v1/subscriptions/" + QUrl::toPercentEncoding(subscriptionId).toStdString() + "/next-runs";
    // Zero or a negative count sends no query, so the host picks how many runs to list.
    if (count > 0)
        path += "?count=" + std::to_string(count);
    HostAnswer answer;
    if (!callHost(dataDir, path, QByteArray(), &answer, err))
        return CommandHostUnreachable;
    const QJsonObject& reply = answer.body;
    if (answer.status != 200) {
        printRefusal(answer, err);
        return 1;
    }

    const QJsonArray schedules = reply.value(QStringLiteral("Schedules")).toArray();
    out << "next runs of subscription " << subscriptionId << Qt::endl;
    // A subscription without schedules is still a successful answer, exit status 0.
    if (schedules.isEmpty()) {
        out << "it has no schedule" << Qt::endl;
        return 0;
    }
    // leftJustified pads but never cuts, so a schedule name of 15 characters or more runs straight
    // into the due column; "daily" becomes "daily" plus 10 spaces.
    const int scheduleWidth = 15;
    const int timeWidth = 27;
    out << QStringLiteral("schedule").leftJustified(scheduleWidth) << QStringLiteral("due").leftJustified(timeWidth)
        << "data window" << Qt::endl;
    for (const QJsonValue& scheduleValue : schedules) {
        const QJsonObject schedule = scheduleValue.toObject();
        const QString name = schedule.value(QStringLiteral("Schedule")).toString();
        const QJsonArray runs = schedule.value(QStringLiteral("Runs")).toArray();
        // A schedule whose Runs array is empty gets a single line saying it will never be due, and
        // the loop below adds nothing for it.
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
