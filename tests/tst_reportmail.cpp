// A counting report mailed by a running host through a loopback SMTP server: what arrives is
// what the report exported, attachment for attachment and byte for byte.

#include "../PluginServer/mail/tests/fixtures/MailFixtures.h"
#include "fixtures/RunningHost.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestHosts;

class tst_ReportMail : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void attachmentsAreTheReportFiles_data();
    void attachmentsAreTheReportFiles();
    void overlappingRunsMailOnlyTheirOwnAreas();

private:
    QTemporaryDir m_dir;
    QString m_python; // one that has aiosmtpd
    // Receives the mails; messages() lists what arrived and envelope() gives a message's
    // recipients.
    MailFixtures::SmtpSink m_sink;
    // One host for the whole test case, so subscriptions and sent mails pile up across tests; each
    // test therefore counts the sink's messages before it sends.
    RunningHost m_host;
};

void tst_ReportMail::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_python = MailFixtures::pythonWith("aiosmtpd");
    if (m_python.isEmpty())
        QSKIP("python3-aiosmtpd is not installed (apt-get install python3-aiosmtpd)");
    QString error;
    QVERIFY(QDir().mkpath(m_dir.filePath("received")));
    QVERIFY2(m_sink.start(m_python, QFINDTESTDATA("../PluginServer/mail/tests/fixtures/smtpsink.py"),
                          m_dir.filePath("received"), &error),
             qPrintable(error));

    // Two areas with one camera each, and the sink's URL as smtpUrl; the raw string is split so
    // the URL can be spliced in.
    const QByteArray site = R"({
  "station": "mailroom",
  "areas": [{"id": "m1", "name": "Lobby", "cameras": [{"id": "c1", "name": "Door", "rules": ["Door"]}]},
            {"id": "m2", "name": "Car park exit", "cameras": [{"id": "c2", "name": "Gate", "rules": ["Door"]}]}],
  "mail": {"smtpUrl": ")" + m_sink.url().toLatin1()
        + R"(", "timeoutSeconds": 30}
})";
    QVERIFY(writeFile(m_dir.filePath("site.json"), site));
    // Door counts for camera c1 today, imported before the host starts so the Lobby report has
    // data; the check at the end expects DoorEntries between commas in the first exported CSV.
    QVERIFY(writeFile(m_dir.filePath("counts.csv"), doorCounts("c1", QDate::currentDate())));
    QVERIFY2(importCounts(m_dir.filePath("data"), m_dir.filePath("site.json"), m_dir.filePath("counts.csv"), &error),
             qPrintable(error));
    QVERIFY2(m_host.start(m_dir.filePath("data"), m_dir.filePath("site.json"), hostEnvironment(), &error),
             qPrintable(error));
}

void tst_ReportMail::cleanupTestCase()
{
    QVERIFY(m_host.stop());
}

void tst_ReportMail::attachmentsAreTheReportFiles_data()
{
    // kind is sent as ScheduleType: 0 gives four CSV files including _Summary, 1 gives three.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("suffixes");
    QTest::newRow("one-day") << 0 << QStringList { "_In.csv", "_Out.csv", "_Remain.csv", "_Summary.csv" };
    QTest::newRow("several-days") << 1 << QStringList { "_In.csv", "_Out.csv", "_Remain.csv" };
}

