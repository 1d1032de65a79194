// The health and metrics endpoints of the client API: who may ask, what a service that is not
// ready turns into, and the metrics a run ledger gives.

#include "ClientApiServer.h"
#include "MetricsText.h"
#include "RunLedger.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The bearer token both servers are built with; the wrong-token row differs from it only in its
// last character.
const char kToken[] = "health-test-token-0123456789";

// The parts of an HTTP reply the tests check; a default Answer, with status 0, stands for a
// request that got no reply at all.
struct Answer
{
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

// Sends one GET to the local server and adds a Bearer authorisation header only when a token is
// given, so an empty token tests the path without one.
Answer get(quint16 port, const char* path, const QByteArray& token = QByteArray())
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    httplib::Headers headers;
    if (!token.isEmpty())
        headers.emplace("Authorization", "Bearer " + token.toStdString());
    const auto result = client.Get(path, headers);
    // No reply within the timeouts gives status 0, which fails any status comparison instead of
    // dereferencing an empty result.
    if (!result)
        return {};
    return { result->status, QByteArray::fromStdString(result->body),
             QByteArray::fromStdString(result->get_header_value("Content-Type")) };
}

// A run of subscription, ended seconds after its start (negative: not ended), with its targets.
RunRecord runOf(const QString& subscription, const QString& trigger, const QString& outcome, const QDateTime& started,
                int seconds, const QList<RunTarget>& targets = {})
{
    RunRecord run;
    run.id = RunLedger::newRunId();
    run.pluginId = QStringLiteral("report");
    run.subscriptionId = subscription;
    run.subscriptionName = subscription;
    run.trigger = trigger;
    run.started = started;
    // A negative seconds leaves ended unset; the queued run below is made this way.
    if (seconds >= 0)
        run.ended = started.addSecs(seconds);
    run.outcome = outcome;
    run.targets = targets;
    return run;
}

RunTarget target(const char* kind, bool ok)
{
    RunTarget target;
    target.kind = QLatin1String(kind);
    target.target = QStringLiteral("somewhere");
    target.ok = ok;
    return target;
}

} // namespace

class tst_Health : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void health_data();
    void health();
    void metricsAccess_data();
    void metricsAccess();
    void metricsOfTheLedger_data();
    void metricsOfTheLedger();

private:
    // Holds the ledger's files for the whole test case and removes them when the test object goes.
    QTemporaryDir m_dir;
    std::unique_ptr<RunLedger> m_ledger;
    // What the status source answers; set by each test before it asks.
    HostStatus m_status;
    std::unique_ptr<ClientApiServer> m_server;
    std::unique_ptr<ClientApiServer> m_openMetricsServer;
    QDateTime m_lastDelivered;
};

void tst_Health::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_ledger = std::make_unique<RunLedger>(m_dir.path());
    QString error;
    QVERIFY2(m_ledger->open(&error), qPrintable(error));
    const QDateTime start = QDateTime::fromString(QStringLiteral("2026-03-01T06:32:00+01:00"), Qt::ISODate);
    m_lastDelivered = start.addDays(1);
    // Of these seven runs, the missed and the queued one are left out of the duration rows
    // expected below, leaving durations 3, 100, 0, 1 and 7000 s.
    const QList<RunRecord> runs {
        runOf("sub-a", "daily", RunRecord::Delivered, start, 3, { target(RunTarget::Mail, true), target(RunTarget::Export, true) }),
        runOf("sub-a", "daily", RunRecord::Delivered, m_lastDelivered, 100, { target(RunTarget::Mail, true) }),
        runOf("sub-a", "send-now", RunRecord::Failed, start.addDays(2), 0, { target(RunTarget::Mail, false) }),
        // Newer than the delivered ones, but a test mail says nothing of the reports.
        runOf("sub-a", "test-mail", RunRecord::Delivered, start.addDays(3), 1, { target(RunTarget::Mail, true) }),
        runOf("sub-a", "daily", RunRecord::Missed, start.addDays(4), 1),
        runOf("sub-a", "weekly", RunRecord::Queued, start.addDays(5), -1),
        runOf("sub \"b\"", "weekly", RunRecord::Delivered, start, 7000),
    };
    for (const RunRecord& run : runs)
        QVERIFY2(m_ledger->finish(run, &error), qPrintable(error));
    // Schedule cursors give each subscription its periods: sub-a gets a weekly and a daily one, so
    // its shortest is daily, and sub "b" gets only a monthly one.
    ScheduleLedger schedules = m_ledger->schedules();
    for (const char* kind : { "weekly", "daily" })
        QVERIFY2(schedules.setCursor("report", "sub-a", QLatin1String(kind), start, &error), qPrintable(error));
    QVERIFY2(schedules.setCursor("report", "sub \"b\"", "monthly", start, &error), qPrintable(error));

    // Two servers on the same ledger, differing only in whether /metrics needs the token; each is
    // started on port 0 and its port is read back through port().
    for (const bool open : { false, true }) {
        auto server = std::make_unique<ClientApiServer>([] { return nullptr; }, QByteArray(kToken), 5);
        server->setRunLedger(m_ledger.get());
        // The status source reads m_status at each request, so each test sets it before it asks.
        server->setStatusSource([this] { return m_status; });
        server->setMetricsWithoutToken(open);
        QVERIFY2(server->start(0, &error), qPrintable(error));
        (open ? m_openMetricsServer : m_server) = std::move(server);
    }
}

