// What the run ledger of a running host records for report runs of different shapes: the
// outcome, what was not made, the files kept, and each export file and mail receiver with its
// result, read back through the client API and the `runs` command.

#include "../PluginServer/mail/tests/fixtures/MailFixtures.h"
#include "fixtures/RunningHost.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

using namespace TestHosts;

namespace {

// One counting area of one camera; short mail time limit. With farRelayPort, a second area owned
// by another station at that port, which gets 2 s to answer. With eventServerDown, the counts are
// on a database server that is not there.
QByteArray siteFile(const QString& smtpUrl, quint16 farRelayPort, bool eventServerDown)
{
    QByteArray site = R"({
  "station": "ledger",
  "areas": [{"id": "l1", "name": "Lobby", "cameras": [{"id": "c1", "name": "Door", "rules": ["Door"]}]})";
    if (farRelayPort != 0)
        site += R"(,
            {"id": "f1", "name": "Far hall", "station": "far", "cameras": [{"id": "c9", "rules": ["Door"]}]}],
  "relayPort": 0, "relayListenAddress": "127.0.0.1", "relayTimeoutSeconds": 2,
  "stations": [{"name": "far", "host": "127.0.0.1", "relayPort": )"
            + QByteArray::number(farRelayPort) + "}]";
    else
        site += "]";
    site += R"(,
  "reports": {"chartTimeoutSeconds": 60})";
    if (eventServerDown)
        site += R"(,
  "eventDatabase": {"url": "postgresql://nobody@127.0.0.1:1/none", "connectTimeoutSeconds": 2})";
    if (!smtpUrl.isEmpty())
        site += R"(,
  "mail": {"smtpUrl": ")" + smtpUrl.toLatin1() + R"(", "timeoutSeconds": 10})";
    return site + "\n}\n";
}

QJsonObject subscription(const QString& exportDir, const QStringList& receivers,
                         const QStringList& areas = QStringList { "l1" })
{
    return QJsonObject { { "ExportConfigId", "lobby" },
                         { "ReportType", 0 },
                         { "ReportName", "Lobby" },
                         { "ExportAreaIds", QJsonArray::fromStringList(areas) },
                         { "SendMail", !receivers.isEmpty() },
                         { "SenderMailAddr", "desk@example.com" },
                         { "ReceiverMailAddrs", QJsonArray::fromStringList(receivers) },
                         { "ExportFiles", !exportDir.isEmpty() },
                         { "ExportPath", exportDir },
                         { "ExportChart", true },
                         { "ChartFormat", 1 },
                         { "ExportCSV", true },
                         { "ReportInterval", 60 } };
}

const QJsonObject sendToday { { "ExportConfigId", "lobby" }, { "ScheduleType", 0 } };

// "kind target ok|failed" of each target of a run (or of a list of targets), sorted; an export file
// by its kind (csv, png).
QStringList targetsOf(const QJsonObject& run, const QJsonArray& list = QJsonArray())
{
    QStringList targets;
    for (const QJsonValue& value : list.isEmpty() ? run["targets"].toArray() : list) {
        const QJsonObject target = value.toObject();
        const QString where = target["kind"].toString() == "export" ? target["file"].toString().section('.', -1)
                                                                    : target["target"].toString();
        targets << QStringLiteral("%1 %2 %3").arg(target["kind"].toString(), where,
                                                   target["ok"].toBool() ? "ok" : "failed");
    }
    targets.removeDuplicates();
    targets.sort();
    return targets;
}

} // namespace

class tst_RunOutcomes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void recordedOutcome_data();
    void recordedOutcome();
    void runOfAKilledHostIsInterrupted();
    void runUnderWayAtSigtermIsInterrupted();
    void testMailIsARunOfItsOwn();