void tst_ReportMail::attachmentsAreTheReportFiles()
{
    QFETCH(int, kind);
    QFETCH(QStringList, suffixes);
    // The data tag serves as subscription id and export folder name, so the two rows never share
    // files.
    const QString id = QTest::currentDataTag();
    const QString exportPath = m_dir.filePath("export-" + id);
    // The weekly report then starts two days ago.
    const int weeklyDay = QDate::currentDate().addDays(-2).dayOfWeek();
    // The name "Lobby & co" names the export subfolder and must start the mail subject.
    const QJsonObject subscription { { "ExportConfigId", id },
                                     { "ReportType", 0 },
                                     { "ReportName", "Lobby & co" },
                                     { "ExportAreaIds", QJsonArray { "m1" } },
                                     { "SendMail", true },
                                     { "SenderName", "Reports Desk" },
                                     { "SenderMailAddr", "desk@example.com" },
                                     { "ReceiverMailAddrs", QJsonArray { "a@example.com", "b@example.com" } },
                                     { "ExportFiles", true },
                                     { "ExportPath", exportPath },
                                     { "ExportChart", false },
                                     { "ExportCSV", true },
                                     { "WeeklyReport", true },
                                     { "WeeklyReportDay", weeklyDay },
                                     { "ReportInterval", 60 } };
    QString error;
    QCOMPARE(m_host.request("AddReportConfig", subscription, &error).value("code").toString(), QString("0"));
    // The sink keeps the mail of earlier tests, so only messages beyond this count belong to this
    // run.
    const int received = m_sink.messages().size();
    const QJsonObject sent =
        m_host.request("SendReportNow", QJsonObject { { "ExportConfigId", id }, { "ScheduleType", kind } }, &error);
    QVERIFY2(sent.value("code").toString() == "0", qPrintable(error + QJsonDocument(sent).toJson() + m_host.log()));

    // The answer comes once the server took the mail.
    const QStringList messages = m_sink.messages();
    QCOMPARE(messages.size(), received + 1);
    const QJsonObject envelope = m_sink.envelope(messages.last());
    QCOMPARE(envelope["rcpt_tos"].toArray(), (QJsonArray { "a@example.com", "b@example.com" }));
    const QString mimedump = QFINDTESTDATA("../PluginServer/mail/tests/fixtures/mimedump.py");
    const QJsonObject dump = MailFixtures::dumpMime(m_python, mimedump, messages.last(), m_dir.path(), &error);
    QVERIFY2(!dump.isEmpty(), qPrintable(error));
    QVERIFY2(dump["subject"].toString().startsWith("Lobby & co("), qPrintable(dump["subject"].toString()));
    QCOMPARE(dump["from_name"].toString(), QString("Reports Desk"));

    const QDir exported(exportPath + "/Lobby & co");
    const QStringList exportedNames = exported.entryList({ "*.csv" }, QDir::Files, QDir::Name);
    // Exported names, sorted, are matched position by position against the row's suffixes.
    QCOMPARE(exportedNames.size(), suffixes.size());
    for (int i = 0; i < suffixes.size(); ++i)
        QVERIFY2(exportedNames[i].endsWith(suffixes[i]), qPrintable(exportedNames.join(", ")));
    QStringList attachedNames;
    // Only attachment parts count. Each must equal the exported file of the same name byte for
    // byte, and the sorted attachment names must equal the exported names, so no file is missing
    // or extra.
    for (const QJsonValue& part : dump["parts"].toArray()) {
        if (part["disposition"].toString() != "attachment")
            continue;
        const QString name = part["filename"].toString();
        attachedNames << name;
        const QByteArray attached = MailFixtures::readAll(part["file"].toString());
        QVERIFY2(attached == readFile(exported.filePath(name)), qPrintable(name + ":\n" + attached));
    }
    attachedNames.sort();
    QCOMPARE(attachedNames, exportedNames);
    QVERIFY2(readFile(exported.filePath(exportedNames.first())).contains("," + QByteArray::number(DoorEntries) + ","),
             readFile(exported.filePath(exportedNames.first())));

    // Sent files leave the work folder, with their run's folder.
    QCOMPARE(QDir(m_dir.filePath("data/public/Downloads/ReportRuns")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
}

// Two subscriptions over different areas, each sent many times, several runs at once: every
// run is answered, and every mail carries its own subscription's area and no other.
void tst_ReportMail::overlappingRunsMailOnlyTheirOwnAreas()
{
    // ids, areas and receivers line up: subscription i covers area i and mails receiver i only.
    const QStringList ids { "lobby-to-a", "car-park-to-b" };
    const QStringList areas { "m1", "m2" };
    const QStringList receivers { "a@example.com", "b@example.com" };
    QString error;
    for (int i = 0; i < 2; ++i) {
        const QJsonObject subscription { { "ExportConfigId", ids[i] },
                                         { "ReportType", 0 },
                                         { "ReportName", ids[i] },
                                         { "ExportAreaIds", QJsonArray { areas[i] } },
                                         { "SendMail", true },
                                         { "SenderMailAddr", "desk@example.com" },
                                         { "ReceiverMailAddrs", QJsonArray { receivers[i] } },
                                         { "ExportFiles", false },
                                         { "ExportCSV", true },
                                         { "ReportInterval", 60 } };
        QCOMPARE(m_host.request("AddReportConfig", subscription, &error).value("code").toString(), QString("0"));
    }
    const int received = m_sink.messages().size();
    // The 24 runs alternate between the two ids through sent++ % 2, with at most four replies open
    // at once; after each wait every finished reply is read and dropped from inFlight.
    const int runs = 24;
    int sent = 0;
    QList<QNetworkReply*> inFlight;
    QStringList codes;
    while (codes.size() < runs) {
        while (sent < runs && inFlight.size() < 4)
            inFlight << m_host.post("SendReportNow", QJsonObject { { "ExportConfigId", ids[sent++ % 2] }, { "ScheduleType", 0 } });
        QVERIFY(QTest::qWaitFor([&inFlight] {
            return std::any_of(inFlight.cbegin(), inFlight.cend(), [](QNetworkReply* r) { return r->isFinished(); });
        }, 60000));
        for (QNetworkReply* reply : inFlight) {
            if (reply->isFinished()) {
                codes << RunningHost::finalReply("SendReportNow", reply, &error).value("code").toString();
                inFlight.removeOne(reply);
            }
        }
    }
    // All 24 answers must be "0"; the order does not matter since every code is the same.
    QCOMPARE(codes, QVector<QString>(runs, "0").toList());

    // mid(received) keeps only the mails sent by this test.
    const QStringList messages = m_sink.messages().mid(received);
    QCOMPARE(messages.size(), runs);
    const QString mimedump = QFINDTESTDATA("../PluginServer/mail/tests/fixtures/mimedump.py");
    for (const QString& message : messages) {
        const QJsonArray to = m_sink.envelope(message)["rcpt_tos"].toArray();
        QCOMPARE(to.size(), 1);
        // The only recipient shows which subscription a mail came from: each of its attachments
        // must quote that subscription's area name and never the other one, and every mail carries
        // four attachments.
        const bool toA = to[0].toString() == receivers[0];
        const QJsonObject dump = MailFixtures::dumpMime(m_python, mimedump, message, m_dir.path(), &error);
        QVERIFY2(!dump.isEmpty(), qPrintable(error));
        int attachments = 0;
        for (const QJsonValue& part : dump["parts"].toArray()) {
            if (part["disposition"].toString() != "attachment")
                continue;
            ++attachments;
            const QByteArray content = MailFixtures::readAll(part["file"].toString());
            const QByteArray own = toA ? "\"Lobby\"" : "\"Car park exit\"";
            const QByteArray other = toA ? "\"Car park exit\"" : "\"Lobby\"";
            QVERIFY2(content.contains(own) && !content.contains(other),
                     qPrintable(to[0].toString() + " got " + part["filename"].toString() + ":\n" + content));
        }
        QCOMPARE(attachments, 4);
    }
    // With ExportFiles false, nothing may remain under Downloads once all runs are done.
    QStringList left;
    QDirIterator it(m_dir.filePath("data/public/Downloads"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        left << it.next();
    QCOMPARE(left, QStringList());
}

QTEST_GUILESS_MAIN(tst_ReportMail)
#include "tst_reportmail.moc"