void tst_Health::cleanupTestCase()
{
    // The servers were given the ledger's raw pointer, so they go before the ledger does.
    m_server.reset();
    m_openMetricsServer.reset();
    m_ledger.reset();
}

void tst_Health::health_data()
{
    // One flag per service, in the order of the names the test builds.
    QTest::addColumn<QList<bool>>("ready"); // store, event database, mail, relay peers
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("naming"); // a piece of the error; empty when ready

    QTest::newRow("all-ready") << QList<bool> { true, true, true, true } << 200 << QString();
    QTest::newRow("store-not-writable") << QList<bool> { false, true, true, true } << 503 << "store (reason of store)";
    QTest::newRow("event-database-unreachable")
        << QList<bool> { true, false, true, true } << 503 << "event database (reason of event database)";
    // Two services down: the error names both, each with its reason, joined by a comma in the
    // order the services were given.
    QTest::newRow("mail-and-relay-peers")
        << QList<bool> { true, true, false, false } << 503
        << "mail (reason of mail), relay peers (reason of relay peers)";
}

// No token from this machine; 200 only when every service is ready, else 503 naming each that is not.
void tst_Health::health()
{
    QFETCH(QList<bool>, ready);
    QFETCH(int, status);
    QFETCH(QString, naming);

    m_status = HostStatus();
    const QStringList names { "store", "event database", "mail", "relay peers" };
    for (int i = 0; i < names.size(); ++i)
        m_status.services.append({ names[i], ready[i], QStringLiteral("reason of %1").arg(names[i]) });

    // Asked without a token: health must answer any caller on this machine.
    const Answer answer = get(m_server->port(), "/api/v1/health");
    QCOMPARE(answer.status, status);
    const QJsonObject body = QJsonDocument::fromJson(answer.body).object();
    QCOMPARE(body["status"].toString(), QString(status == 200 ? "ready" : "not ready"));
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(body["services"].toObject()[names[i]].toObject()["ready"].toBool(), ready[i]);
    if (naming.isEmpty())
        QVERIFY(!body.contains("error"));
    else
        QVERIFY2(body["error"].toString().contains(naming), answer.body.constData());
    // Whatever the status, the reply never echoes the bearer token.
    QVERIFY(!answer.body.contains(kToken));
}

void tst_Health::metricsAccess_data()
{
    QTest::addColumn<bool>("openMetrics"); // the site lets /metrics go without the token
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("status");

    QTest::newRow("token") << false << QByteArray(kToken) << 200;
    QTest::newRow("no-token") << false << QByteArray() << 401;
    QTest::newRow("wrong-token") << false << QByteArray("health-test-token-0123456788") << 401;
    QTest::newRow("open-without-token") << true << QByteArray() << 200;
}

