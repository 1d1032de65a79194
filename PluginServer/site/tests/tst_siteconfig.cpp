// The site file: what a complete file gives, the defaults, each defect with the key path that
// names it, and where the station secret and the other services' passwords come from.

#include "SiteConfig.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Covers every top-level section at once and leaves gaps on purpose: station east has no
// relayPort, camera c2 and area a3 have no name, area a2 names this station explicitly, and
// secretFile and outboxDir are relative, so the checks can see them joined to baseDir.
const char completeSite[] = R"({
  "station": "north",
  "relayPort": 9100,
  "relayListenAddress": "127.0.0.1",
  "relayTimeoutSeconds": 20,
  "secretFile": "secrets/station-secret",
  "stations": [
    {"name": "south", "host": "10.0.0.12", "relayPort": 9200},
    {"name": "east", "host": "east.example.com"}
  ],
  "areas": [
    {"id": "a1", "name": "Entrance", "cameras": [
      {"id": "c1", "name": "Left door", "rules": ["Door"]},
      {"id": "c2", "rules": ["Door", "Line"], "heatmap": true}]},
    {"id": "a2", "name": "Own by name", "station": "north", "cameras": []},
    {"id": "a3", "station": "south", "cameras": [{"id": "c1", "rules": ["Door"]}]}
  ],
  "mail": {"outboxDir": "outbox"},
  "heatmapCameras": ["c1"]
})";

// Returns false if opening, a short write or setting the permissions fails, so each caller wraps
// it in QVERIFY and stops rather than testing against a file that is not as intended. The content
// is flushed when file goes out of scope at the end of this function.
bool writeFile(const QString& path, const QByteArray& content, QFileDevice::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.setPermissions(permissions);
}

} // namespace

// Each private slot is one test; a slot ending in _data builds the rows that QFETCH hands to the
// slot of the same name, which then runs once per row.
class tst_SiteConfig : public QObject
{
    Q_OBJECT

private slots:
    void readsACompleteFile();
    void fillsDefaults();
    void namesTheDefect_data();
    void namesTheDefect();
    void loadNamesTheFile();
    void findsTheStationSecret_data();
    void findsTheStationSecret();
    void readsTheEventDatabase_data();
    void readsTheEventDatabase();
    void findsTheEventDatabasePassword_data();
    void findsTheEventDatabasePassword();
    void readsTheFirstLineOfASecretFile_data();
    void readsTheFirstLineOfASecretFile();
    void readsTheMailSettings_data();
    void readsTheMailSettings();
    void findsTheSmtpPassword_data();
    void findsTheSmtpPassword();
};

void tst_SiteConfig::readsACompleteFile()
{
    SiteConfig site;
    QString error;
    // baseDir is only text here, so no such folder needs to exist; the relative
    // "secrets/station-secret" comes out as "/etc/site/secrets/station-secret".
    QVERIFY2(SiteConfig::parse(completeSite, "/etc/site", &site, &error), qPrintable(error));
    QCOMPARE(site.stationName, QString("north"));
    QCOMPARE(site.relayPort, quint16(9100));
    QCOMPARE(site.relayListenAddress, QString("127.0.0.1"));
    QCOMPARE(site.relayTimeoutSeconds, 20);
    QCOMPARE(site.secretFile, QString("/etc/site/secrets/station-secret"));
    QVERIFY(site.fromFile);

    // Only the two listed stations are counted; this station's own name is not added to stations,
    // so station("north") gives null below.
    QCOMPARE(site.stations.size(), 2);
    QCOMPARE(site.station("south")->host, QString("10.0.0.12"));
    QCOMPARE(site.station("south")->relayPort, quint16(9200));
    // east gave no relayPort, so it takes DefaultRelayPort (8643) rather than 0.
    QCOMPARE(site.station("east")->relayPort, SiteConfig::DefaultRelayPort);
    QVERIFY(!site.station("north"));

    QCOMPARE(site.areas.size(), 3);
    const SiteArea& entrance = site.areas[0];
    QCOMPARE(entrance.cameras.size(), 2);
    // Camera c2 gives no name, so its id becomes its name; area a3 further down gets its id as
    // name by the same rule.
    QCOMPARE(entrance.cameras[1].name, QString("c2"));
    QCOMPARE(entrance.cameras[1].rules, QStringList({ "Door", "Line" }));
    QCOMPARE(site.areas[2].name, QString("a3"));
    // Relay paths: none for this station's areas, named by station or not; the owner's name otherwise.
    QCOMPARE(site.relayPath(site.areas[0]), QString());
    // a2 names "north", this station's own name, and a1 names no station; both get an empty relay
    // path.
    QCOMPARE(site.relayPath(site.areas[1]), QString());
    QCOMPARE(site.relayPath(site.areas[2]), QString("south"));
    // The relative "outbox" is joined to baseDir just like secretFile.
    QCOMPARE(site.mail.outboxDir, QString("/etc/site/outbox"));
}

