// Reports over two stations, each a pluginserver of its own: an area whose counts live on
// "south" reported from "north" gives the same CSV files as the same subscription on south, and
// a north that does not hold the site's secret gets none of south's data.

#include "fixtures/RunningHost.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestHosts;

namespace {

const char stationSecret[] = "two-hosts-station-secret-0123456789";
const char wrongSecret[] = "not-this-sites-secret-9876543210";

const char hallName[] = "South \"hall\"";

QJsonObject area(const QString& id, const QString& name, const QString& camera, const QString& station = QString())
{
    const QJsonObject cameraEntry { { "id", camera }, { "rules", QJsonArray { "Door" } } };
    QJsonObject area { { "id", id }, { "name", name }, { "cameras", QJsonArray { cameraEntry } } };
    if (!station.isEmpty())
        area.insert("station", station);
    return area;
}

QJsonObject station(const QString& name, quint16 relayPort)
{
    return QJsonObject { { "name", name }, { "host", "127.0.0.1" }, { "relayPort", relayPort } };
}

QByteArray siteFile(const QString& name, const QJsonObject& other, const QJsonArray& areas)
{
    return QJsonDocument(QJsonObject { { "station", name },
                                       { "relayPort", 0 },
                                       { "relayListenAddress", "127.0.0.1" },
                                       { "relayTimeoutSeconds", 30 },
                                       { "stations", QJsonArray { other } },
                                       { "areas", areas } })
        .toJson();
}

QJsonObject subscription(const QJsonArray& areaIds, const QString& exportPath)
{
    return QJsonObject { { "ExportConfigId", "halls-today" }, { "ReportType", 0 },
                         { "ReportName", "Halls" },           { "ExportAreaIds", areaIds },
                         { "SendMail", false },                { "ExportFiles", true },
                         { "ExportPath", exportPath },         { "ExportChart", false },
                         { "ExportCSV", true },                { "DailyReport", true },
                         { "DailyReportTime", "06:30:00" },    { "ReportInterval", 60 } };
}

QProcessEnvironment withSecret(const QByteArray& secret)
{
    QProcessEnvironment env = hostEnvironment();
    env.insert("PLUGINSERVER_STATION_SECRET", QString::fromLatin1(secret));
    return env;
}

// The CSV files a report exported, by file name.
QMap<QString, QByteArray> exportedFiles(const QString& folder)
{
    QMap<QString, QByteArray> files;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({ "*.csv" }, QDir::Files))
        files.insert(name, readFile(dir.filePath(name)));
    return files;
}

} // namespace

class tst_StationReports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void otherStationsAreaEqualsItsOwnReport();
    void wrongSecretGetsNothing();

private:
    // Adds the subscription to host and reports today; files gets the exported CSV files by name.
    void reportToday(RunningHost& host, const QJsonArray& areaIds, const QString& exportPath,
                     QMap<QString, QByteArray>* files);

    QTemporaryDir m_dir;
    RunningHost m_south;
    QString m_northSiteFile;
    QString m_today;
};

void tst_StationReports::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_today = QDate::currentDate().toString("yyyyMMdd");
    // Twice today's entries the day before, at its first minute, which has passed whenever the
    // test runs: the trend is -50%.
    const QByteArray yesterday =
        "c9,Door_1min_in," + QDate::currentDate().addDays(-1).toString("yyyy-MM-dd").toLatin1() + " 00:00,"
        + QByteArray::number(2 * DoorEntries) + '\n';
    QVERIFY(writeFile(m_dir.filePath("counts.csv"), doorCounts("c9", QDate::currentDate()) + yesterday));
    // South never calls north here, so north's relay port in south's file is never used.
    QVERIFY(writeFile(m_dir.filePath("south.json"),
                      siteFile("south", station("north", 8643), { area("s1", hallName, "c9") })));
    QString error;
    QVERIFY2(importCounts(m_dir.filePath("south"), m_dir.filePath("south.json"), m_dir.filePath("counts.csv"), &error),
             qPrintable(error));
    QVERIFY2(m_south.start(m_dir.filePath("south"), m_dir.filePath("south.json"), withSecret(stationSecret), &error),
             qPrintable(error));
    // Only now is south's port known, which north's site file needs.
    const QByteArray address = readFile(m_dir.filePath("south/relay-address")).trimmed();
    const quint16 southPort = quint16(address.mid(address.lastIndexOf(':') + 1).toUInt());
    QVERIFY2(southPort != 0, address);
    m_northSiteFile = m_dir.filePath("north.json");
    const QJsonArray northAreas { area("n1", "North gate", "c1"), area("s1", hallName, "c9", "south") };
    QVERIFY(writeFile(m_northSiteFile, siteFile("north", station("south", southPort), northAreas)));
}

void tst_StationReports::cleanupTestCase()
{
    QVERIFY(m_south.stop());
}

