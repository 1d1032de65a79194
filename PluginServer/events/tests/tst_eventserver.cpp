// The event database on a PostgreSQL server, where it differs from a file: a server that is down
// when the host starts and comes up later, a connection the server cuts, writers of other cameras
// side by side and of the same camera one after the other (within the lock timeout), and
// import-counts into the server a site file names. Runs against throwaway servers (PgTestServer).

#include "CountImporter.h"
#include "EventDatabase.h"
#include "EventDatabaseFactory.h"
#include "ImportCountsCommand.h"
#include "PgTestServer.h"
#include "SiteConfig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

using SumListResult = IEventDatabaseControl::SumListResult;
using RuleFilter = IEventDatabaseControl::RuleFilter;

namespace {

const char kDatabase[] = "tst_eventserver";

QDateTime local(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}

EventDatabase::CounterRow row(const char* camera, const char* localMinute, qint64 value)
{
    return { QLatin1String(camera), QStringLiteral("Door_1min_in"), local(localMinute).toSecsSinceEpoch(), value };
}

RuleFilter entriesOf(const QStringList& cameras)
{
    RuleFilter filter;
    for (const QString& camera : cameras)
        filter.insert({ camera, { QStringLiteral("Door_1min_in") } });
    return filter;
}

// The hourly entries of 08:00-10:00 on 6 May 2024, or an empty list when the query fails.
QList<qint64> morning(EventDatabase& database, const QStringList& cameras)
{
    SumListResult result;
    if (!database.QuerySumList(QStringLiteral("VCA"), entriesOf(cameras), 0, local("2024-05-06T08:00"),
                               local("2024-05-06T10:00"), 60, 0, result, true))
        return {};
    return result.sumList;
}

bool write(EventDatabase& database, const QVector<EventDatabase::CounterRow>& rows, QString* error)
{
    const bool ok = database.beginWrite(error) && database.writeRows(rows, error) && database.commitWrite(error);
    if (!ok)
        database.rollbackWrite();
    return ok;
}

bool writeFile(const QString& path, const QByteArray& content, QFileDevice::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.setPermissions(permissions);
}

// Stops a server a test started, whatever way the test ends.
struct ServerGuard
{
    QString state;
    ~ServerGuard()
    {
        if (!state.isEmpty())
            PgTestServer::run({ QStringLiteral("stop"), state }, nullptr);
    }
};

} // namespace

class tst_EventServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void startsWhileTheServerIsDownAndReconnects();
    void connectionCutByTheServerIsReplaced();
    void writersOfOtherCamerasDoNotWait();
    void importCountsIntoTheSitesServer_data();
    void importCountsIntoTheSitesServer();

private:
    PgTestServer m_pg;
};

void tst_EventServer::initTestCase()
{
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    QString error;
    QVERIFY2(m_pg.start(&error), qPrintable(error));
    if (!m_pg.skipReason.isEmpty())
        QSKIP(qPrintable(m_pg.skipReason));
}

void tst_EventServer::init()
{
    QString error;
    QVERIFY2(m_pg.createDatabase(QLatin1String(kDatabase), &error), qPrintable(error));
}