void tst_SiteConfig::fillsDefaults()
{
    SiteConfig site;
    QString error;
    // The smallest accepted file: only "station" is required.
    QVERIFY2(SiteConfig::parse(R"({"station": "solo"})", "/tmp", &site, &error), qPrintable(error));
    QCOMPARE(site.relayPort, SiteConfig::DefaultRelayPort);
    // Literal numbers pin the defaults themselves, so changing a default constant fails these
    // comparisons instead of passing silently.
    QCOMPARE(site.relayTimeoutSeconds, 60);
    QVERIFY(site.relayListenAddress.isEmpty());
    QVERIFY(site.secretFile.isEmpty());
    QVERIFY(site.stations.isEmpty());
    QVERIFY(site.areas.isEmpty());
    QCOMPARE(site.reports.heatmapSnapshotTimeoutSeconds, 60);
    QCOMPARE(site.reports.heatmapDrawingLimit, 4);
    QCOMPARE(site.reports.chartTimeoutSeconds, 120);
    QCOMPARE(site.reports.catchUpDays, 7);
    QCOMPARE(site.runs.keepDays, 30);
    // The same site object is parsed into again; keepDays 0 is accepted and kept, not swapped for
    // the default, because 0 means keep nothing.
    QVERIFY2(SiteConfig::parse(R"({"station": "solo", "runs": {"keepDays": 0}})", "/tmp", &site, &error),
             qPrintable(error));
    QCOMPARE(site.runs.keepDays, 0);
    // Only two reports keys are given; the checks after show the other two keep their defaults
    // instead of being zeroed.
    QVERIFY2(SiteConfig::parse(R"({"station": "solo", "reports": {"heatmapDrawingLimit": 2, "chartTimeoutSeconds": 30}})",
                               "/tmp", &site, &error),
             qPrintable(error));
    QCOMPARE(site.reports.heatmapSnapshotTimeoutSeconds, 60);
    QCOMPARE(site.reports.heatmapDrawingLimit, 2);
    QCOMPARE(site.reports.chartTimeoutSeconds, 30);
    QCOMPARE(site.reports.catchUpDays, 7);
    // catchUpDays 0 is within range and is kept, meaning no missed due times are run.
    QVERIFY2(SiteConfig::parse(R"({"station": "solo", "reports": {"catchUpDays": 0}})", "/tmp", &site, &error),
             qPrintable(error));
    QCOMPARE(site.reports.catchUpDays, 0);
}

