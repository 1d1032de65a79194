// The client API of a running host: the bearer token, request bodies, subscriptions that
// survive a restart, and the request command.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct HttpAnswer
{
    int status = 0;
    QJsonObject body;
};

// A complete subscription as a client sends it.
QJsonObject exampleSubscription()
{
    return QJsonObject { { "ExportConfigId", "entrance-daily" },
                         { "ReportType", 0 },
                         { "ReportName", "Entrance & \"lobby\"" },
                         { "ExportAreaIds", QJsonArray { "area-1", "area-2" } },
                         { "SendMail", true },
                         { "SenderName", "Reports" },
                         { "SenderMailAddr", "reports@example.com" },
                         { "ReceiverMailAddrs", QJsonArray { "manager@example.com" } },
                         { "ExportFiles", true },
                         { "ExportPath", "/srv/reports" },
                         { "ExportChart", true },
                         { "ChartFormat", 1 },
                         { "ExportCSV", true },
                         { "SpecifyTimeFrame", true },
                         { "SpecifyStartTime", "08:00:00" },
                         { "SpecifyEndTime", "20:00:00" },
                         { "FrequentlyReport", false },
                         { "ActionFrequency", 60 },
                         { "DailyReport", true },
                         { "DailyReportTime", "06:30:00" },
                         { "WeeklyReport", true },
                         { "WeeklyReportDay", 1 },
                         { "MonthlyReport", false },
                         { "MonthlyReportType", 0 },
                         { "MonthlyReportDay", 1 },
                         { "ReportInterval", 60 } };
}

} // namespace

class tst_ClientApi : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void tokenFileIsOwnerOnly();
    void refusedWithoutToken_data();
    void refusedWithoutToken();
    void badBodies_data();
    void badBodies();
    void subscriptionSurvivesRestart();
    void requestCommand();

private:
    void startHost();
    void stopHost();
    HttpAnswer post(const QByteArray& body, const QByteArray& authorization);
    HttpAnswer request(const QString& name, const QJsonValue& params = QJsonValue());
    QByteArray token() const;
    QByteArray log() const;

    QTemporaryDir* m_dir = nullptr;
    QProcess* m_host = nullptr;
    QNetworkAccessManager m_network;
};

void tst_ClientApi::init()
{
    m_dir = new QTemporaryDir;
    startHost();
}

void tst_ClientApi::cleanup()
{
    stopHost();
    delete m_dir;
}

void tst_ClientApi::startHost()
{
    m_host = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("PLUGINSERVER_API_TOKEN");
    env.insert("KORBLOG_LEVEL", "5");
    env.insert("KORBLOG_STDERR", "0");
    m_host->setProcessEnvironment(env);
    m_host->start(PLUGINSERVER_PATH, { "run", "--data", m_dir->path(), "--port", "0", "--reply-timeout", "20" });
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += m_host->readAllStandardOutput()).contains("serving data folder"), 30000);
}

void tst_ClientApi::stopHost()
{
    if (!m_host)
        return;
    m_network.clearConnectionCache();
    m_host->terminate();
    QVERIFY(m_host->waitForFinished(30000));
    QCOMPARE(m_host->exitCode(), 0);
    delete m_host;
    m_host = nullptr;
}

