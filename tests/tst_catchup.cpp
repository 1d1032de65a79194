// Scheduled reports across stops of the host: the due times a stopped host missed are delivered
// once each at the next start, a run cut short by a killed host is delivered once after the
// restart, and no later restart delivers anything again. The hosts' schedule clock is set
// through the environment, so days pass between two starts of the test.

#include "fixtures/RunningHost.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestHosts;

namespace {

// The first day of the test, far enough back that nothing of today's clock falls into it.
const QDate FirstDay(2026, 3, 2);

QByteArray siteFile(int catchUpDays = 7, int concurrentRuns = 2)
{
    return QByteArray(R"({
  "station": "catchup",
  "areas": [{"id": "l1", "name": "Lobby", "cameras": [{"id": "c1", "name": "Door", "rules": ["Door"]}]}],
  "reports": {"catchUpDays": )") + QByteArray::number(catchUpDays) + R"(, "chartTimeoutSeconds": 30, "concurrentRuns": )"
        + QByteArray::number(concurrentRuns) + R"(}
}
)";
}

// Daily at 07:00, mailed to one receiver (the outbox).
QJsonObject dailySubscription(bool charts)
{
    return QJsonObject { { "ExportConfigId", "lobby" },
                         { "ReportType", 0 },
                         { "ReportName", "Lobby" },
                         { "ExportAreaIds", QJsonArray { "l1" } },
                         { "SendMail", true },
                         { "SenderMailAddr", "desk@example.com" },
                         { "ReceiverMailAddrs", QJsonArray { "owner@example.com" } },
                         { "ExportFiles", false },
                         { "ExportChart", charts },
                         { "ChartFormat", 1 },
                         { "ExportCSV", true },
                         { "ReportInterval", 60 },
                         { "DailyReport", true },
                         { "DailyReportTime", "07:00:00" } };
}

QString clockAt(const QDate& day, const char* time)
{
    return day.toString(Qt::ISODate) + QLatin1Char('T') + QLatin1String(time);
}

} // namespace

class tst_CatchUp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void stoppedHostDeliversEachMissedWindowOnce();
    void runOfAKilledHostIsDeliveredOnceAfterTheRestart();
    void windowsBeyondTheHorizonAreNamedInOneNotice();
    void pastDayRunByHand();
    void burstWaitsItsTurnInTheQueue();

private:
    bool startHost(RunningHost& host, const QString& clock);
    // A host on the first day at 06:50 takes the subscriptions and stops.
    bool subscribeAndStop(const QJsonObject& subscription);
    bool subscribeAndStop(const QList<QJsonObject>& subscriptions);
    // The runs of one subscription, or of all, newest first.
    QJsonArray runs(const QString& subscription = QStringLiteral("lobby"));
    // The runs that ended (neither waiting nor running), each as "trigger windowStart outcome", oldest first.
    QStringList endedRuns();
    // Report mails in the outbox; a run that delivers only part also mails a notice to the sender.
    int mailsSent() const;
    // pluginserver report ID --day|--week|--month DATE: its exit status, what it printed and said.
    int reportCommand(const QStringList& arguments, QByteArray* printed, QByteArray* said);
    // POST /api/v1/subscriptions/ID/runs: the status and the body.
    int askForWindow(const QString& id, const QJsonObject& body, QJsonObject* answer);

    QScopedPointer<QTemporaryDir> m_dir;
    QString m_dataDir;
    QString m_program;
};

void tst_CatchUp::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_dataDir = m_dir->filePath("data");
    QVERIFY(writeFile(m_dir->filePath("site.json"), siteFile()));
    QByteArray counts;
    for (int day = -1; day <= 3; ++day) {
        const QByteArray rows = doorCounts("c1", FirstDay.addDays(day));
        counts += day == -1 ? rows : rows.mid(rows.indexOf('\n') + 1);
    }
    QVERIFY(writeFile(m_dir->filePath("counts.csv"), counts));
    QString error;
    QVERIFY2(importCounts(m_dataDir, m_dir->filePath("site.json"), m_dir->filePath("counts.csv"), &error),
             qPrintable(error));
    m_program = QStringLiteral(PLUGINSERVER_PATH);
}