void tst_SiteConfig::namesTheDefect_data()
{
    // Each row holds a site with one defect and the expected start of the error, which begins with
    // the key path of the defect.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expected");
    const QByteArray south = R"("stations": [{"name": "south", "host": "127.0.0.1"}])";
    // Wraps the given area objects into a site of station "north", so each area row varies only
    // the area text.
    auto withArea = [](const QByteArray& area) { return R"({"station": "north", "areas": [)" + area + "]}"; };

    QTest::newRow("not-json") << QByteArray("{\n  \"station\": north\n}") << "not valid JSON at line 2, column";
    QTest::newRow("top-level-list") << QByteArray("[]") << "the top level must be an object";
    QTest::newRow("station-missing") << QByteArray("{}") << "station: missing";
    QTest::newRow("station-empty") << QByteArray(R"({"station": " "})") << "station: must be a non-empty string";
    // 70000 is above the top-level range 0 to 65535; a listed station's relayPort must be 1 to
    // 65535, so 0 is accepted only at the top level.
    QTest::newRow("relay-port-too-large") << QByteArray(R"({"station": "n", "relayPort": 70000})")
                                          << "relayPort: must be a whole number from 0 to 65535";
    // A fraction and a number in quotes fail with the same prefix: text is not converted to a
    // number.
    QTest::newRow("relay-port-fraction") << QByteArray(R"({"station": "n", "relayPort": 80.5})")
                                         << "relayPort: must be a whole number";
    QTest::newRow("relay-port-text") << QByteArray(R"({"station": "n", "relayPort": "80"})")
                                     << "relayPort: must be a whole number";
    // Host names are not resolved here: "localhost" is refused, only an IP address passes.
    QTest::newRow("listen-address-not-ip") << QByteArray(R"({"station": "n", "relayListenAddress": "localhost"})")
                                           << "relayListenAddress: must be an IP address";
    // Ranges checked in these rows: relayTimeoutSeconds 1 to 86400, heatmapDrawingLimit 1 to 64,
    // heatmapSnapshotTimeoutSeconds 1 to 3600, catchUpDays 0 to 366, keepDays 0 to 3650.
    QTest::newRow("timeout-zero") << QByteArray(R"({"station": "n", "relayTimeoutSeconds": 0})")
                                  << "relayTimeoutSeconds: must be a whole number from 1 to 86400";
    QTest::newRow("reports-not-an-object") << QByteArray(R"({"station": "n", "reports": 4})")
                                           << "reports: must be an object";
    // Keys inside "reports" must be known; a shortened "chartTimeout" is reported with its dotted
    // path rather than ignored.
    QTest::newRow("reports-unknown-key") << QByteArray(R"({"station": "n", "reports": {"chartTimeout": 5}})")
                                         << "reports.chartTimeout: unknown key";
    QTest::newRow("drawing-limit-zero") << QByteArray(R"({"station": "n", "reports": {"heatmapDrawingLimit": 0}})")
                                        << "reports.heatmapDrawingLimit: must be a whole number from 1 to 64";
    QTest::newRow("snapshot-timeout-text")
        << QByteArray(R"({"station": "n", "reports": {"heatmapSnapshotTimeoutSeconds": "60"}})")
        << "reports.heatmapSnapshotTimeoutSeconds: must be a whole number from 1 to 3600";
    QTest::newRow("catch-up-days-negative") << QByteArray(R"({"station": "n", "reports": {"catchUpDays": -1}})")
                                            << "reports.catchUpDays: must be a whole number from 0 to 366";
    QTest::newRow("runs-not-an-object") << QByteArray(R"({"station": "n", "runs": []})") << "runs: must be an object";
    QTest::newRow("runs-unknown-key") << QByteArray(R"({"station": "n", "runs": {"keep": 5}})")
                                      << "runs.keep: unknown key";
    QTest::newRow("keep-days-negative") << QByteArray(R"({"station": "n", "runs": {"keepDays": -1}})")
                                        << "runs.keepDays: must be a whole number from 0 to 3650";
    QTest::newRow("stations-not-a-list") << QByteArray(R"({"station": "n", "stations": {}})")
                                         << "stations: must be a list";
    // The error path carries the list index, here the first station.
    QTest::newRow("station-without-host") << QByteArray(R"({"station": "n", "stations": [{"name": "s"}]})")
                                          << "stations[0].host: missing";
    QTest::newRow("station-port-zero")
        << QByteArray(R"({"station": "n", "stations": [{"name": "s", "host": "h", "relayPort": 0}]})")
        << "stations[0].relayPort: must be a whole number from 1 to 65535";
    // The list of other stations must not repeat this station's own name.
    QTest::newRow("station-named-like-this-one")
        << QByteArray(R"({"station": "n", "stations": [{"name": "n", "host": "h"}]})")
        << "stations[0].name: \"n\" is this station's own name";
    // For a repeated name the later entry's index is reported.
    QTest::newRow("station-named-twice")
        << QByteArray(R"({"station": "n", "stations": [{"name": "s", "host": "h"}, {"name": "s", "host": "i"}]})")
        << "stations[1].name: \"s\" is named twice";
    QTest::newRow("area-not-an-object") << withArea("3") << "areas[0]: must be an object";
    QTest::newRow("area-without-id") << withArea(R"({"name": "x"})") << "areas[0].id: missing";
    // Area ids are unique across the whole site; the later area is the one named.
    QTest::newRow("area-id-twice") << withArea(R"({"id": "a"}, {"id": "a"})")
                                   << "areas[1].id: \"a\" is used by an earlier area";
    // "south" is defined so that the only defect is the unknown station "west".
    QTest::newRow("area-of-unknown-station")
        << QByteArray(R"({"station": "north", )" + south + R"(, "areas": [{"id": "a", "station": "west"}]})")
        << "areas[0].station: \"west\" is neither this station nor one of \"stations\"";
    QTest::newRow("cameras-not-a-list") << withArea(R"({"id": "a", "cameras": "c1"})")
                                        << "areas[0].cameras: must be a list";
    QTest::newRow("camera-without-id") << withArea(R"({"id": "a", "cameras": [{"rules": ["Door"]}]})")
                                       << "areas[0].cameras[0].id: missing";
    // Camera ids are unique only within an area: completeSite uses c1 in both a1 and a3 and
    // parses.
    QTest::newRow("camera-twice-in-area")
        << withArea(R"({"id": "a", "cameras": [{"id": "c", "rules": ["Door"]}, {"id": "c", "rules": ["Door"]}]})")
        << "areas[0].cameras[1].id: \"c\" is already a camera of this area";
    QTest::newRow("camera-without-rules") << withArea(R"({"id": "a", "cameras": [{"id": "c"}]})")
                                          << "areas[0].cameras[0].rules: missing";
    // A missing rules key and an empty rules list give different messages.
    QTest::newRow("camera-with-no-rule") << withArea(R"({"id": "a", "cameras": [{"id": "c", "rules": []}]})")
                                         << "areas[0].cameras[0].rules: must name at least one rule";
    // Each rule must be a non-empty string; the bad rule's index is reported.
    QTest::newRow("rule-not-text") << withArea(R"({"id": "a", "cameras": [{"id": "c", "rules": ["Door", 1]}]})")
                                   << "areas[0].cameras[0].rules[1]: must be a non-empty string";
    // Wraps an eventDatabase object into a site of station "n", so each row varies only that
    // object.
    auto withEventDatabase = [](const QByteArray& object) {
        return R"({"station": "n", "eventDatabase": )" + object + "}";
    };
    // Once "eventDatabase" is present, its url is required.
    QTest::newRow("event-database-without-url") << withEventDatabase("{}") << "eventDatabase.url: missing";
    // "password" is not a key of eventDatabase: the password comes only from the environment or
    // passwordFile.
    QTest::newRow("event-database-unknown-key")
        << withEventDatabase(R"({"url": "postgresql://u@h/db", "password": "x"})")
        << "eventDatabase.password: unknown key";
    QTest::newRow("event-database-not-postgresql") << withEventDatabase(R"({"url": "mysql://u@h/db"})")
                                                   << "eventDatabase.url: must be postgresql://USER@HOST:PORT/DATABASE";
    // The url is kept as written, so a user:password in it is refused.
    QTest::newRow("event-database-password-in-url") << withEventDatabase(R"({"url": "postgresql://u:pw@h/db"})")
                                                    << "eventDatabase.url: must not hold a password";
    QTest::newRow("event-database-without-database") << withEventDatabase(R"({"url": "postgresql://u@h"})")
                                                     << "eventDatabase.url: must name the database";
    // Query parameters are checked by name; "options" is refused while "host" is accepted in
    // readsTheEventDatabase.
    QTest::newRow("event-database-unknown-parameter")
        << withEventDatabase(R"({"url": "postgresql://u@h/db?options=-c"})")
        << "eventDatabase.url: unknown parameter \"options\"";
    // connectTimeoutSeconds starts at 2; 1 is refused.
    QTest::newRow("event-database-connect-timeout-below-2")
        << withEventDatabase(R"({"url": "postgresql://u@h/db", "connectTimeoutSeconds": 1})")
        << "eventDatabase.connectTimeoutSeconds: must be a whole number from 2 to 600";
}

void tst_SiteConfig::namesTheDefect()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    SiteConfig site;
    // A preset value shows that a failing parse leaves site as it was instead of half filled.
    site.stationName = "untouched";
    QString error;
    QVERIFY(!SiteConfig::parse(json, "/tmp", &site, &error));
    // startsWith works because parse puts no file name before the key path; load adds it.
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    QCOMPARE(site.stationName, QString("untouched"));
}

void tst_SiteConfig::loadNamesTheFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("site.json");
    // The area id 7 is a number, so the message says it must be a non-empty string.
    QVERIFY(writeFile(path, R"({"station": "n", "areas": [{"id": 7}]})", QFile::ReadOwner | QFile::WriteOwner));
    SiteConfig site;
    QString error;
    QVERIFY(!SiteConfig::load(path, &site, &error));
    // load's message is parse's message with "site file PATH: " in front.
    QCOMPARE(error, QString("site file %1: areas[0].id: must be a non-empty string").arg(path));

    // A missing file gives a read error naming the path, not a key path.
    QVERIFY(!SiteConfig::load(dir.filePath("absent.json"), &site, &error));
    QVERIFY2(error.startsWith("cannot read the site file " + dir.filePath("absent.json")), qPrintable(error));
}

void tst_SiteConfig::findsTheStationSecret_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QByteArray>("fileContent"); // empty: no secretFile in the site
    QTest::addColumn<int>("filePermissions");
    QTest::addColumn<bool>("otherStations");
    QTest::addColumn<QByteArray>("expectedSecret");
    QTest::addColumn<QString>("expectedError");

    // Owner read and write only; any group or other bit makes the file refused.
    const int ownerOnly = int(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray secret = "0123456789abcdef-secret";
    // Secret from the environment only; no secretFile is set.
    QTest::newRow("from-the-environment") << secret << QByteArray() << ownerOnly << true << secret << QString();
    // Both sources present: the environment wins and the file is not used.
    QTest::newRow("environment-before-file")
        << secret << QByteArray("file-secret-0123456789\n") << ownerOnly << true << secret << QString();
    // Leading spaces and the line break are dropped from the station secret, unlike the event
    // database and SMTP rows, which keep spaces.
    QTest::newRow("from-an-owner-only-file")
        << QByteArray() << QByteArray("  file-secret-0123456789\n") << ownerOnly << true
        << QByteArray("file-secret-0123456789") << QString();
    // The group read bit alone refuses the file, though its content is a valid secret; the output
    // stays empty.
    QTest::newRow("file-readable-by-the-group")
        << QByteArray() << secret << int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup) << true
        << QByteArray() << "must be readable by its owner only";
    // "short" has 5 characters, below MinimumSecretLength 16; it is refused even with no other
    // stations.
    QTest::newRow("too-short") << QByteArray("short") << QByteArray() << ownerOnly << false << QByteArray()
                               << "is shorter than 16 characters";
    // Other stations and no secret from either source: loading fails.
    QTest::newRow("needed-by-other-stations") << QByteArray() << QByteArray() << ownerOnly << true << QByteArray()
                                              << "needs the station secret";
    // A lone station needs no secret: success with an empty one.
    QTest::newRow("not-needed-by-a-lone-station") << QByteArray() << QByteArray() << ownerOnly << false
                                                  << QByteArray() << QString();
}

void tst_SiteConfig::findsTheStationSecret()
{
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, fileContent);
    QFETCH(int, filePermissions);
    QFETCH(bool, otherStations);
    QFETCH(QByteArray, expectedSecret);
    QFETCH(QString, expectedError);

    QTemporaryDir dir;
    SiteConfig site;
    site.stationName = "north";
    // One other station makes the secret required.
    if (otherStations)
        site.stations.append({ "south", "127.0.0.1", 9000 });
    if (!fileContent.isEmpty()) {
        site.secretFile = dir.filePath("secret");
        QVERIFY(writeFile(site.secretFile, fileContent, QFile::Permissions(filePermissions)));
    }
    // Each row sets or clears the variable so the caller's environment cannot leak into the
    // result.
    if (environment.isEmpty())
        qunsetenv("PLUGINSERVER_STATION_SECRET");
    else
        qputenv("PLUGINSERVER_STATION_SECRET", environment);

    // Preset so the test sees the output replaced in every row, emptied when there is no secret or
    // an error.
    QByteArray secret = "stale";
    QString error;
    const bool ok = site.loadStationSecret(&secret, &error);
    // Cleared before comparing, because a failing QCOMPARE returns from the slot and would leave
    // the variable set for later tests.
    qunsetenv("PLUGINSERVER_STATION_SECRET");
    QCOMPARE(ok, expectedError.isEmpty());
    QVERIFY2(error.contains(expectedError), qPrintable(error));
    QCOMPARE(secret, expectedSecret);
    // The secret itself never appears in a message.
    QVERIFY(!error.contains(fileContent.trimmed()) || fileContent.isEmpty());
}

void tst_SiteConfig::readsTheEventDatabase_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("database");

    // Host, port, user and database are all split out of the url.
    QTest::newRow("host-and-port") << "postgresql://reports@db.example.com:5433/counts" << "db.example.com" << 5433
                                   << "reports" << "counts";
    QTest::newRow("default-port") << "postgres://reports@10.0.0.5/counts" << "10.0.0.5" << 5432 << "reports"
                                  << "counts";
    // The host query parameter replaces the url's host with the folder of the server's socket.
    QTest::newRow("socket-folder") << "postgresql://reports@localhost/counts?host=/var/run/postgresql"
                                   << "/var/run/postgresql" << 5432 << "reports" << "counts";
}

void tst_SiteConfig::readsTheEventDatabase()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, database);

    SiteConfig site;
    QString error;
    // The url is put into the JSON unescaped, which works because no row holds a quote or
    // backslash; "pw" is relative and becomes "/etc/site/pw".
    const QByteArray json = QStringLiteral(R"({"station": "n", "eventDatabase": {"url": "%1", "passwordFile": "pw",
                                               "queryTimeoutSeconds": 30}})")
                                .arg(url)
                                .toUtf8();
    QVERIFY2(SiteConfig::parse(json, "/etc/site", &site, &error), qPrintable(error));
    QVERIFY(site.eventDatabase.usesServer());
    QCOMPARE(site.eventDatabase.host, host);
    QCOMPARE(site.eventDatabase.port, port);
    QCOMPARE(site.eventDatabase.user, user);
    QCOMPARE(site.eventDatabase.database, database);
    QCOMPARE(site.eventDatabase.passwordFile, QString("/etc/site/pw"));
    QCOMPARE(site.eventDatabase.queryTimeoutSeconds, 30);
    // Not given in the file, so connectTimeoutSeconds keeps its default of 10.
    QCOMPARE(site.eventDatabase.connectTimeoutSeconds, 10);

    // Parsing into the same site without eventDatabase clears the earlier url, so earlier settings
    // do not carry over.
    QVERIFY2(SiteConfig::parse(R"({"station": "n"})", "/etc/site", &site, &error), qPrintable(error));
    QVERIFY(!site.eventDatabase.usesServer());
}

