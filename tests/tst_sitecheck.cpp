// `pluginserver check` against a real site: an SMTP server with STARTTLS and a login, another
// station's host, stored subscriptions with an export folder and the install tree. It passes
// against the good site, and with each part broken in turn it names that part and the remedy.

#include "../PluginServer/mail/tests/fixtures/MailFixtures.h"
#include "fixtures/RunningHost.h"

#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestHosts;

namespace {

// The SMTP login the sink is started with. The site file names only the user; the password reaches
// `pluginserver check` through PLUGINSERVER_SMTP_PASSWORD in namesTheBrokenPart.
const char smtpUser[] = "reports";
const char smtpPassword[] = "mail-pass-5ecret";
// Given to both hosts of initTestCase and, unless the row breaks it, to the check, so south and
// north can trust each other.
const char stationSecret[] = "station-secret-0123456789";

// A port nothing listens on: taken, then given back.
quint16 closedPort()
{
    // Listening with no port given takes any free local port; the server closes it as it goes out
    // of scope, so the number returned has no listener.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

// Runs `pluginserver check` once per data row against the fixed site built by initTestCase, with
// at most one part broken.
class tst_SiteCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void namesTheBrokenPart_data();
    void namesTheBrokenPart();

private:
    // Station "south" with a local area and an area of "north" at stationPort, mailing through the
    // sink at smtpPort as smtpUser, checking its certificate against cert.pem.
    QByteArray site(quint16 smtpPort, quint16 stationPort) const;
    // Makes the export folder refuse new files; false when this user may write there anyway.
    bool makeReadOnly(const QString& folder);
    void makeWritable(const QString& folder);

    // Holds the certificate and key, the received mail, the data folders of north and south, the
    // export folder, the install tree without the chart program and check.json.
    QTemporaryDir m_dir;
    QString m_python;
    MailFixtures::SmtpSink m_sink;
    // The other station, running for the whole test case so every row can reach it unless the row
    // points the site at a closed port.
    RunningHost m_north;
    quint16 m_northPort = 0;
    QString m_noChartProgram; // a pluginserver of an install tree without the chart program
};

QByteArray tst_SiteCheck::site(quint16 smtpPort, quint16 stationPort) const
{
    return R"({
  "station": "south",
  "relayPort": 0,
  "stations": [{"name": "north", "host": "127.0.0.1", "relayPort": )"
        + QByteArray::number(stationPort) + R"(}],
  "areas": [{"id": "s1", "name": "Lobby", "cameras": [{"id": "c1", "name": "Door", "rules": ["Door"]}]},
            {"id": "n1", "name": "North hall", "station": "north",
             "cameras": [{"id": "c9", "name": "Hall", "rules": ["Door"]}]}],
  "mail": {"smtpUrl": "smtp://127.0.0.1:)"
        + QByteArray::number(smtpPort) + R"(", "user": ")" + smtpUser + R"(", "caFile": ")"
        + m_dir.filePath("cert.pem").toUtf8() + R"(", "timeoutSeconds": 10}
})";
}