int tst_CatchUp::mailsSent() const
{
    int reports = 0;
    for (const QString& path : filesUnder(m_dataDir + "/outbox")) {
        QFile mail(path);
        if (mail.open(QIODevice::ReadOnly) && mail.readAll().contains("owner@example.com"))
            ++reports;
    }
    return reports;
}

bool tst_CatchUp::startHost(RunningHost& host, const QString& clock)
{
    QProcessEnvironment environment = hostEnvironment();
    environment.insert("PLUGINSERVER_SCHEDULE_CLOCK_START", clock);
    QString error;
    if (!host.start(m_dataDir, m_dir->filePath("site.json"), environment, &error, m_program)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

bool tst_CatchUp::subscribeAndStop(const QJsonObject& subscription)
{
    return subscribeAndStop(QList<QJsonObject> { subscription });
}

bool tst_CatchUp::subscribeAndStop(const QList<QJsonObject>& subscriptions)
{
    RunningHost host;
    if (!startHost(host, clockAt(FirstDay, "06:50:00")))
        return false;
    for (const QJsonObject& subscription : subscriptions) {
        QString error;
        const QString code = host.request("AddReportConfig", subscription, &error).value("code").toString();
        if (code != "0") {
            qWarning("the subscription was refused: %s %s", qPrintable(code), qPrintable(error));
            return false;
        }
    }
    return host.stop();
}

QJsonArray tst_CatchUp::runs(const QString& subscription)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/runs%2")
                                     .arg(ApiAccess::readPort(m_dataDir))
                                     .arg(subscription.isEmpty() ? QString() : "?subscription=" + subscription)));
    request.setRawHeader("Authorization", "Bearer " + ApiAccess::readToken(m_dataDir));
    request.setTransferTimeout(30000);
    QNetworkReply* answer = network.get(request);
    QSignalSpy finished(answer, &QNetworkReply::finished);
    if (!answer->isFinished())
        finished.wait(40000);
    const QJsonArray list = QJsonDocument::fromJson(answer->readAll()).object().value("runs").toArray();
    answer->deleteLater();
    return list;
}

QStringList tst_CatchUp::endedRuns()
{
    QStringList ended;
    for (const QJsonValue& value : runs()) {
        const QJsonObject run = value.toObject();
        const QString outcome = run["outcome"].toString();
        if (outcome != "running" && outcome != "queued")
            ended.prepend(QStringLiteral("%1 %2 %3").arg(run["trigger"].toString(),
                                                         run["windowStart"].toString().left(10),
                                                         run["outcome"].toString()));
    }
    return ended;
}

// Stopped at 06:50 on the first day and started at 07:30 two days later: the three daily windows
// that fell due meanwhile (each the day before its due time) are delivered once each, oldest
// first; a further restart delivers nothing more.
void tst_CatchUp::stoppedHostDeliversEachMissedWindowOnce()
{
    QVERIFY(subscribeAndStop(dailySubscription(false)));
    QCOMPARE(mailsSent(), 0);
    const QStringList delivered {
        "catch-up " + FirstDay.addDays(-1).toString(Qt::ISODate) + " delivered",
        "catch-up " + FirstDay.toString(Qt::ISODate) + " delivered",
        "catch-up " + FirstDay.addDays(1).toString(Qt::ISODate) + " delivered",
    };
    {
        RunningHost host;
        QVERIFY(startHost(host, clockAt(FirstDay.addDays(2), "07:30:00")));
        QVERIFY(QTest::qWaitFor([this] { return endedRuns().size() >= 3; }, 90000));
        QCOMPARE(endedRuns(), delivered);
        QCOMPARE(mailsSent(), 3);
        QVERIFY2(host.log().contains("3 report windows missed"), host.log());
        QVERIFY(host.stop());
    }
    RunningHost host;
    QVERIFY(startHost(host, clockAt(FirstDay.addDays(2), "07:40:00")));
    // Long enough for a catch-up run to have started and ended.
    QTest::qWait(5000);
    QCOMPARE(endedRuns(), delivered);
    QCOMPARE(runs().size(), 3);
    QCOMPARE(mailsSent(), 3);
    QVERIFY(host.stop());
}