void tst_SiteConfig::findsTheEventDatabasePassword_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QByteArray>("fileContent"); // empty: no passwordFile
    QTest::addColumn<int>("filePermissions");
    QTest::addColumn<QString>("expectedPassword");
    QTest::addColumn<QString>("expectedError");

    const int ownerOnly = int(QFile::ReadOwner | QFile::WriteOwner);
    // The environment wins over the file and its value is kept with its space.
    QTest::newRow("from-the-environment") << QByteArray("env pw") << QByteArray("file-pw\n") << ownerOnly << "env pw"
                                          << QString();
    // Spaces around the password are kept; only the line break is removed.
    QTest::newRow("from-an-owner-only-file") << QByteArray() << QByteArray(" file pw \n") << ownerOnly << " file pw "
                                             << QString();
    // A read bit for others refuses the file.
    QTest::newRow("file-readable-by-others") << QByteArray() << QByteArray("file-pw")
                                             << int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther)
                                             << QString() << "must be readable by its owner only";
    // Neither source: success with an empty password.
    QTest::newRow("none") << QByteArray() << QByteArray() << ownerOnly << QString() << QString();
}

void tst_SiteConfig::findsTheEventDatabasePassword()
{
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, fileContent);
    QFETCH(int, filePermissions);
    QFETCH(QString, expectedPassword);
    QFETCH(QString, expectedError);

    QTemporaryDir dir;
    SiteConfig site;
    site.eventDatabase.url = "postgresql://u@h/db";
    if (!fileContent.isEmpty()) {
        site.eventDatabase.passwordFile = dir.filePath("pw");
        QVERIFY(writeFile(site.eventDatabase.passwordFile, fileContent, QFile::Permissions(filePermissions)));
    }
    if (environment.isEmpty())
        qunsetenv("PLUGINSERVER_EVENTDB_PASSWORD");
    else
        qputenv("PLUGINSERVER_EVENTDB_PASSWORD", environment);
    // Preset so a success row shows the output was replaced.
    QString password = "stale";
    QString error;
    const bool ok = site.loadEventDatabasePassword(&password, &error);
    qunsetenv("PLUGINSERVER_EVENTDB_PASSWORD");
    QCOMPARE(ok, expectedError.isEmpty());
    // On success the password is compared; on failure the error must name the cause without
    // showing the file's content "file-pw".
    if (ok) {
        QCOMPARE(password, expectedPassword);
    } else {
        QVERIFY2(error.contains(expectedError), qPrintable(error));
        QVERIFY2(!error.contains("file-pw"), qPrintable(error));
    }
}