private:
    // GET (or, with a body, POST) path of the client API of the host serving dataDir: the status,
    // the answer's body in *body.
    int get(const QString& path, QByteArray* body, const QByteArray& postBody = QByteArray());
    QJsonObject getJson(const QString& path);
    bool startHost(RunningHost& host, const QString& smtpUrl, const QStringList& ownFolders,
                   quint16 farRelayPort = 0, bool eventServerDown = false);
    // `pluginserver ARGUMENTS --data DIR`: its output, empty on failure.
    QByteArray runsCommand(const QStringList& arguments, int exitCode = 0);
    void startHungRun(RunningHost& host, QString* runId);

    QString m_python;
    QTemporaryDir m_sinkDir;
    MailFixtures::SmtpSink m_sink;
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_dataDir;
    QString m_root;
    QNetworkAccessManager m_network;
};

void tst_RunOutcomes::initTestCase()
{
    m_python = MailFixtures::pythonWith("aiosmtpd");
    if (m_python.isEmpty())
        QSKIP("python3-aiosmtpd is not installed (apt-get install python3-aiosmtpd)");
    QString error;
    QVERIFY2(m_sink.start(m_python, QFINDTESTDATA("../PluginServer/mail/tests/fixtures/smtpsink.py"),
                          m_sinkDir.path(), &error),
             qPrintable(error));
}

void tst_RunOutcomes::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_dataDir = m_dir->filePath("data");
    m_root = m_dir->filePath("root");
    QVERIFY(writeFile(m_dir->filePath("counts.csv"), doorCounts("c1", QDate::currentDate())));
    QVERIFY(writeFile(m_dir->filePath("site.json"), siteFile(QString(), 0, false)));
    QString error;
    QVERIFY2(importCounts(m_dataDir, m_dir->filePath("site.json"), m_dir->filePath("counts.csv"), &error),
             qPrintable(error));
}

int tst_RunOutcomes::get(const QString& path, QByteArray* body, const QByteArray& postBody)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(ApiAccess::readPort(m_dataDir)).arg(path)));
    request.setRawHeader("Authorization", "Bearer " + ApiAccess::readToken(m_dataDir));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setTransferTimeout(30000);
    QNetworkReply* reply = postBody.isEmpty() ? m_network.get(request) : m_network.post(request, postBody);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(40000);
    *body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

QJsonObject tst_RunOutcomes::getJson(const QString& path)
{
    QByteArray body;
    const int status = get(path, &body);
    if (status != 200)
        qWarning("GET %s answered %d: %s", qPrintable(path), status, body.constData());
    return QJsonDocument::fromJson(body).object();
}