void tst_StationReports::reportToday(RunningHost& host, const QJsonArray& areaIds, const QString& exportPath,
                                     QMap<QString, QByteArray>* files)
{
    QString error;
    const QJsonObject added = host.request("AddReportConfig", subscription(areaIds, exportPath), &error);
    QVERIFY2(added.value("code") == "0", qPrintable(error + QJsonDocument(added).toJson()));
    const QJsonObject now { { "ExportConfigId", "halls-today" }, { "ScheduleType", 0 } };
    const QJsonObject sent = host.request("SendReportNow", now, &error);
    QVERIFY2(sent.value("code") == "0", qPrintable(error + QJsonDocument(sent).toJson()));
    *files = exportedFiles(exportPath + "/Halls");
}

void tst_StationReports::otherStationsAreaEqualsItsOwnReport()
{
    RunningHost north;
    QString error;
    QVERIFY2(north.start(m_dir.filePath("north"), m_northSiteFile, withSecret(stationSecret), &error),
             qPrintable(error));
    QMap<QString, QByteArray> fromNorth, fromSouth;
    reportToday(north, { "s1" }, m_dir.filePath("north-export"), &fromNorth);
    if (QTest::currentTestFailed())
        return;
    reportToday(m_south, { "s1" }, m_dir.filePath("south-export"), &fromSouth);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(north.stop());

    const QStringList expectedNames { m_today + "_In.csv", m_today + "_Out.csv", m_today + "_Remain.csv",
                                      m_today + "_Summary.csv" };
    QCOMPARE(fromSouth.keys(), expectedNames);
    QCOMPARE(fromNorth.keys(), expectedNames);
    for (const QString& name : expectedNames)
        QVERIFY2(fromNorth.value(name) == fromSouth.value(name),
                 qPrintable(name + ":\nnorth:\n" + fromNorth.value(name) + "\nsouth:\n" + fromSouth.value(name)));

    // The counts imported into south, hour by hour and in all.
    const QByteArray entries = fromNorth.value(m_today + "_In.csv");
    QVERIFY2(entries.startsWith("\"In\",\"South \"\"hall\"\"\",\"Total\"\n"), entries);
    QVERIFY2(entries.contains("\n\"9:00\",27,27\n\"10:00\",30,30\n"), entries);
    QVERIFY2(entries.endsWith(QByteArray("\n\"Total\",%1,%1\n").replace("%1", QByteArray::number(DoorEntries))),
             entries);
    QVERIFY2(fromNorth.value(m_today + "_Out.csv").endsWith(
                 QByteArray("\n\"Total\",%1,%1\n").replace("%1", QByteArray::number(DoorExits))),
             fromNorth.value(m_today + "_Out.csv"));
    const QByteArray summary = fromNorth.value(m_today + "_Summary.csv");
    QVERIFY2(summary.contains("\n\"All Visit\"," + QByteArray::number(DoorEntries)), summary);
    QVERIFY2(summary.contains("\n\"Trend\",\"-50%\",\"\""), summary);
    // 9 to 16 present in the hours 9:00 to 16:00 over 300 entries: 20 minutes once 17:00 has
    // passed; during one of those hours it counts only as far as it has got (17 at the least).
    const int at = summary.indexOf("\n\"Duration of stay\",");
    QVERIFY2(at >= 0, summary);
    const QByteArray duration = summary.mid(at).split('\n').value(1).split(',').value(1);
    QVERIFY2(duration.toInt() >= 17 && duration.toInt() <= 20, summary);
}

void tst_StationReports::wrongSecretGetsNothing()
{
    RunningHost north;
    QString error;
    QVERIFY2(north.start(m_dir.filePath("north-wrong"), m_northSiteFile, withSecret(wrongSecret), &error),
             qPrintable(error));
    // With an area of its own the report still goes out, so what is missing is south's area only.
    QMap<QString, QByteArray> files;
    reportToday(north, { "n1", "s1" }, m_dir.filePath("north-wrong-export"), &files);
    if (QTest::currentTestFailed())
        return;
    const QByteArray northLog = north.log();
    QVERIFY(north.stop());

    const QByteArray entries = files.value(m_today + "_In.csv");
    QVERIFY2(entries.startsWith("\"In\",\"North gate\",\"Total\"\n"), entries);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(!it.value().contains("South"), qPrintable(it.key() + ":\n" + it.value()));
    QVERIFY2(northLog.contains("area id (s1) failed"), northLog);
    QTRY_VERIFY_WITH_TIMEOUT(m_south.log().contains("(calls itself \"north\") failed authentication"), 30000);
    QVERIFY(!m_south.log().contains(wrongSecret));
    QVERIFY(!m_south.log().contains(stationSecret));
}

QTEST_GUILESS_MAIN(tst_StationReports)
#include "tst_stationreports.moc"