// Every secret file (station secret, event database password, SMTP password through the same
// reader) holds its secret on the first line; a file saved without a final line break holds it whole.
void tst_SiteConfig::readsTheFirstLineOfASecretFile_data()
{
    QTest::addColumn<QByteArray>("fileContent");
    QTest::addColumn<QByteArray>("expectedSecret");

    const QByteArray secret = "secret-0123456789 pw";
    QTest::newRow("no-final-line-break") << secret << secret;
    QTest::newRow("final-line-break") << secret + "\n" << secret;
    // A Windows line break is removed whole, the carriage return included.
    QTest::newRow("windows-line-break") << secret + "\r\n" << secret;
    // Only the first line is the secret; the rest of the file is ignored.
    QTest::newRow("lines-after-the-first") << secret + "\nsecond line\n" << secret;
    QTest::newRow("blank-lines-after-the-first") << secret + "\n\n\n" << secret;
    // The shortest content and no line break: the single byte is the whole secret.
    QTest::newRow("one-character-no-line-break") << QByteArray("x") << QByteArray("x");
}

void tst_SiteConfig::readsTheFirstLineOfASecretFile()
{
    QFETCH(QByteArray, fileContent);
    QFETCH(QByteArray, expectedSecret);

    QTemporaryDir dir;
    const QString path = dir.filePath("secret");
    QVERIFY(writeFile(path, fileContent, QFile::ReadOwner | QFile::WriteOwner));
    // Both variables are cleared so the file is the only source; a set variable would win.
    qunsetenv("PLUGINSERVER_STATION_SECRET");
    qunsetenv("PLUGINSERVER_EVENTDB_PASSWORD");

    QString error;
    SiteConfig site;
    site.eventDatabase.url = "postgresql://u@h/db";
    site.eventDatabase.passwordFile = path;
    QString password;
    // The password comes back as QString and is compared as UTF-8 bytes.
    QVERIFY2(site.loadEventDatabasePassword(&password, &error), qPrintable(error));
    QCOMPARE(password.toUtf8(), expectedSecret);

    // The station secret is checked only when long enough, since shorter ones are refused; the
    // one-character row skips it.
    if (expectedSecret.size() >= SiteConfig::MinimumSecretLength) {
        site.stationName = "north";
        site.stations.append({ "south", "127.0.0.1", 9000 });
        site.secretFile = path;
        QByteArray stationSecret;
        QVERIFY2(site.loadStationSecret(&stationSecret, &error), qPrintable(error));
        QCOMPARE(stationSecret, expectedSecret);
    }

    // The SMTP password's reader.
    QByteArray read = "stale";
    // The static reader gives the same result; its text argument only names the file in errors.
    QVERIFY2(SiteConfig::readSecretFile(path, "the test secret file", &read, &error), qPrintable(error));
    QCOMPARE(read, expectedSecret);
}