void tst_EventServer::startsWhileTheServerIsDownAndReconnects()
{
    // The host is pointed at a socket folder where no server listens yet.
    QTemporaryDir folder;
    QTemporaryDir stateDir;
    QVERIFY(folder.isValid() && stateDir.isValid());
    const QString password = QStringLiteral("later-server-%1").arg(QCoreApplication::applicationPid());
    QVERIFY(writeFile(folder.filePath(QStringLiteral("password")), password.toUtf8(),
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    SiteEventDatabaseSettings settings = m_pg.settings(QStringLiteral("postgres"));
    settings.host = folder.path();
    settings.url = QStringLiteral("postgresql://postgres@localhost/postgres?host=%1").arg(folder.path());

    auto database = QSharedPointer<EventDatabase>::create();
    QString error;
    QVERIFY2(database->openServer(settings, password, &error), qPrintable(error));
    QVERIFY(database->isOpen());
    // The plug-ins get their control, and its queries fail, at once, while the server is away.
    EventDatabaseFactory factory(database);
    QSharedPointer<IEventDatabaseControl> control;
    QVERIFY(factory.GetEventDatabaseControl(control));
    QElapsedTimer timer;
    timer.start();
    SumListResult result;
    QVERIFY(!control->QuerySumList(QStringLiteral("VCA"), entriesOf({ "A" }), 0, local("2024-05-06T08:00"),
                                   local("2024-05-06T10:00"), 60, 0, result, true));
    QVERIFY(result.sumList.isEmpty());
    QVERIFY(!database->beginWrite(&error));
    QVERIFY2(error.contains(folder.path()), qPrintable(error));
    QVERIFY2(!error.contains(password), qPrintable(error));
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));

    ServerGuard guard { stateDir.filePath(QStringLiteral("state")) };
    QVERIFY2(PgTestServer::run({ QStringLiteral("start"), guard.state, folder.path() }, &error), qPrintable(error));
    // Tried again after reconnectSeconds, without anyone reopening it; the tables are made then.
    QTRY_COMPARE_WITH_TIMEOUT(morning(*database, { "A" }), (QList<qint64> { 0, 0 }), 20000);
    QVERIFY2(write(*database, { row("A", "2024-05-06T08:10", 4), row("A", "2024-05-06T09:59", 5) }, &error),
             qPrintable(error));
    QCOMPARE(morning(*database, { "A" }), (QList<qint64> { 4, 5 }));

    // The server goes away again: queries fail within the connect timeout, not later.
    QVERIFY2(PgTestServer::run({ QStringLiteral("stop"), guard.state }, &error), qPrintable(error));
    guard.state.clear();
    timer.restart();
    QCOMPARE(morning(*database, { "A" }), QList<qint64>());
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
}

void tst_EventServer::connectionCutByTheServerIsReplaced()
{
    EventDatabase database;
    QString error;
    QVERIFY2(database.openServer(m_pg.settings(QLatin1String(kDatabase)), m_pg.password, &error), qPrintable(error));
    QVERIFY2(write(database, { row("A", "2024-05-06T08:00", 3) }, &error), qPrintable(error));
    QCOMPARE(morning(database, { "A" }), (QList<qint64> { 3, 0 }));
    // As a server restart or an administrator would: every connection of the host is ended.
    QVERIFY2(m_pg.exec(QStringLiteral("postgres"),
                       QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                      " WHERE application_name = 'pluginserver' AND datname = '%1'")
                           .arg(QLatin1String(kDatabase)),
                       &error),
             qPrintable(error));
    QCOMPARE(morning(database, { "A" }), (QList<qint64> { 3, 0 }));
    QVERIFY2(write(database, { row("A", "2024-05-06T09:00", 2) }, &error), qPrintable(error));
    QCOMPARE(morning(database, { "A" }), (QList<qint64> { 3, 2 }));
}

void tst_EventServer::writersOfOtherCamerasDoNotWait()
{
    // Two stations' hosts on one database, and a second writer of the first one's camera.
    SiteEventDatabaseSettings settings = m_pg.settings(QLatin1String(kDatabase));
    settings.queryTimeoutSeconds = 3;
    EventDatabase north, south, again;
    QString error;
    for (EventDatabase* database : { &north, &south, &again })
        QVERIFY2(database->openServer(settings, m_pg.password, &error), qPrintable(error));

    QVERIFY2(north.beginWrite(&error), qPrintable(error));
    QVERIFY2(north.writeRows({ row("N", "2024-05-06T08:00", 1), row("N", "2024-05-06T08:01", 2) }, &error),
             qPrintable(error));
    QElapsedTimer timer;
    timer.start();
    QVERIFY2(write(south, { row("S", "2024-05-06T08:00", 10), row("S", "2024-05-06T09:00", 20) }, &error),
             qPrintable(error));
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));

    // The same camera's rows wait for the first writer, as long as the lock timeout and no longer.
    timer.restart();
    QVERIFY(!write(again, { row("N", "2024-05-06T08:30", 100) }, &error));
    QVERIFY2(error.contains(QLatin1String("lock")), qPrintable(error));
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));

    QVERIFY2(north.commitWrite(&error), qPrintable(error));
    QCOMPARE(morning(south, { "N" }), (QList<qint64> { 3, 0 }));
    QCOMPARE(morning(north, { "S" }), (QList<qint64> { 10, 20 }));
    // Once the first writer is done, the second one's rows go in and the totals stay whole.
    QVERIFY2(write(again, { row("N", "2024-05-06T08:30", 100) }, &error), qPrintable(error));
    QCOMPARE(morning(south, { "N", "S" }), (QList<qint64> { 113, 20 }));
}

