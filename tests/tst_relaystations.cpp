// Stations as separate programs: this test process is the station "north" and relays blocking
// requests to a pluginserver serving the station "south"; a station with the wrong secret gets
// nothing; a bad site file stops the host with the defect named.

#include "PluginQuorvexCommon.h"
#include "RelayControl.h"
#include "RelayProtocol.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// The secret south is started with. relay() hands it to north so south accepts the connection, and
// wrongSecretGetsNothing checks that neither secret ever appears in south's log.
const QByteArray stationSecret = "process-station-secret-0123456789";
// A value different from stationSecret, used to see south refuse a station that presents it.
const QByteArray wrongSecret = "not-the-station-secret-9876543210";

// Site of the south host. relayPort 0 lets the host choose a free port, which initTestCase reads
// back from the relay-address file. Area s1 with camera c9 and rule Door is exactly what
// areaReportPayload asks about.
const char southSite[] = R"({
  "station": "south",
  "relayPort": 0,
  "relayListenAddress": "127.0.0.1",
  "areas": [{"id": "s1", "name": "South hall", "cameras": [{"id": "c9", "name": "Hall door", "rules": ["Door"]}]}]
})";

// Every started host gets the system environment with KORBLOG_STDERR set to "0" and with PUBLIC
// and PLUGINSERVER_STATION_SECRET removed, so an inherited value cannot change a result;
// initTestCase adds the secret back for south only.
QProcessEnvironment hostEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORBLOG_STDERR", "0");
    env.remove("PUBLIC");
    env.remove("PLUGINSERVER_STATION_SECRET");
    return env;
}

// True only if the file opened for writing and every byte went out; an existing file is truncated
// first.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Gives an empty array when the file cannot be opened, so a check on a missing file fails rather
// than aborting the test.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Filled by the callback in relay(); calls counts the invocations so a test can demand exactly one
// answer.
struct Answer
{
    int calls = 0;
    bool success = false;
    QVariant data;
    QString code;
    QString message;
};

// The payload of an area report request: one day, 08:00 to 19:59:59, hourly.
QVariantList areaReportPayload()
{
    const QVariantMap camera { { "camID", "c9" },
                               { "camName", "Hall door" },
                               { "ruleNameList", QStringList { "Door" } } };
    const QVariantMap area { { "areaID", "s1" },
                             { "areaName", "South hall" },
                             { "stationRelatPath", "south" },
                             { "ruleInfoOfCamList", QVariantList { camera } } };
    // Seven elements in this order: first and last day, the area, first and last time of day, 60
    // and 0. relaysABlockingRequest_data drops the last one to build a malformed request.
    return { QDate(2024, 3, 4), QDate(2024, 3, 4), area, QTime(8, 0), QTime(19, 59, 59), 60, 0 };
}

} // namespace

class tst_RelayStations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void relaysABlockingRequest_data();
    void relaysABlockingRequest();
    void wrongSecretGetsNothing();
    void refusesABadSite_data();
    void refusesABadSite();

private:
    // Sends one QueryReportOfArea request from a fresh station "north" to south and waits for the
    // single answer.
    Answer relay(const QByteArray& secret, const QVariant& payload);

    // Holds south's site file and its data folder "south" for the whole test case.
    QTemporaryDir m_dir;
    QProcess m_south;
    quint16 m_southPort = 0;
};

void tst_RelayStations::initTestCase()
{
    const QString site = m_dir.filePath("south.json");
    QVERIFY(writeFile(site, southSite));
    QProcessEnvironment env = hostEnvironment();
    env.insert("PLUGINSERVER_STATION_SECRET", stationSecret);
    m_south.setProcessEnvironment(env);
    m_south.start(PLUGINSERVER_PATH, { "run", "--data", m_dir.filePath("south"), "--port", "0", "--site", site });
    QByteArray output;
    // readAllStandardOutput returns only bytes not read before, so output accumulates across the
    // polls; on a 30 s timeout the collected stdout and stderr are printed.
    QTRY_VERIFY2_WITH_TIMEOUT((output += m_south.readAllStandardOutput()).contains("serving data folder"),
                              output + m_south.readAllStandardError(), 30000);
    const QByteArray address = readFile(m_dir.filePath("south/relay-address")).trimmed();
    QVERIFY2(address.startsWith("127.0.0.1:"), address);
    m_southPort = quint16(address.mid(address.lastIndexOf(':') + 1).toUInt());
    // toUInt yields 0 for text it cannot parse, so this also catches a malformed address.
    QVERIFY(m_southPort != 0);
    QVERIFY2(output.contains("station \"south\" listens for stations on port " + QByteArray::number(m_southPort)),
             output);
}

void tst_RelayStations::cleanupTestCase()
{
    // Nothing to stop if south already ended; otherwise SIGTERM asks for an orderly shutdown,
    // which must exit with code 0 and remove relay-address.
    if (m_south.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_south.processId()), SIGTERM);
    QVERIFY(m_south.waitForFinished(30000));
    QCOMPARE(m_south.exitCode(), 0);
    // The address goes with the station.
    QVERIFY(!QFile::exists(m_dir.filePath("south/relay-address")));
}