// A host started at 07:01:55 runs the 07:02 report and is killed while that run waits for the chart
// program: after the restart the window runs again once, recorded beside the interrupted run, and
// is mailed once; the next restart leaves it.
void tst_CatchUp::runOfAKilledHostIsDeliveredOnceAfterTheRestart()
{
    QString error;
    const QString root = m_dir->filePath("root");
    m_program = makeInstallRoot(root, { "PluginServer" }, &error);
    QVERIFY2(!m_program.isEmpty(), qPrintable(error));
    const QString chartProgram = root + "/PluginServer/ChartSnapshotRenderer";
    QVERIFY(writeFile(chartProgram, "#!/bin/sh\nexec sleep 60\n"));
    QVERIFY(QFile::setPermissions(chartProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(subscribeAndStop(dailySubscription(true)));
    {
        // Started between the report time and its due time: today's run is still ahead.
        RunningHost host;
        QVERIFY(startHost(host, clockAt(FirstDay, "07:01:55")));
        QVERIFY(QTest::qWaitFor([this] { return !runs().isEmpty(); }, 30000));
        QCOMPARE(runs()[0].toObject()["outcome"].toString(), QString("running"));
        host.kill();
    }
    QCOMPARE(mailsSent(), 0);
    // The chart program fails at once now: the run goes on without charts.
    QVERIFY(writeFile(chartProgram, "#!/bin/sh\nexit 3\n"));
    const QString day = FirstDay.addDays(-1).toString(Qt::ISODate);
    const QStringList ended { "daily " + day + " interrupted", "catch-up " + day + " partial" };
    {
        RunningHost host;
        QVERIFY(startHost(host, clockAt(FirstDay, "07:10:00")));
        QVERIFY(QTest::qWaitFor([this] { return endedRuns().size() >= 2; }, 90000));
        QCOMPARE(endedRuns(), ended);
        QCOMPARE(mailsSent(), 1);
        QVERIFY(host.stop());
    }
    RunningHost host;
    QVERIFY(startHost(host, clockAt(FirstDay, "07:20:00")));
    QTest::qWait(5000);
    QCOMPARE(endedRuns(), ended);
    QCOMPARE(mailsSent(), 1);
    QVERIFY(host.stop());
}

// Started four days after its stop with a horizon of one day: the windows older than a day are
// recorded "missed", not run, and the sender gets one notice naming each of them.
void tst_CatchUp::windowsBeyondTheHorizonAreNamedInOneNotice()
{
    QVERIFY(writeFile(m_dir->filePath("site.json"), siteFile(1)));
    QVERIFY(subscribeAndStop(dailySubscription(false)));
    RunningHost host;
    QVERIFY(startHost(host, clockAt(FirstDay.addDays(4), "07:30:00")));
    QStringList missed;
    const auto missedRuns = [this, &missed] {
        missed = endedRuns().filter(" missed");
        return missed.size();
    };
    QVERIFY(QTest::qWaitFor([&] { return missedRuns() >= 2 && !endedRuns().filter("catch-up").isEmpty(); }, 90000));
    QStringList notices;
    QTRY_VERIFY_WITH_TIMEOUT((notices = [this] {
                                 QStringList found;
                                 for (const QString& path : filesUnder(m_dataDir + "/outbox")) {
                                     const QByteArray mail = readFile(path);
                                     if (mail.contains("To: desk@example.com") || mail.contains("To: <desk@example.com>"))
                                         found << QString::fromUtf8(mail);
                                 }
                                 return found;
                             }()).size() == 1,
                             30000);
    // The notice is one HTML part in Base64.
    const QString mail = notices.first();
    const QString notice = QString::fromUtf8(QByteArray::fromBase64(mail.mid(mail.indexOf("\r\n\r\n")).toLatin1()));
    QVERIFY2(mail.contains(QStringLiteral("Subject: Report Lobby missed: %1 windows").arg(missed.size())),
             qPrintable(mail));
    // Each missed window is named by the day it reports, whole.
    for (const QJsonValue& value : runs()) {
        const QJsonObject run = value.toObject();
        if (run["outcome"].toString() != "missed")
            continue;
        const QDateTime start = QDateTime::fromString(run["windowStart"].toString(), Qt::ISODate).toLocalTime();
        QCOMPARE(start.time(), QTime(0, 0));
        QCOMPARE(QDateTime::fromString(run["windowEnd"].toString(), Qt::ISODate).toLocalTime(),
                 QDateTime(start.date().addDays(1), QTime(0, 0)));
    }
    for (const QString& run : missed) {
        const QString windowStart = run.section(' ', 1, 1);
        QVERIFY2(notice.contains(windowStart), qPrintable(windowStart + " not in\n" + notice));
    }
    QVERIFY(host.stop());
}

int tst_CatchUp::reportCommand(const QStringList& arguments, QByteArray* printed, QByteArray* said)
{
    QProcess command;
    command.setProcessEnvironment(hostEnvironment());
    command.start(m_program, QStringList { "report" } + arguments + QStringList { "--data", m_dataDir });
    if (!command.waitForFinished(150000)) {
        command.kill();
        command.waitForFinished(10000);
        return -1;
    }
    *printed = command.readAllStandardOutput();
    *said = command.readAllStandardError();
    return command.exitCode();
}

int tst_CatchUp::askForWindow(const QString& id, const QJsonObject& body, QJsonObject* answer)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/subscriptions/%2/runs")
                                     .arg(ApiAccess::readPort(m_dataDir))
                                     .arg(id)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + ApiAccess::readToken(m_dataDir));
    request.setTransferTimeout(120000);
    QNetworkReply* reply = network.post(request, QJsonDocument(body).toJson());
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(130000);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    *answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return status;
}

