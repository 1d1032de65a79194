// The probes behind the health check: each service that is not ready is named with its cause, and
// the others still answer.

#include "EventDatabase.h"
#include "HostStatusProbe.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

namespace {

// A port on this machine that nothing listens on.
quint16 closedPort()
{
    // Nothing listens on the returned port because the server is closed when it goes out of scope.
    // A connect to it is then refused rather than answered.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

class tst_HostStatusProbe : public QObject
{
    Q_OBJECT

private slots:
    void probe_data();
    void probe();
};

// Each row names the fault to set up, the service expected to report not ready, and a piece of
// text its detail must contain. In the "all-ready" row every service is expected to be ok.
void tst_HostStatusProbe::probe_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("failing"); // the service not ready; empty: none
    QTest::addColumn<QString>("naming");  // a piece of its detail

    QTest::newRow("all-ready") << "none" << QString() << QString();
    QTest::newRow("store-is-a-file") << "store-is-a-file" << "store" << "/store is not a folder";
    QTest::newRow("event-server-down") << "event-server-down" << "event database" << "cannot be reached";
    QTest::newRow("smtp-server-silent") << "smtp-silent" << "mail" << "does not answer within 2 s";
    QTest::newRow("station-silent") << "station-silent" << "relay peers" << "no answer within 2 s from far (127.0.0.1:";
}

void tst_HostStatusProbe::probe()
{
    QFETCH(QString, fault);
    QFETCH(QString, failing);
    QFETCH(QString, naming);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    // A plain file where the store folder should be is what makes the store probe fail.
    if (fault == "store-is-a-file") {
        QFile file(data.filePath("store"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    MailSettings mail;
    mail.outboxDir = data.filePath("outbox");
    // Only the silent-mail row points SMTP at a closed port and leaves the outbox folder
    // uncreated. Every other row gets an outbox holding one 10-byte mail, which the outbox counts
    // checked at the end rely on.
    if (fault == "smtp-silent") {
        mail.smtpUrl = QStringLiteral("smtp://127.0.0.1:%1").arg(closedPort());
    } else {
        QVERIFY(QDir().mkpath(mail.outboxDir));
        QFile waiting(mail.outboxDir + "/one.eml");
        QVERIFY(waiting.open(QIODevice::WriteOnly) && waiting.write("0123456789") == 10);
    }
    QTcpServer station;
    QVERIFY(station.listen(QHostAddress::LocalHost, 0));
    // The one relay station points either at the listening station server or, in the
    // station-silent row, at a closed port.
    const QList<SiteStation> stations { { "far", "127.0.0.1", fault == "station-silent" ? closedPort() : station.serverPort() } };
    auto events = QSharedPointer<EventDatabase>::create();
    QString error;
    // This row opens against a PostgreSQL URL on a closed port with a 2-second connect timeout.
    // openServer must still succeed, so the unreachable server has to show up in the probe, not on
    // open.
    if (fault == "event-server-down") {
        SiteEventDatabaseSettings server;
        server.url = QStringLiteral("postgresql://reports@127.0.0.1:%1/events").arg(closedPort());
        server.host = "127.0.0.1";
        server.port = QUrl(server.url).port();
        server.user = "reports";
        server.database = "events";
        server.connectTimeoutSeconds = 2;
        QVERIFY2(events->openServer(server, QString(), &error), qPrintable(error));
    } else {
        QVERIFY2(events->open(EventDatabase::filePathIn(data.path()), &error), qPrintable(error));
    }

    // Asked on a connection's thread of the client API: a thread Qt did not start.
    HostStatus status;
    const HostStatusProbe prober(data.path(), mail, stations, events);
    // Joining at once lets the probe finish on that plain thread before status is read.
    std::thread([&status, &prober] { status = prober.probe(); }).join();
    QStringList names;
    for (const ServiceState& service : status.services) {
        names << service.name;
        // Every service but the failing one must be ok; when failing is empty, all of them must
        // be.
        QVERIFY2(service.ok == (service.name != failing), qPrintable(service.name + ": " + service.detail));
        if (service.name == failing)
            QVERIFY2(service.detail.contains(naming), qPrintable(service.detail));
    }
    // The probe lists exactly these four services in this order, whatever the fault.
    QCOMPARE(names, QStringList({ "store", "event database", "mail", "relay peers" }));
    QCOMPARE(status.relayStations, 1);
    QCOMPARE(status.relayStationsReachable, fault == "station-silent" ? 0 : 1);
    // Without an outbox folder the mail count is expected to be -1 and the byte count 0, against 1
    // mail of 10 bytes otherwise.
    QCOMPARE(status.outboxMails, fault == "smtp-silent" ? qint64(-1) : qint64(1));
    QCOMPARE(status.outboxBytes, fault == "smtp-silent" ? qint64(0) : qint64(10));
}

QTEST_GUILESS_MAIN(tst_HostStatusProbe)

#include "tst_hoststatusprobe.moc"