void tst_EventServer::importCountsIntoTheSitesServer_data()
{
    QTest::addColumn<QString>("passwordFromEnvironment");
    QTest::addColumn<QByteArray>("passwordFile");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QString>("message");

    QTest::newRow("password-file") << QString() << QByteArray("@\n") << 0 << "2 rows imported";
    QTest::newRow("password-file-without-line-break") << QString() << QByteArray("@") << 0 << "2 rows imported";
    QTest::newRow("password-from-environment") << "@" << QByteArray("wrong\n") << 0 << "2 rows imported";
    QTest::newRow("wrong-password") << "not-the-password" << QByteArray("@\n") << 1 << "password authentication failed";
}

void tst_EventServer::importCountsIntoTheSitesServer()
{
    QFETCH(QString, passwordFromEnvironment);
    QFETCH(QByteArray, passwordFile);
    QFETCH(int, exitStatus);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    passwordFile.replace("@", m_pg.password.toUtf8());
    passwordFromEnvironment.replace(QLatin1String("@"), m_pg.password);
    QVERIFY(writeFile(dir.filePath(QStringLiteral("db-password")), passwordFile,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString url =
        QStringLiteral("postgresql://%1@localhost/%2?host=%3").arg(m_pg.user, QLatin1String(kDatabase), m_pg.socketDir);
    const QString siteFile = dir.filePath(QStringLiteral("site.json"));
    const QString site =
        QStringLiteral(R"({"station": "north", "areas": [{"id": "a1", "cameras": [{"id": "A", "rules": ["Door"]}]}],
                           "eventDatabase": {"url": "%1", "passwordFile": "db-password"}})");
    QVERIFY(writeFile(siteFile, site.arg(url).toUtf8(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString counts = dir.filePath(QStringLiteral("counts.csv"));
    QVERIFY(writeFile(counts, "camera id,rule key,local time,value\nA,Door_1min_in,2024-05-06 08:05,6\n"
                              "A,Door_1min_in,2024-05-06 09:15,8\n",
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    if (passwordFromEnvironment.isEmpty())
        qunsetenv("PLUGINSERVER_EVENTDB_PASSWORD");
    else
        qputenv("PLUGINSERVER_EVENTDB_PASSWORD", passwordFromEnvironment.toUtf8());
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    const QString dataDir = dir.filePath(QStringLiteral("data"));
    const int status = runImportCounts(dataDir, siteFile, { counts }, out, err);
    qunsetenv("PLUGINSERVER_EVENTDB_PASSWORD");
    QVERIFY2(status == exitStatus, qPrintable(outText + errText));
    QVERIFY2((outText + errText).contains(message), qPrintable(outText + errText));
    // Neither the password nor a file in the data folder: the rows went to the server or nowhere.
    QVERIFY2(!(outText + errText).contains(m_pg.password), qPrintable(errText));
    QVERIFY(!QFile::exists(EventDatabase::filePathIn(dataDir)));

    EventDatabase database;
    QString error;
    QVERIFY2(database.openServer(m_pg.settings(QLatin1String(kDatabase)), m_pg.password, &error), qPrintable(error));
    QCOMPARE(morning(database, { "A" }), exitStatus == 0 ? (QList<qint64> { 6, 8 }) : (QList<qint64> { 0, 0 }));
}

QTEST_GUILESS_MAIN(tst_EventServer)
#include "tst_eventserver.moc"