bool tst_RunOutcomes::startHost(RunningHost& host, const QString& smtpUrl, const QStringList& ownFolders,
                                quint16 farRelayPort, bool eventServerDown)
{
    QString error;
    const QString program = QFile::exists(m_root + "/pluginserver") ? m_root + "/pluginserver"
                                                                     : makeInstallRoot(m_root, ownFolders, &error);
    QProcessEnvironment environment = hostEnvironment();
    if (farRelayPort != 0)
        environment.insert("PLUGINSERVER_STATION_SECRET", "ledger-test-station-secret-0123456789");
    if (program.isEmpty() || !writeFile(m_dir->filePath("site.json"), siteFile(smtpUrl, farRelayPort, eventServerDown))
        || !host.start(m_dataDir, m_dir->filePath("site.json"), environment, &error, program)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

QByteArray tst_RunOutcomes::runsCommand(const QStringList& arguments, int exitCode)
{
    QProcess command;
    command.setProcessEnvironment(hostEnvironment());
    command.start(QStringLiteral(PLUGINSERVER_PATH), arguments + QStringList { "--data", m_dataDir });
    if (!command.waitForFinished(30000) || command.exitStatus() != QProcess::NormalExit
        || command.exitCode() != exitCode) {
        qWarning("pluginserver %s failed: %s", qPrintable(arguments.join(' ')), command.readAllStandardError().constData());
        return QByteArray();
    }
    return command.readAllStandardOutput();
}

void tst_RunOutcomes::recordedOutcome_data()
{
    QTest::addColumn<QString>("chartProgram"); // "built" or "missing"
    QTest::addColumn<bool>("smtp");            // else the outbox, which then cannot be made
    QTest::addColumn<bool>("exports");
    QTest::addColumn<bool>("farStation");      // a second area, of a station that never answers
    QTest::addColumn<bool>("eventServerDown"); // the counts on a database server that is not there
    QTest::addColumn<QStringList>("receivers");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QStringList>("targets");
    // A re-send once the fault is gone (the SMTP server accepts every receiver, the outbox can be made).
    QTest::addColumn<int>("resendStatus");
    QTest::addColumn<QStringList>("resentTargets");
    QTest::addColumn<QString>("outcomeAfterResend");

    const QStringList exported { "export csv ok", "export png ok" };
    QTest::newRow("all-delivered") << "built" << true << true << false << false
                                   << QStringList { "a@example.com", "b@example.com" } << "0" << "delivered"
                                   << QStringList()
                                   << exported + QStringList { "mail a@example.com ok", "mail b@example.com ok" }
                                   << 409 << QStringList() << "delivered";
    QTest::newRow("station-not-answering")
        << "built" << true << true << true << false << QStringList { "a@example.com" } << "0" << "partial"
        << QStringList { "the area Far hall (station \"far\" did not answer within 2 s)" }
        << exported + QStringList { "mail a@example.com ok" } << 409 << QStringList() << "partial";
    QTest::newRow("chart-program-missing") << "missing" << true << true << false << false
                                           << QStringList { "a@example.com" }
                                           << "0" << "partial" << QStringList { "charts" }
                                           << QStringList { "export csv ok", "mail a@example.com ok" } << 409
                                           << QStringList() << "partial";
    QTest::newRow("event-database-down")
        << "built" << true << true << false << true << QStringList { "a@example.com" } << "0" << "partial"
        << QStringList { "the area Lobby (its counts could not be read from the event database)" }
        << exported + QStringList { "mail a@example.com ok" } << 409 << QStringList() << "partial";
    // The refused receiver does not cost the other its mail; the re-send goes to the refused one only.
    QTest::newRow("smtp-refuses-one-receiver")
        << "built" << true << true << false << false << QStringList { "a@example.com", "refused-b@example.com" }
        << "-1"
        << "partial" << QStringList()
        << exported + QStringList { "mail a@example.com ok", "mail refused-b@example.com failed" } << 200
        << QStringList { "mail refused-b@example.com ok" } << "delivered";
    QTest::newRow("outbox-not-writable") << "built" << false << false << false << false
                                         << QStringList { "a@example.com" }
                                         << "-1" << "failed" << QStringList()
                                         << QStringList { "mail a@example.com failed" } << 200
                                         << QStringList { "mail a@example.com ok" } << "delivered";
}

void tst_RunOutcomes::recordedOutcome()
{
    QFETCH(QString, chartProgram);
    QFETCH(bool, smtp);
    QFETCH(bool, exports);
    QFETCH(bool, farStation);
    QFETCH(bool, eventServerDown);
    QFETCH(QStringList, receivers);
    QFETCH(QString, code);
    QFETCH(QString, outcome);
    QFETCH(QStringList, missing);
    QFETCH(QStringList, targets);
    QFETCH(int, resendStatus);
    QFETCH(QStringList, resentTargets);
    QFETCH(QString, outcomeAfterResend);

    // Takes the relay's connection and never answers.
    QTcpServer farStationSilent;
    if (farStation)
        QVERIFY(farStationSilent.listen(QHostAddress::LocalHost));
    const QString exportDir = exports ? m_dir->filePath("export") : QString();
    // A file where the outbox folder would be: it cannot be made, whoever runs the test.
    if (!smtp)
        QVERIFY(writeFile(m_dataDir + "/outbox", "not a folder"));
    RunningHost host;
    QVERIFY(startHost(host, smtp ? m_sink.url() : QString(),
                      chartProgram == "missing" ? QStringList { "PluginServer" } : QStringList(),
                      farStation ? farStationSilent.serverPort() : 0, eventServerDown));
    QString error;
    const QStringList areas = farStation ? QStringList { "l1", "f1" } : QStringList { "l1" };
    QCOMPARE(host.request("AddReportConfig", subscription(exportDir, receivers, areas), &error)
                 .value("code")
                 .toString(),
             QString("0"));
    const QJsonObject reply = host.request("SendReportNow", sendToday, &error);
    QVERIFY2(reply.value("code").toString() == code, qPrintable(error + QJsonDocument(reply).toJson() + host.log()));

    // Written as the run ended, before its answer.
    const QJsonArray runs = getJson("/api/v1/runs?subscription=lobby").value("runs").toArray();
    QCOMPARE(runs.size(), 1);
    const QString runId = runs[0]["id"].toString();
    // The final reply names the run it made, so a client need not guess it from the list.
    QCOMPARE(reply.value("payload").toObject().value("RunId").toString(), runId);
    QJsonObject run = getJson("/api/v1/runs/" + runId);
    QJsonObject listed = runs[0].toObject();
    // Notices of a run that did not deliver everything may be added meanwhile.
    run.remove("notices");
    listed.remove("notices");
    QVERIFY2(run == listed, QJsonDocument(run).toJson() + QJsonDocument(listed).toJson());
    QCOMPARE(run["outcome"].toString(), outcome);
    QCOMPARE(run["trigger"].toString(), QString("send-now"));
    QCOMPARE(run["subscriptionName"].toString(), QString("Lobby"));
    // Today's report, in local time with the UTC offset.
    const QDateTime windowStart = QDateTime::fromString(run["windowStart"].toString(), Qt::ISODate);
    const QDateTime windowEnd = QDateTime::fromString(run["windowEnd"].toString(), Qt::ISODate);
    QCOMPARE(windowStart.toLocalTime().date(), QDate::currentDate());
    QVERIFY(windowEnd >= windowStart);
    QCOMPARE(run["windowStart"].toString(), windowStart.toOffsetFromUtc(windowStart.toLocalTime().offsetFromUtc())
                                                .toString(Qt::ISODate)
                                                .replace("+00:00", "Z"));
    QVERIFY(QDateTime::fromString(run["ended"].toString(), Qt::ISODate).isValid());
    QStringList recordedMissing;
    for (const QJsonValue& item : run["missing"].toArray())
        recordedMissing << item.toString();
    QCOMPARE(recordedMissing, missing);
    QCOMPARE(targetsOf(run), targets);

    // Every file made is kept as it was made, and is the one exported.
    const QJsonArray files = run["files"].toArray();
    QCOMPARE(files.size(), chartProgram == "missing" ? 4 : 5);
    for (const QJsonValue& value : files) {
        const QJsonObject file = value.toObject();
        const QString name = file["name"].toString();
        QByteArray kept;
        QCOMPARE(get("/api/v1/runs/" + runId + "/files/" + QUrl::toPercentEncoding(name), &kept), 200);
        QCOMPARE(kept.size(), file["size"].toInt());
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(kept, QCryptographicHash::Sha256).toHex()),
                 file["sha256"].toString());
        if (exports)
            QVERIFY2(kept == readFile(exportDir + "/Lobby/" + name), qPrintable(name));
    }
    QByteArray body;
    QCOMPARE(get("/api/v1/runs/" + runId + "/files/no-such-file.csv", &body), 404);

    // What each receiver's mail became: the server's own words.
    for (const QJsonValue& value : run["targets"].toArray()) {
        const QJsonObject target = value.toObject();
        if (target["kind"].toString() != "mail")
            continue;
        const QString detail = target["detail"].toString();
        if (!smtp)
            QVERIFY2(detail.contains("cannot create the outbox folder"), qPrintable(detail));
        else if (target["ok"].toBool())
            QVERIFY2(detail.contains("250"), qPrintable(detail));
        else if (target["target"].toString().startsWith("refused"))
            QVERIFY2(detail.contains("550 5.1.1 <refused-b@example.com>"), qPrintable(detail));
        else
            QVERIFY2(detail.contains("not sent") && detail.contains("refused-b@example.com"), qPrintable(detail));
    }

    // A run that did not deliver everything notices its sender, by the same mail service; the
    // notice is recorded with the run whether or not it could go.
    if (outcome != "delivered") {
        QJsonArray notices;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(notices = getJson("/api/v1/runs/" + runId).value("notices").toArray()).isEmpty(), 30000);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].toObject()["address"].toString(), QString("desk@example.com"));
        QCOMPARE(notices[0].toObject()["status"].toString(), QString(smtp ? "sent" : "not sent"));
    }

    // Sent again once the fault is gone: only what failed, from the kept files, under the same run.
    const int sinkMailsBefore = m_sink.messages().size();
    if (!smtp)
        QVERIFY(QFile::remove(m_dataDir + "/outbox"));
    QVERIFY(writeFile(m_sinkDir.filePath("accept-all"), ""));
    const auto acceptOnlyValid = qScopeGuard([this] { QFile::remove(m_sinkDir.filePath("accept-all")); });
    QByteArray resent;
    if (!smtp) {
        // Through the command, which prints the run its answer holds: the run as the ledger now has it.
        resent = runsCommand({ "resend", runId });
        QVERIFY2(resent.contains("sent again") && resent.contains("outcome      delivered"), resent.constData());
        QCOMPARE(resent, runsCommand({ "runs", "show", runId }));
        QVERIFY(get("/api/v1/runs/" + runId, &resent) == 200);
    } else {
        QCOMPARE(get("/api/v1/runs/" + runId + "/resend", &resent, "{}"), resendStatus);
        if (resendStatus != 200)
            QVERIFY2(QJsonDocument::fromJson(resent).object()["error"].toString().contains("no failed delivery"),
                     resent.constData());
    }
    const QJsonObject after = getJson("/api/v1/runs/" + runId);
    QCOMPARE(after["outcome"].toString(), outcomeAfterResend);
    QCOMPARE(targetsOf(after), targets); // the first delivery stays as it was
    const QJsonArray resends = after["resends"].toArray();
    QCOMPARE(resends.size(), resentTargets.isEmpty() ? 0 : 1);
    if (!resentTargets.isEmpty())
        QCOMPARE(targetsOf(after, resends[0]["targets"].toArray()), resentTargets);
    QCOMPARE(getJson("/api/v1/runs?subscription=lobby").value("runs").toArray().size(), 1);
    if (smtp && resendStatus == 200) {
        // One more mail, to the receivers that had not had it, with the kept attachments.
        QTRY_COMPARE_WITH_TIMEOUT(m_sink.messages().size(), sinkMailsBefore + 1, 30000);
        const QString message = m_sink.messages().last();
        QStringList to;
        for (const QJsonValue& receiver : m_sink.envelope(message)["rcpt_tos"].toArray())
            to << "mail " + receiver.toString() + " ok";
        QCOMPARE(to, resentTargets);
        QVERIFY(MailFixtures::readAll(message).contains("Content-Disposition: attachment"));
    } else {
        QCOMPARE(m_sink.messages().size(), sinkMailsBefore);
    }
    if (!smtp)
        QCOMPARE(filesUnder(m_dataDir + "/outbox").size(), 1);
    QVERIFY(host.stop());

    const QByteArray table = runsCommand({ "runs", "--subscription", "lobby" });
    QVERIFY2(table.contains(runId.toLatin1()) && table.contains(outcomeAfterResend.toLatin1()), table.constData());
    if (QTest::currentDataTag() == QLatin1String("smtp-refuses-one-receiver")) {
        const QByteArray shown = runsCommand({ "runs", "show", runId });
        QVERIFY2(shown.contains("mail         refused-b@example.com  FAILED"), shown.constData());
    }
}