// A past day asked for by hand, two days after it: the window the daily schedule had for it,
// delivered once, recorded with the trigger "by hand" and printed by the command. Each refusal
// says why, with its own status, and records no run; without a host the command says so.
void tst_CatchUp::pastDayRunByHand()
{
    QString error;
    RunningHost host;
    QVERIFY(startHost(host, clockAt(FirstDay.addDays(2), "08:00:00")));
    QCOMPARE(host.request("AddReportConfig", dailySubscription(false), &error).value("code").toString(),
             QString("0"));
    const QString day = FirstDay.toString(Qt::ISODate);
    QByteArray printed;
    QByteArray said;
    QCOMPARE(reportCommand({ "lobby", "--day", day }, &printed, &said), 0);
    QVERIFY2(printed.contains("by hand") && printed.contains("delivered"), printed + said);
    QCOMPARE(endedRuns(), QStringList { "by hand " + day + " delivered" });
    // One day: the window ends as the next day begins.
    QCOMPARE(runs().first().toObject().value("windowEnd").toString().left(16),
             FirstDay.addDays(1).toString(Qt::ISODate) + "T00:00");
    QVERIFY(!runs().first().toObject().value("files").toArray().isEmpty());
    QCOMPARE(mailsSent(), 1);

    const struct
    {
        const char* row;
        const char* id;
        QJsonObject body;
        int status;
        const char* says;
    } refusals[] = {
        { "unknown-subscription", "nobody", { { "schedule", "daily" }, { "date", day } }, 404, "no subscription nobody" },
        { "schedule-it-lacks", "lobby", { { "schedule", "weekly" }, { "date", day } }, 404, "has no weekly schedule" },
        { "unknown-schedule", "lobby", { { "schedule", "day" }, { "date", day } }, 400, "must be one of daily" },
        { "no-such-day", "lobby", { { "schedule", "daily" }, { "date", "2026-02-30" } }, 400, "yyyy-MM-dd" },
        { "not-a-date", "lobby", { { "schedule", "daily" }, { "date", "02.03.2026" } }, 400, "yyyy-MM-dd" },
        { "today-not-over", "lobby", { { "schedule", "daily" }, { "date", FirstDay.addDays(2).toString(Qt::ISODate) } },
          409, "is not over" },
        { "future", "lobby", { { "schedule", "daily" }, { "date", FirstDay.addDays(40).toString(Qt::ISODate) } }, 409,
          "is not over" },
    };
    for (const auto& refusal : refusals) {
        QJsonObject answer;
        const int status = askForWindow(refusal.id, refusal.body, &answer);
        const QString message = answer.value("error").toString();
        QVERIFY2(status == refusal.status && message.contains(refusal.says),
                 qPrintable(QStringLiteral("%1: %2 %3").arg(refusal.row).arg(status).arg(message)));
    }
    QCOMPARE(runs().size(), 1);
    // Yesterday has ended though its 23:00 run is not due until tonight: its report can be made
    // ahead, and the scheduled run still comes.
    QJsonObject late = dailySubscription(false);
    late["ExportConfigId"] = "lobby-late";
    late["DailyReportTime"] = "23:00:00";
    QCOMPARE(host.request("AddReportConfig", late, &error).value("code").toString(), QString("0"));
    QJsonObject ahead;
    const QString yesterday = FirstDay.addDays(1).toString(Qt::ISODate);
    QCOMPARE(askForWindow("lobby-late", { { "schedule", "daily" }, { "date", yesterday } }, &ahead), 200);
    QCOMPARE(ahead.value("trigger").toString(), QString("by hand"));
    QCOMPARE(ahead.value("windowStart").toString().left(10), yesterday);
    QCOMPARE(ahead.value("outcome").toString(), QString("delivered"));
    QCOMPARE(reportCommand({ "nobody", "--day", day }, &printed, &said), 1);
    QVERIFY2(said.contains("404") && said.contains("no subscription nobody"), said);
    QVERIFY(host.stop());
    QCOMPARE(reportCommand({ "lobby", "--day", day }, &printed, &said), 2);
}