// The order matters: the sink needs the certificate, the south site needs north's relay port, and
// the subscription must be stored in south's data folder before any check reads it.
void tst_SiteCheck::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_python = MailFixtures::pythonWith("aiosmtpd");
    if (m_python.isEmpty())
        QSKIP("python3-aiosmtpd is not installed (apt-get install python3-aiosmtpd)");
    // The SMTP server's certificate, for the address the host reaches it at.
    QProcess openssl;
    openssl.start("openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                               "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", m_dir.filePath("key.pem"), "-out",
                               m_dir.filePath("cert.pem") });
    QVERIFY2(openssl.waitForFinished(60000) && openssl.exitCode() == 0, openssl.readAllStandardError().constData());
    QString error;
    QVERIFY(QDir().mkpath(m_dir.filePath("received")));
    QVERIFY2(m_sink.start(m_python, QStringLiteral(SMTPSINK_PATH), m_dir.filePath("received"), &error,
                          { "--tls", m_dir.filePath("cert.pem"), m_dir.filePath("key.pem"), "--auth",
                            QStringLiteral("%1:%2").arg(smtpUser, smtpPassword) }),
             qPrintable(error));

    // The other station, serving.
    QProcessEnvironment env = hostEnvironment();
    env.insert("PLUGINSERVER_STATION_SECRET", stationSecret);
    QVERIFY(writeFile(m_dir.filePath("north.json"), R"({"station": "north", "relayPort": 0,
  "stations": [{"name": "south", "host": "127.0.0.1"}],
  "areas": [{"id": "n1", "name": "North hall", "cameras": [{"id": "c9", "name": "Hall", "rules": ["Door"]}]}]})"));
    QVERIFY2(m_north.start(m_dir.filePath("north"), m_dir.filePath("north.json"), env, &error), qPrintable(error));
    m_northPort = readFile(m_dir.filePath("north/relay-address")).trimmed().split(':').last().toUShort();
    QVERIFY(m_northPort != 0);

    // This station's stored subscription, exporting into export/, made by its own host.
    QVERIFY(writeFile(m_dir.filePath("south.json"), site(m_sink.port(), m_northPort)));
    {
        // Started only to store the subscription through AddReportConfig and stopped again; the
        // check later reads south's data folder with no host running.
        RunningHost south;
        QVERIFY2(south.start(m_dir.filePath("south"), m_dir.filePath("south.json"), env, &error), qPrintable(error));
        const QJsonObject subscription { { "ExportConfigId", "lobby" }, { "ReportType", 0 },
                                         { "ReportName", "Lobby" },     { "ExportAreaIds", QJsonArray { "s1" } },
                                         { "ExportFiles", true },      { "ExportPath", m_dir.filePath("export") },
                                         { "ExportCSV", true },        { "ReportInterval", 60 } };
        QCOMPARE(south.request("AddReportConfig", subscription, &error).value("code").toString(), QString("0"));
        QVERIFY(south.stop());
    }
    // Made here so the good site passes; the subscription only names this path.
    QVERIFY(QDir().mkpath(m_dir.filePath("export")));
    m_noChartProgram = makeInstallRoot(m_dir.filePath("nochart"), { "PluginServer" }, &error);
    QVERIFY2(!m_noChartProgram.isEmpty(), qPrintable(error));
}

// Restores write access and any immutable flag first, so the temporary folder can be removed even
// when a row stopped midway.
void tst_SiteCheck::cleanupTestCase()
{
    makeWritable(m_dir.filePath("export"));
    m_north.stop();
    m_sink.stop();
}

bool tst_SiteCheck::makeReadOnly(const QString& folder)
{
    // Drops every write bit, keeping read and search for owner and group.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    // Permission bits do not stop the superuser; the immutable flag does, where it may be set.
    if (geteuid() == 0)
        QProcess::execute("chattr", { "+i", folder });
    // The probe tells whether writing is really refused; remove does nothing when the file was
    // never made.
    QFile probe(folder + "/probe");
    const bool refused = !probe.open(QIODevice::WriteOnly);
    probe.remove();
    return refused;
}