void tst_SiteConfig::readsTheMailSettings_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("smtpUrl");
    QTest::addColumn<QString>("passwordFile");
    QTest::addColumn<int>("timeout");

    // No mail object: no SMTP url, and the timeout stays at its default of 60.
    QTest::newRow("no-mail-object") << QByteArray(R"({"station": "solo"})") << "" << "" << "" << 60;
    // smtps with a port is accepted; the relative passwordFile is joined to baseDir "/site".
    QTest::newRow("smtp-with-login")
        << QByteArray(R"({"station": "solo", "mail": {"smtpUrl": "smtps://mail.example.com:465", "user": "reports",
                                   "passwordFile": "secret/smtp", "timeoutSeconds": 20}})")
        << "" << "smtps://mail.example.com:465" << "/site/secret/smtp" << 20;
    // Keys are case sensitive: "smtpURL" is unknown.
    QTest::newRow("unknown-key") << QByteArray(R"({"station": "solo", "mail": {"smtpURL": "smtp://x"}})") << "mail.smtpURL: unknown key"
                                 << "" << "" << 0;
    // smtpUrl may carry neither a user nor a password; the user goes in "user".
    QTest::newRow("password-in-url") << QByteArray(R"({"station": "solo", "mail": {"smtpUrl": "smtp://u:pw@mail.example.com"}})")
                                     << "must not hold a user or password" << "" << "" << 0;
    QTest::newRow("other-scheme") << QByteArray(R"({"station": "solo", "mail": {"smtpUrl": "http://mail.example.com"}})")
                                  << "mail.smtpUrl: must be smtp://" << "" << "" << 0;
    // On failing rows the last three columns are not read.
    QTest::newRow("timeout-zero") << QByteArray(R"({"station": "solo", "mail": {"timeoutSeconds": 0}})") << "mail.timeoutSeconds: must be a whole number"
                                  << "" << "" << 0;
    QTest::newRow("user-not-string") << QByteArray(R"({"station": "solo", "mail": {"user": 7}})") << "mail.user: must be a string"
                                     << "" << "" << 0;
    // Empty strings are accepted and treated as absent: no SMTP, default timeout.
    QTest::newRow("empty-values-unused")
        << QByteArray(R"({"station": "solo", "mail": {"smtpUrl": "", "user": "", "passwordFile": ""}})") << "" << "" << ""
        << 60;
}

void tst_SiteConfig::readsTheMailSettings()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QFETCH(QString, smtpUrl);
    QFETCH(QString, passwordFile);
    QFETCH(int, timeout);

    SiteConfig site;
    QString actual;
    const bool read = SiteConfig::parse(json, "/site", &site, &actual);
    QCOMPARE(read, error.isEmpty());
    const MailSettings& settings = site.mail;
    // On failure only the message is checked, by contains, since the expected text may sit after
    // the key path.
    if (!read) {
        QVERIFY2(actual.contains(error), qPrintable(actual));
        return;
    }
    QCOMPARE(settings.smtpUrl, smtpUrl);
    QCOMPARE(settings.usesSmtp(), !smtpUrl.isEmpty());
    QCOMPARE(settings.passwordFile, passwordFile);
    QCOMPARE(settings.timeoutSeconds, timeout);
    // Without "outboxDir" the host chooses the folder.
    QCOMPARE(settings.outboxDir, QString());
}

void tst_SiteConfig::findsTheSmtpPassword_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QByteArray>("fileContent"); // empty: no file
    QTest::addColumn<int>("permissions");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("error");

    // Owner read and write only; the group row adds the group read bit.
    const int ownerOnly = int(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const int groupReadable = ownerOnly | int(QFileDevice::ReadGroup);
    // No user: no password is needed, so loading succeeds with none.
    QTest::newRow("no-login") << "" << QByteArray() << QByteArray() << ownerOnly << QByteArray() << "";
    QTest::newRow("environment-wins") << "reports" << QByteArray("from-env") << QByteArray("from-file\n") << ownerOnly
                                      << QByteArray("from-env") << "";
    // The line break goes, spaces around the password stay.
    QTest::newRow("owner-only-file") << "reports" << QByteArray() << QByteArray(" pass word \r\n") << ownerOnly
                                     << QByteArray(" pass word ") << "";
    QTest::newRow("file-without-line-break") << "reports" << QByteArray() << QByteArray("pw-Secret-42") << ownerOnly
                                             << QByteArray("pw-Secret-42") << "";
    QTest::newRow("group-readable-file") << "reports" << QByteArray() << QByteArray("pw-Secret-42\n") << groupReadable
                                         << QByteArray() << "readable by its owner only";
    // A user with neither a variable nor a file fails.
    QTest::newRow("no-password") << "reports" << QByteArray() << QByteArray() << ownerOnly << QByteArray()
                                 << "has no password";
}

void tst_SiteConfig::findsTheSmtpPassword()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, fileContent);
    QFETCH(int, permissions);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);

    QTemporaryDir dir;
    MailSettings settings;
    // Each row sets its own user and uses the SMTP url given here.
    settings.smtpUrl = "smtp://127.0.0.1:1";
    settings.user = user;
    if (!fileContent.isEmpty()) {
        settings.passwordFile = dir.filePath("smtp-password");
        QVERIFY(writeFile(settings.passwordFile, fileContent, QFileDevice::Permissions(permissions)));
    }
    if (environment.isEmpty())
        qunsetenv(MailSettings::PasswordVariable);
    else
        qputenv(MailSettings::PasswordVariable, environment);

    QByteArray password;
    QString actual;
    const bool loaded = settings.loadPassword(&password, &actual);
    // Cleared before comparing, so a failing comparison cannot leave the variable set for later
    // tests.
    qunsetenv(MailSettings::PasswordVariable);
    QCOMPARE(loaded, error.isEmpty());
    QCOMPARE(password, expected);
    QVERIFY2(actual.contains(error), qPrintable(actual));
    // "Secret" appears in the file content of two rows; no error may repeat it.
    QVERIFY(!actual.contains("Secret"));
}

// Runs the tests with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(tst_SiteConfig)
#include "tst_siteconfig.moc"