void tst_Health::metricsAccess()
{
    QFETCH(bool, openMetrics);
    QFETCH(QByteArray, token);
    QFETCH(int, status);

    m_status = HostStatus();
    // The row picks the server: the open one for openMetrics, else the one that demands the token.
    const Answer answer = get((openMetrics ? m_openMetricsServer : m_server)->port(), "/metrics", token);
    QCOMPARE(answer.status, status);
    if (status == 200) {
        // A 200 must carry the metrics content type and declare the duration histogram.
        QCOMPARE(answer.contentType, QByteArray(MetricsText::ContentType));
        QVERIFY(answer.body.contains("# TYPE pluginserver_run_duration_seconds histogram\n"));
    }
}

void tst_Health::metricsOfTheLedger_data()
{
    QTest::addColumn<QByteArray>("line");

    // The first two runs are the daily delivered ones; the test mail has its own trigger and is
    // counted apart.
    QTest::newRow("runs-by-outcome-and-trigger") << QByteArray("pluginserver_runs{outcome=\"delivered\",trigger=\"daily\"} 2");
    QTest::newRow("failed-runs") << QByteArray("pluginserver_runs{outcome=\"failed\",trigger=\"send-now\"} 1");
    QTest::newRow("queued") << QByteArray("pluginserver_runs_queued 1");
    // The histogram is cumulative: the 0 s and 1 s runs fall within 1 s, the 3 s run joins at 5,
    // the 100 s run at 300, and the 7000 s run only at +Inf.
    QTest::newRow("duration-within-1s") << QByteArray("pluginserver_run_duration_seconds_bucket{le=\"1\"} 2");
    QTest::newRow("duration-within-5s") << QByteArray("pluginserver_run_duration_seconds_bucket{le=\"5\"} 3");
    QTest::newRow("duration-within-300s") << QByteArray("pluginserver_run_duration_seconds_bucket{le=\"300\"} 4");
    QTest::newRow("duration-within-3600s") << QByteArray("pluginserver_run_duration_seconds_bucket{le=\"3600\"} 4");
    // Five runs in all: the missed and the queued run give no duration.
    QTest::newRow("duration-all-but-missed-and-queued") << QByteArray("pluginserver_run_duration_seconds_bucket{le=\"+Inf\"} 5");
    // 3 + 100 + 0 + 1 + 7000 = 7104 seconds.
    QTest::newRow("duration-sum") << QByteArray("pluginserver_run_duration_seconds_sum 7104");
    // Mail targets that succeeded: the two daily runs and the test mail, so a test mail still
    // counts as a delivery here.
    QTest::newRow("mail-delivered") << QByteArray("pluginserver_deliveries{kind=\"mail\",result=\"ok\"} 3");
    QTest::newRow("mail-failed") << QByteArray("pluginserver_deliveries{kind=\"mail\",result=\"failed\"} 1");
    QTest::newRow("export-failed-none") << QByteArray("pluginserver_deliveries{kind=\"export\",result=\"failed\"} 0");
    // The test mail is the newest delivered run of sub-a, but the timestamp must be that of the
    // second daily run, kept in m_lastDelivered.
    QTest::newRow("last-delivered-not-the-test-mail")
        << QByteArray("pluginserver_subscription_last_delivered_timestamp_seconds{subscription=\"sub-a\"} ")
            + QByteArray::number(m_lastDelivered.toSecsSinceEpoch());
    // 86400 s is one day, the shorter of sub-a's daily and weekly schedules.
    QTest::newRow("shortest-schedule") << QByteArray("pluginserver_subscription_period_seconds{subscription=\"sub-a\"} 86400");
    // The quotes in the subscription's name must come back backslash-escaped in the label.
    QTest::newRow("escaped-label") << QByteArray("pluginserver_subscription_period_seconds{subscription=\"sub \\\"b\\\"\"} 2678400");
}

void tst_Health::metricsOfTheLedger()
{
    QFETCH(QByteArray, line);

    m_status = HostStatus();
    const Answer answer = get(m_server->port(), "/metrics", kToken);
    QCOMPARE(answer.status, 200);
    // Split into lines so a row must match one whole line, not a prefix of a longer one.
    QVERIFY2(answer.body.split('\n').contains(line), answer.body.constData());
}

QTEST_GUILESS_MAIN(tst_Health)

#include "tst_health.moc"