void tst_SiteCheck::makeWritable(const QString& folder)
{
    if (geteuid() == 0)
        QProcess::execute("chattr", { "-i", folder });
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Each row breaks one part; part must begin the only FAIL line and remedy must follow "to fix: "
// in it. The good site expects no FAIL line at all.
void tst_SiteCheck::namesTheBrokenPart_data()
{
    QTest::addColumn<QString>("broken");
    QTest::addColumn<QString>("part");   // the start of the failing line
    QTest::addColumn<QString>("remedy"); // a piece of what it says to do

    QTest::newRow("good-site") << "" << "" << "";
    QTest::newRow("wrong-smtp-port") << "smtp-port" << "FAIL  SMTP server smtp://127.0.0.1:"
                                     << "check the host and port of mail.smtpUrl";
    QTest::newRow("wrong-smtp-password") << "smtp-password" << "FAIL  SMTP server smtp://127.0.0.1:"
                                         << "check mail.user and its password";
    QTest::newRow("unreachable-station") << "station-port" << "FAIL  station \"north\""
                                         << "start pluginserver on that station";
    QTest::newRow("wrong-secret") << "secret" << "FAIL  station \"north\"" << "give both stations the same secret";
    // The expected line carries the folder's full path, as the check names it.
    QTest::newRow("read-only-export-folder") << "export-folder" << "FAIL  export folder " + m_dir.filePath("export")
                                             << "let the host's user write there";
    QTest::newRow("missing-chart-program") << "chart-program" << "FAIL  chart program" << "reinstall pluginserver";
}

void tst_SiteCheck::namesTheBrokenPart()
{
    QFETCH(QString, broken);
    QFETCH(QString, part);
    QFETCH(QString, remedy);

    QProcessEnvironment env = hostEnvironment();
    // Different secrets on the two stations make the relay handshake fail while north stays
    // reachable.
    env.insert("PLUGINSERVER_STATION_SECRET", broken == "secret" ? "another-secret-9876543210" : stationSecret);
    env.insert("PLUGINSERVER_SMTP_PASSWORD", broken == "smtp-password" ? "not-the-password" : smtpPassword);
    const QString siteFile = m_dir.filePath("check.json");
    // Only the broken row gets a closed port; every other row uses the running sink and north.
    QVERIFY(writeFile(siteFile, site(broken == "smtp-port" ? closedPort() : m_sink.port(),
                                     broken == "station-port" ? closedPort() : m_northPort)));
    // Without a refusal the row cannot break the folder, so it restores access and is skipped.
    if (broken == "export-folder" && !makeReadOnly(m_dir.filePath("export"))) {
        makeWritable(m_dir.filePath("export"));
        QSKIP("this user may write in a read-only folder");
    }
    QProcess check;
    check.setProcessEnvironment(env);
    check.start(broken == "chart-program" ? m_noChartProgram : QStringLiteral(PLUGINSERVER_PATH),
                { "check", "--data", m_dir.filePath("south"), "--site", siteFile });
    const bool finished = check.waitForFinished(120000);
    // Restored before QVERIFY(finished), which returns at once on failure and would otherwise
    // leave the folder read-only.
    if (broken == "export-folder")
        makeWritable(m_dir.filePath("export"));
    QVERIFY(finished);
    const QString output = QString::fromLocal8Bit(check.readAllStandardOutput());
    // stderr is added only to the failure messages; tried parts and FAIL lines are looked for on
    // stdout alone.
    const QString report = output + QString::fromLocal8Bit(check.readAllStandardError());

    // Every part is tried, whatever failed before it.
    for (const char* tried : { "site file", "data folder", "export folder", "SMTP server", "event database",
                               "station \"north\"", "chart program", "heatmap page" })
        QVERIFY2(output.contains(QLatin1String(tried)), qPrintable(tried + QStringLiteral(" untried:\n") + report));
    // FAIL lines begin the line, so a part's name alone elsewhere on a line is not counted.
    const QStringList failed = output.split('\n').filter(QRegularExpression("^FAIL"));
    if (part.isEmpty()) {
        QVERIFY2(failed.isEmpty() && check.exitCode() == 0, qPrintable(report));
    } else {
        // Exit status 1 marks a check with a failed part, 0 a check where every part passed.
        QCOMPARE(check.exitCode(), 1);
        QVERIFY2(failed.size() == 1 && failed[0].startsWith(part) && failed[0].contains("to fix: " + remedy),
                 qPrintable(report));
    }
    // No secret is printed, whatever failed.
    for (const char* secret : { smtpPassword, "not-the-password", stationSecret, "another-secret-9876543210" })
        QVERIFY2(!report.contains(QLatin1String(secret)), qPrintable(report));
}

QTEST_GUILESS_MAIN(tst_SiteCheck)
#include "tst_sitecheck.moc"