// Four subscriptions due at the same moment on a host that runs one report at a time: the ones
// after the first wait their turn as "queued", none is lost, and they run in the order they fell
// due, which for one due time is the order they were made in.
void tst_CatchUp::burstWaitsItsTurnInTheQueue()
{
    QVERIFY(writeFile(m_dir->filePath("site.json"), siteFile(7, 1)));
    QString error;
    const QString root = m_dir->filePath("root");
    m_program = makeInstallRoot(root, { "PluginServer" }, &error);
    QVERIFY2(!m_program.isEmpty(), qPrintable(error));
    // Each run lasts two seconds or so, long enough to be seen waiting; it goes on without charts.
    const QString chartProgram = root + "/PluginServer/ChartSnapshotRenderer";
    QVERIFY(writeFile(chartProgram, "#!/bin/sh\nsleep 2\nexit 3\n"));
    QVERIFY(QFile::setPermissions(chartProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QList<QJsonObject> subscriptions;
    for (int i = 1; i <= 4; ++i) {
        QJsonObject subscription = dailySubscription(true);
        subscription["ExportConfigId"] = QStringLiteral("burst-%1").arg(i);
        subscriptions << subscription;
    }
    QVERIFY(subscribeAndStop(subscriptions));
    RunningHost host;
    QVERIFY(startHost(host, clockAt(FirstDay, "07:01:55")));
    QSet<QString> seenQueued;
    QJsonArray all;
    const auto ended = [&] {
        all = runs(QString());
        int count = 0;
        for (const QJsonValue& value : all) {
            const QJsonObject run = value.toObject();
            if (run["outcome"].toString() == "queued")
                seenQueued << run["subscriptionId"].toString();
            else if (run["outcome"].toString() != "running")
                ++count;
        }
        return count;
    };
    QVERIFY(QTest::qWaitFor([&] { return ended() >= 4; }, 90000));
    QCOMPARE(all.size(), 4);
    QVERIFY2(seenQueued.size() >= 2, qPrintable(QStringList(seenQueued.values()).join(' ')));
    QStringList endOrder;
    QList<QPair<QDateTime, QString>> byEnd;
    for (const QJsonValue& value : all) {
        const QJsonObject run = value.toObject();
        QCOMPARE(run["outcome"].toString(), QString("partial")); // no charts, everything else delivered
        byEnd << qMakePair(QDateTime::fromString(run["ended"].toString(), Qt::ISODate), run["subscriptionId"].toString());
    }
    std::stable_sort(byEnd.begin(), byEnd.end());
    for (const auto& run : byEnd)
        endOrder << run.second;
    QCOMPARE(endOrder, (QStringList { "burst-1", "burst-2", "burst-3", "burst-4" }));
    QCOMPARE(mailsSent(), 4);
    QVERIFY(host.stop());
}

QTEST_MAIN(tst_CatchUp)
#include "tst_catchup.moc"