Answer tst_RelayStations::relay(const QByteArray& secret, const QVariant& payload)
{
    // A new RelayControl per call, so each test connects with its own secret and no connection
    // state carries over; its one known station is south on loopback at the port read in
    // initTestCase.
    RelayControl north("north", { { "south", "127.0.0.1", m_southPort } }, secret, 30000);
    Answer answer;
    const bool sent = north.RelayPluginRequest(
        PluginQuorvexCommon::PluginId, PluginQuorvexCommon::Request::QueryReportOfArea, payload,
        RelayProtocol::BlockingRequestFlag, "south",
        [&answer](bool success, QVariant data, QString code, QString message, bool) {
            ++answer.calls;
            answer.success = success;
            answer.data = data;
            answer.code = code;
            answer.message = message;
        });
    // If sending fails or no callback comes within 30 s, message becomes "no answer" and calls
    // stays 0, so the caller's QCOMPARE on calls fails.
    if (!sent || !QTest::qWaitFor([&answer] { return answer.calls > 0; }, 30000))
        answer.message = QStringLiteral("no answer");
    return answer;
}

void tst_RelayStations::relaysABlockingRequest_data()
{
    QTest::addColumn<QVariant>("payload");
    QTest::addColumn<QString>("code");
    // Both rows expect success: the full payload gets code "0", and a payload one element short
    // gets code "-1", so south answers a malformed request instead of dropping it.
    QTest::newRow("area-report") << QVariant(areaReportPayload()) << "0";
    QVariantList sixElements = areaReportPayload();
    sixElements.removeLast();
    QTest::newRow("payload-of-six-elements") << QVariant(sixElements) << "-1";
}

void tst_RelayStations::relaysABlockingRequest()
{
    QFETCH(QVariant, payload);
    QFETCH(QString, code);
    const Answer answer = relay(stationSecret, payload);
    QCOMPARE(answer.calls, 1);
    QVERIFY2(answer.success, qPrintable(answer.message));
    QCOMPARE(answer.code, code);
    if (code != "0")
        return;
    // The report of the area, computed by south, its bucket times still date-times.
    const QVariantMap report = answer.data.toMap();
    QCOMPARE(report.value("areaName").toString(), QString("South hall"));
    const QVariantList times = report.value("sumListIn").toMap().value("dtList").toList();
    // 08:00 through 19:59:59 in 60-minute buckets is 12 buckets, for hours 8 to 19.
    QCOMPARE(times.size(), 12);
    // Checking the type shows that a bucket time arrives as a QDateTime, not as text.
    QCOMPARE(times.first().userType(), int(QMetaType::QDateTime));
    QCOMPARE(times.first().toDateTime(), QDateTime(QDate(2024, 3, 4), QTime(8, 0)));
}

void tst_RelayStations::wrongSecretGetsNothing()
{
    // The wrong secret still gets one answer, failing with code "-1" and no data.
    const Answer answer = relay(wrongSecret, areaReportPayload());
    QCOMPARE(answer.calls, 1);
    QVERIFY(!answer.success);
    QVERIFY(!answer.data.isValid());
    QCOMPARE(answer.code, QString("-1"));
    QVERIFY2(answer.message.contains("refused authentication"), qPrintable(answer.message));

    const QString log = m_dir.filePath("south/logs/pluginserver.log");
    // South writes its log on its own schedule, so the log is polled for up to 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains("(calls itself \"north\") failed authentication"), 10000);
    QVERIFY(!readFile(log).contains(stationSecret));
    QVERIFY(!readFile(log).contains(wrongSecret));
}

void tst_RelayStations::refusesABadSite_data()
{
    QTest::addColumn<QByteArray>("site"); // empty: no file at all
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("defect-names-its-key")
        << QByteArray(R"({"station": "x", "areas": [{"name": "no id"}]})") << QByteArray("areas[0].id: missing");
    QTest::newRow("other-stations-need-the-secret")
        << QByteArray(R"({"station": "x", "stations": [{"name": "y", "host": "127.0.0.1"}]})")
        << QByteArray("needs the station secret");
    // An empty site means no file is written, so the host is pointed at a path that does not
    // exist.
    QTest::newRow("missing-file") << QByteArray() << QByteArray("cannot read the site file");
}

void tst_RelayStations::refusesABadSite()
{
    // Each bad site must make the host exit with code 1 and print both the named defect and the
    // site path on stderr. The host runs without the station secret, which the second row relies
    // on.
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, expected);
    // A fresh directory per row, so no file from one row reaches the next.
    QTemporaryDir dir;
    const QString path = dir.filePath("site.json");
    if (!site.isEmpty())
        QVERIFY(writeFile(path, site));
    QProcess host;
    host.setProcessEnvironment(hostEnvironment());
    host.start(PLUGINSERVER_PATH, { "run", "--data", dir.filePath("data"), "--port", "0", "--site", path });
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitCode(), 1);
    const QByteArray error = host.readAllStandardError();
    QVERIFY2(error.contains(expected), error);
    QVERIFY2(error.contains(path.toLocal8Bit()), error);
}

QTEST_GUILESS_MAIN(tst_RelayStations)
#include "tst_relaystations.moc"