QByteArray tst_ClientApi::token() const
{
    QFile file(m_dir->path() + "/api-token");
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

QByteArray tst_ClientApi::log() const
{
    QFile file(m_dir->path() + "/logs/pluginserver.log");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

HttpAnswer tst_ClientApi::post(const QByteArray& body, const QByteArray& authorization)
{
    QFile address(m_dir->path() + "/api-address");
    if (!address.open(QIODevice::ReadOnly))
        return {};
    QNetworkRequest httpRequest(QUrl("http://" + address.readAll().trimmed() + "/api/v1/requests"));
    httpRequest.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!authorization.isEmpty())
        httpRequest.setRawHeader("Authorization", authorization);
    QNetworkReply* reply = m_network.post(httpRequest, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(30000);
    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return answer;
}

HttpAnswer tst_ClientApi::request(const QString& name, const QJsonValue& params)
{
    QJsonObject body { { "name", name } };
    if (!params.isNull())
        body.insert("params", params);
    return post(QJsonDocument(body).toJson(), "Bearer " + token());
}

void tst_ClientApi::tokenFileIsOwnerOnly()
{
    QVERIFY(token().size() >= 32);
    QCOMPARE(QFile::permissions(m_dir->path() + "/api-token") & 0x0077, QFileDevice::Permissions());
}

void tst_ClientApi::refusedWithoutToken_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::newRow("no-header") << QByteArray();
    QTest::newRow("wrong-token") << QByteArray("Bearer not-the-token");
    QTest::newRow("other-scheme") << QByteArray("Basic dXNlcjpwYXNz");
    QTest::newRow("empty-token") << QByteArray("Bearer ");
}

void tst_ClientApi::refusedWithoutToken()
{
    QFETCH(QByteArray, authorization);
    const QByteArray add = QJsonDocument(QJsonObject { { "name", "AddReportConfig" },
                                                       { "params", exampleSubscription() } })
                               .toJson();
    QCOMPARE(post(add, authorization).status, 401);
    QVERIFY2(!log().contains("PluginQuorvexSrv::Request, Enter"), log());
    const HttpAnswer list = request("LoadExportConfig");
    QCOMPARE(list.status, 200);
    const QJsonObject reply = list.body["replies"].toArray().first().toObject();
    QCOMPARE(reply["payload"].toObject()["ExportConfigList"].toArray().size(), 0);
}

void tst_ClientApi::badBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("malformed") << QByteArray("{\"name\": ") << "malformed JSON at offset";
    QTest::newRow("array") << QByteArray("[1, 2]") << "must be a JSON object";
    QTest::newRow("no-name") << QByteArray("{\"params\": {}}") << "\"name\" must be a non-empty string";
    QTest::newRow("name-not-text") << QByteArray("{\"name\": 5}") << "\"name\" must be a non-empty string";
}

void tst_ClientApi::badBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const HttpAnswer answer = post(body, "Bearer " + token());
    QCOMPARE(answer.status, 400);
    QVERIFY2(answer.body["error"].toString().contains(message), qPrintable(answer.body["error"].toString()));
}

void tst_ClientApi::subscriptionSurvivesRestart()
{
    const HttpAnswer added = request("AddReportConfig", exampleSubscription());
    QCOMPARE(added.status, 200);
    const QJsonArray replies = added.body["replies"].toArray();
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].toObject()["code"].toString(), QString("0"));
    QCOMPARE(replies[0].toObject()["name"].toString(), QString("AddReportConfig"));
    QCOMPARE(replies[0].toObject()["final"].toBool(), true);

    stopHost();
    startHost();
    const HttpAnswer listed = request("LoadExportConfig", QJsonObject { { "MacAddrs", QJsonArray() } });
    QCOMPARE(listed.status, 200);
    const QJsonArray list =
        listed.body["replies"].toArray().first().toObject()["payload"].toObject()["ExportConfigList"].toArray();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject(), exampleSubscription());
}

void tst_ClientApi::requestCommand()
{
    QProcess command;
    command.start(PLUGINSERVER_PATH, { "request", "AddReportConfig", QJsonDocument(exampleSubscription()).toJson(),
                                       "--data", m_dir->path() });
    QVERIFY(command.waitForFinished(30000));
    QCOMPARE(command.exitCode(), 0);
    QCOMPARE(QJsonDocument::fromJson(command.readAllStandardOutput())["replies"][0]["code"].toString(), QString("0"));

    // A file holds the params; an update of an unknown id fails.
    QFile params(m_dir->path() + "/unknown.json");
    QVERIFY(params.open(QIODevice::WriteOnly));
    params.write(R"({"ExportConfigId": "no-such-subscription"})");
    params.close();
    command.start(PLUGINSERVER_PATH, { "request", "UpdateReportConfig", "@" + params.fileName(), "--data", m_dir->path() });
    QVERIFY(command.waitForFinished(30000));
    QCOMPARE(command.exitCode(), 1);
    QCOMPARE(QJsonDocument::fromJson(command.readAllStandardOutput())["replies"][0]["code"].toString(), QString("-9"));

    stopHost();
    command.start(PLUGINSERVER_PATH, { "request", "LoadExportConfig", "--data", m_dir->path() });
    QVERIFY(command.waitForFinished(30000));
    QCOMPARE(command.exitCode(), 2);
    QVERIFY(command.readAllStandardError().contains("no pluginserver is serving"));
}

QTEST_GUILESS_MAIN(tst_ClientApi)
#include "tst_clientapi.moc"