// A host serving a subscription whose report run hangs in its chart program; *runId the run.
void tst_RunOutcomes::startHungRun(RunningHost& host, QString* runId)
{
    QString error;
    QVERIFY(!makeInstallRoot(m_root, { "PluginServer" }, &error).isEmpty());
    const QString chartProgram = m_root + "/PluginServer/ChartSnapshotRenderer";
    QVERIFY(writeFile(chartProgram, "#!/bin/sh\nexec sleep 60\n"));
    QVERIFY(QFile::setPermissions(chartProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(startHost(host, QString(), {}));
    QCOMPARE(host.request("AddReportConfig", subscription(m_dir->filePath("export"), {}), &error)
                 .value("code")
                 .toString(),
             QString("0"));
    host.post("SendReportNow", sendToday);
    QElapsedTimer waited;
    waited.start();
    while (filesUnder(m_dataDir + "/public/Downloads/ReportRuns").isEmpty() && waited.elapsed() < 10000)
        QTest::qWait(50);
    const QJsonArray running = getJson("/api/v1/runs?outcome=running").value("runs").toArray();
    QCOMPARE(running.size(), 1);
    *runId = running[0]["id"].toString();
}

// A host killed while a chart program hangs: after the restart the run is recorded as interrupted,
// and a new run of the subscription is a record of its own.
void tst_RunOutcomes::runOfAKilledHostIsInterrupted()
{
    QString runId;
    {
        RunningHost host;
        startHungRun(host, &runId);
        if (QTest::currentTestFailed())
            return;
        host.kill();
    }
    QCOMPARE(runsCommand({ "runs", "show", runId }).contains("outcome      running"), true);

    RunningHost host;
    QVERIFY(startHost(host, QString(), {}));
    const QJsonObject run = getJson("/api/v1/runs/" + runId);
    QCOMPARE(run["outcome"].toString(), QString("interrupted"));
    QVERIFY(getJson("/api/v1/runs?outcome=running").value("runs").toArray().isEmpty());
    QVERIFY2(host.log().contains("1 report runs were interrupted by the last stop of the host"), host.log());
    QVERIFY(host.stop());
}

// A host told to stop (SIGTERM, as the service manager does) while a chart program hangs: it ends
// well within the unit's stop timeout (TimeoutStopSec=30), and the run is recorded as interrupted
// at once, so the next start runs its window again.
void tst_RunOutcomes::runUnderWayAtSigtermIsInterrupted()
{
    RunningHost host;
    QString runId;
    startHungRun(host, &runId);
    if (QTest::currentTestFailed())
        return;

    QElapsedTimer stopping;
    stopping.start();
    QVERIFY(host.stop());
    QVERIFY2(stopping.elapsed() < 30000, qPrintable(QString::number(stopping.elapsed())));
    QVERIFY(runsCommand({ "runs", "show", runId }).contains("outcome      interrupted"));
}

// A test mail is recorded with its own trigger, no data window and the server's reply per receiver.
void tst_RunOutcomes::testMailIsARunOfItsOwn()
{
    RunningHost host;
    QVERIFY(startHost(host, m_sink.url(), {}));
    QString error;
    const QJsonObject params { { "ExportConfigId", "lobby" },
                               { "ReportName", "Lobby" },
                               { "SenderMailAddr", "desk@example.com" },
                               { "ReceiverMailAddrs", QJsonArray { "a@example.com" } } };
    const QJsonObject reply = host.request("SendTestEmail", params, &error);
    QVERIFY2(reply.value("code").toString() == "0", qPrintable(error + QJsonDocument(reply).toJson() + host.log()));
    const QJsonArray runs = getJson("/api/v1/runs").value("runs").toArray();
    QCOMPARE(runs.size(), 1);
    const QJsonObject run = runs[0].toObject();
    QCOMPARE(run["trigger"].toString(), QString("test-mail"));
    QCOMPARE(run["subscriptionId"].toString(), QString("lobby"));
    QCOMPARE(run["outcome"].toString(), QString("delivered"));
    QCOMPARE(run["windowStart"].toString(), QString());
    QCOMPARE(run["files"].toArray().size(), 0);
    QCOMPARE(targetsOf(run), QStringList { "mail a@example.com ok" });
    QVERIFY(host.stop());
}

QTEST_GUILESS_MAIN(tst_RunOutcomes)
#include "tst_runoutcomes.moc"
