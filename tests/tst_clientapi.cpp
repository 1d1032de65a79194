// The client API of a running host: the bearer token, request bodies, subscriptions that
// survive a restart, the request command, its port, its limits against clients that tie it up, and
// a subscription's next runs.

#include "ApiAccess.h"
#include "ClientApiServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Status and JSON body of one HTTP reply. post and get return it default-built (status 0, empty
// body) when the api-address file cannot be read, and answerOf leaves the status at 0 when the
// reply carries no HTTP status, for example when it never finished.
struct HttpAnswer
{
    int status = 0;
    // The reply parsed as a JSON object; it stays empty when the reply is not a JSON object, so a
    // lookup in it yields an undefined value rather than failing.
    QJsonObject body;
};

// A complete subscription as a client sends it.
QJsonObject exampleSubscription()
{
    // subscriptionSurvivesRestart compares the listed copy with this object as a whole, so every
    // field here, including the name with an ampersand and quotes, must come back unchanged.
    // nextRuns relies on the daily time 06:30, the 08:00-20:00 frame and WeeklyReportDay 1 as
    // Monday, and with MonthlyReport false it expects exactly two schedules.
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

// An SMTP server that greets and then never takes a mail: a test mail sent to it waits, and with
// it the client's request, for as long as a test needs.
void stallMail(QTcpServer* server)
{
    // The server is the lambda's context object, so the handler goes away with the server.
    QObject::connect(server, &QTcpServer::newConnection, server, [server] {
        // One newConnection signal may stand for several waiting connections, so all of them are
        // taken here.
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            socket->write("220 stall.test ESMTP\r\n");
            // The socket is the context, so the handler ends with the socket.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                // Only EHLO gets its 250. Anything the host sends after it gets no answer at all,
                // so the host's mail dialogue stalls until its own time limit (600 s in
                // answersWhileTiedUp's site file).
                if (socket->readAll().startsWith("EHLO"))
                    socket->write("250 stall.test\r\n");
            });
        }
    });
}

// A connection that has sent the start of a request (all of it, for a complete one).
std::unique_ptr<QTcpSocket> rawConnection(quint16 port, const QByteArray& bytes)
{
    // The caller owns the socket. It is returned even when the connection fails, so callers get an
    // unconnected socket, never a null one.
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    // Nothing is written unless the connection is made within 5 s.
    if (socket->waitForConnected(5000)) {
        socket->write(bytes);
        // flush writes the bytes without waiting for the event loop, so the host has them before
        // the caller goes on.
        socket->flush();
    }
    return socket;
}

} // namespace

// init and cleanup give each test function, and each data row, a temporary data folder and a host
// process of its own. Every request reads the host's address and token from files the host wrote
// into that folder.
class tst_ClientApi : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function or data row: a new temporary folder and a started host.
    void init();
    // Stops the host, which must exit with code 0, and then removes the folder.
    void cleanup();
    void tokenFileIsOwnerOnly();
    void refusedWithoutToken_data();
    void refusedWithoutToken();
    void badBodies_data();
    void badBodies();
    void largeBodyOfAnyContentType_data();
    void largeBodyOfAnyContentType();
    void bodilessPostIsComplete_data();
    void bodilessPostIsComplete();
    void subscriptionSurvivesRestart();
    void damagedStoreIsKeptBeforeReplaced();
    void unstorableChangeIsNotMade();
    void requestCommand();
    void secondHostOnSamePortFails();
    void answersWhileTiedUp_data();
    void answersWhileTiedUp();
    void nextRuns();
    void nextRunsRefused_data();
    void nextRunsRefused();
    void nextRunsOfAnUnsavedForm();
    void listsSubscriptionsWithTheirRuns();
    void exportFolderCheck_data();
    void exportFolderCheck();

private:
    // A restart within a test is stopHost followed by startHost on the same data folder. The
    // optional site file is passed as --site.
    void startHost(const QString& siteFile = QString());
    // Does nothing when no host is running.
    void stopHost();
    // With an empty authorization no Authorization header is sent. With an empty content type no
    // Content-Type header is sent either.
    HttpAnswer post(const QByteArray& body, const QByteArray& authorization,
                    const QByteArray& contentType = "application/json", const QString& path = "/api/v1/requests");
    // A plug-in request: a body holding "name" and optionally "params", posted to /api/v1/requests
    // with the current token.
    HttpAnswer request(const QString& name, const QJsonValue& params = QJsonValue());
    HttpAnswer get(const QString& path, const QByteArray& authorization);
    // Empty when the token file cannot be read. A request then carries "Bearer " alone, which the
    // empty-token row shows is refused.
    QByteArray token() const;
    // The whole log file of the data folder, read again at each call. It spans every host started
    // on this folder within the test.
    QByteArray log() const;

    // Made in init and deleted in cleanup.
    QTemporaryDir* m_dir = nullptr;
    // Null between stopHost and the next startHost; stopHost relies on that to do nothing twice.
    QProcess* m_host = nullptr;
    // Shared by all requests of a test. Its kept-alive connections must be dropped whenever the
    // host goes away or a fresh connection is wanted.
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

// The caller must have stopped any earlier host, because m_host is overwritten here.
void tst_ClientApi::startHost(const QString& siteFile)
{
    m_host = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A token from the test's own environment is dropped; the tests take the token only from the
    // api-token file.
    env.remove("PLUGINSERVER_API_TOKEN");
    env.insert("KORBLOG_LEVEL", "5");
    env.insert("KORBLOG_STDERR", "0");
    m_host->setProcessEnvironment(env);
    // Port 0 leaves the choice of port to the system. Tests learn the real address from the
    // api-address file or ApiAccess::readPort.
    QStringList arguments { "run", "--data", m_dir->path(), "--port", "0", "--reply-timeout", "20" };
    if (!siteFile.isEmpty())
        arguments << "--site" << siteFile;
    m_host->start(PLUGINSERVER_PATH, arguments);
    QByteArray output;
    // Output may arrive in pieces, so each retry appends to what came before. The tests only begin
    // once the host has printed that it is serving, within 30 s.
    QTRY_VERIFY_WITH_TIMEOUT((output += m_host->readAllStandardOutput()).contains("serving data folder"), 30000);
}

void tst_ClientApi::stopHost()
{
    if (!m_host)
        return;
    // Without this, m_network could reuse a kept-alive connection to the host about to stop.
    m_network.clearConnectionCache();
    // terminate asks for an orderly stop. The checks below require exit code 0 within 30 s, so a
    // host that does not shut down cleanly fails the test in cleanup.
    m_host->terminate();
    QVERIFY(m_host->waitForFinished(30000));
    QCOMPARE(m_host->exitCode(), 0);
    delete m_host;
    m_host = nullptr;
}

QByteArray tst_ClientApi::token() const
{
    QFile file(m_dir->path() + "/api-token");
    // trimmed drops the line end, so the token can be put straight after "Bearer ".
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

QByteArray tst_ClientApi::log() const
{
    QFile file(m_dir->path() + "/logs/pluginserver.log");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The status and JSON body of a reply, waited for up to 30 s.
static HttpAnswer answerOf(QNetworkReply* reply)
{
    // The spy is set up before isFinished is checked, so a reply that finishes in between is not
    // missed. An unfinished reply is read after 30 s as it stands.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(30000);
    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = QJsonDocument::fromJson(reply->readAll()).object();
    // The reply is freed later from the event loop, after its status and body have been copied
    // out.
    reply->deleteLater();
    return answer;
}

HttpAnswer tst_ClientApi::post(const QByteArray& body, const QByteArray& authorization, const QByteArray& contentType,
                               const QString& path)
{
    // The address file is read on every call, so after a restart on another port requests follow
    // the new host.
    QFile address(m_dir->path() + "/api-address");
    if (!address.open(QIODevice::ReadOnly))
        return {};
    QNetworkRequest httpRequest(QUrl("http://" + address.readAll().trimmed() + path));
    // Without one, the request goes as a form, as curl -d sends it.
    if (!contentType.isEmpty())
        httpRequest.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    if (!authorization.isEmpty())
        httpRequest.setRawHeader("Authorization", authorization);
    return answerOf(m_network.post(httpRequest, body));
}

HttpAnswer tst_ClientApi::request(const QString& name, const QJsonValue& params)
{
    QJsonObject body { { "name", name } };
    // A default QJsonValue is null, so request("LoadExportConfig") sends a body with no "params"
    // key at all.
    if (!params.isNull())
        body.insert("params", params);
    return post(QJsonDocument(body).toJson(), "Bearer " + token());
}

// Like post, but with no Content-Type header; an empty authorization again means no header.
HttpAnswer tst_ClientApi::get(const QString& path, const QByteArray& authorization)
{
    QFile address(m_dir->path() + "/api-address");
    if (!address.open(QIODevice::ReadOnly))
        return {};
    QNetworkRequest httpRequest(QUrl("http://" + address.readAll().trimmed() + path));
    if (!authorization.isEmpty())
        httpRequest.setRawHeader("Authorization", authorization);
    return answerOf(m_network.get(httpRequest));
}

void tst_ClientApi::tokenFileIsOwnerOnly()
{
    // At least 32 characters once the line end is trimmed.
    QVERIFY(token().size() >= 32);
    // 0x0077 covers the group and other read, write and execute flags of QFileDevice::Permission,
    // so none of them may be set on the token file.
    QCOMPARE(QFile::permissions(m_dir->path() + "/api-token") & 0x0077, QFileDevice::Permissions());
}

// Four ways to lack the token: no header, a wrong token, a header of another scheme, and a Bearer
// header with nothing after it.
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
    // Built here instead of with request(), which would always add the real token.
    const QByteArray add = QJsonDocument(QJsonObject { { "name", "AddReportConfig" },
                                                       { "params", exampleSubscription() } })
                               .toJson();
    QCOMPARE(post(add, authorization).status, 401);
    // The plug-in's entry line must not be in the log, so the refusal came before the plug-in saw
    // the request.
    QVERIFY2(!log().contains("PluginQuorvexSrv::Request, Enter"), log());
    // With the real token the list is empty, which shows the refused add stored nothing.
    const HttpAnswer list = request("LoadExportConfig");
    QCOMPARE(list.status, 200);
    const QJsonObject reply = list.body["replies"].toArray().first().toObject();
    QCOMPARE(reply["payload"].toObject()["ExportConfigList"].toArray().size(), 0);
}

// Each body paired with a fragment of the error message expected for it.
void tst_ClientApi::badBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    // A body cut off after the colon.
    QTest::newRow("malformed") << QByteArray("{\"name\": ") << "malformed JSON at offset";
    QTest::newRow("array") << QByteArray("[1, 2]") << "must be a JSON object";
    QTest::newRow("no-name") << QByteArray("{\"params\": {}}") << "\"name\" must be a non-empty string";
    QTest::newRow("name-not-text") << QByteArray("{\"name\": 5}") << "\"name\" must be a non-empty string";
}

// Each bad body is sent with a valid token, so only the body can cause the 400.
void tst_ClientApi::badBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const HttpAnswer answer = post(body, "Bearer " + token());
    QCOMPARE(answer.status, 400);
    QVERIFY2(answer.body["error"].toString().contains(message), qPrintable(answer.body["error"].toString()));
}

// Every content type but multipart is read as the JSON request and answered 200; multipart is
// refused with 415.
void tst_ClientApi::largeBodyOfAnyContentType_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("status");
    QTest::newRow("json") << QByteArray("application/json") << 200;
    QTest::newRow("none-so-a-form") << QByteArray() << 200;
    QTest::newRow("form") << QByteArray("application/x-www-form-urlencoded") << 200;
    QTest::newRow("text") << QByteArray("text/plain") << 200;
    QTest::newRow("multipart") << QByteArray("multipart/form-data; boundary=xyz") << 415;
}

void tst_ClientApi::largeBodyOfAnyContentType()
{
    QFETCH(QByteArray, contentType);
    QFETCH(int, status);
    // About 40 KB, as a subscription of many areas would be.
    QJsonArray macs;
    // Each entry is "00:11:22:33:" plus a five-digit zero-padded number; for i = 7 that is
    // "00:11:22:33:00007", 17 characters. With quotes and a comma, 2000 entries make about 40000
    // bytes.
    for (int i = 0; i < 2000; ++i)
        macs.append(QStringLiteral("00:11:22:33:%1").arg(i, 5, 10, QLatin1Char('0')));
    const QByteArray body = QJsonDocument(QJsonObject { { "name", "LoadExportConfig" },
                                                        { "params", QJsonObject { { "MacAddrs", macs } } } })
                                .toJson(QJsonDocument::Compact);
    // Keeps the body above 30000 bytes, so the test really sends a large body.
    QVERIFY(body.size() > 30000);
    // A form as a browser sends one, holding the JSON.
    const QByteArray sent = contentType.startsWith("multipart/")
        ? "--xyz\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + body + "\r\n--xyz--\r\n"
        : body;
    // The multipart header names the boundary xyz, which is the boundary the body above uses.
    const HttpAnswer answer = post(sent, "Bearer " + token(), contentType);
    QCOMPARE(answer.status, status);
    // A LoadExportConfig with a long MacAddrs list that succeeds ends in a reply with code "0".
    if (status == 200)
        QCOMPARE(answer.body["replies"].toArray().last().toObject()["code"].toString(), QString("0"));
    else
        QVERIFY2(answer.body["error"].toString().contains("must be JSON"), qPrintable(answer.body["error"].toString()));
}

// The expected status is kept as bytes because it is matched against the start of the raw status
// line.
void tst_ClientApi::bodilessPostIsComplete_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("status");
    // A run id that no run in this fresh data folder has.
    QTest::newRow("resend") << QByteArray("/api/v1/runs/3f2c8e1a-5b7d-4c9e-8a1f-0d2e4b6c8a0f/resend") << QByteArray("404");
    // An empty body has no "name", so the request endpoint answers 400.
    QTest::newRow("request") << QByteArray("/api/v1/requests") << QByteArray("400");
}

// A POST with neither Content-Length nor Transfer-Encoding, as curl -X POST sends it, has no
// body: it is answered, not held until the body's time limit (408).
void tst_ClientApi::bodilessPostIsComplete()
{
    // The request is written by hand on a raw socket, so no client library adds a Content-Length
    // header.
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, status);
    QFile address(m_dir->path() + "/api-address");
    QVERIFY(address.open(QIODevice::ReadOnly));
    // The port is the part after the last colon of the address file.
    const quint16 port = quint16(address.readAll().trimmed().split(':').last().toUInt());
    const auto socket = rawConnection(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                                + token() + "\r\n\r\n");
    // Up to 30 s for the first bytes of the answer; a host that waited for a body would not answer
    // within that time.
    QVERIFY(socket->waitForReadyRead(30000));
    const QByteArray statusLine = socket->readLine();
    QVERIFY2(statusLine.startsWith("HTTP/1.1 " + status), statusLine.constData());
}

// An added subscription is listed again, field for field, by a new host on the same data folder.
void tst_ClientApi::subscriptionSurvivesRestart()
{
    const HttpAnswer added = request("AddReportConfig", exampleSubscription());
    QCOMPARE(added.status, 200);
    const QJsonArray replies = added.body["replies"].toArray();
    // One reply, with code "0", the request's name and final set to true.
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].toObject()["code"].toString(), QString("0"));
    QCOMPARE(replies[0].toObject()["name"].toString(), QString("AddReportConfig"));
    QCOMPARE(replies[0].toObject()["final"].toBool(), true);

    // stopHost then startHost keeps m_dir, so the new host reads what the first one stored.
    stopHost();
    startHost();
    const HttpAnswer listed = request("LoadExportConfig", QJsonObject { { "MacAddrs", QJsonArray() } });
    QCOMPARE(listed.status, 200);
    const QJsonArray list =
        listed.body["replies"].toArray().first().toObject()["payload"].toObject()["ExportConfigList"].toArray();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject(), exampleSubscription());
}

// The subscriptions' blob of the report plug-in in the data folder.
static QString subscriptionsBlob(const QString& dataDir)
{
    // The blob below the data folder that holds the report plug-in's subscriptions. The two store
    // tests read, cut or block it directly.
    return dataDir + "/store/5A1C7E3B90D24F6A8B3E1D07C4F2A965/ORMALUX_QUORVEX_SERIAL_ID";
}

// The code of the first reply; an empty string when the answer has no replies.
static QString firstCode(const HttpAnswer& answer)
{
    return answer.body["replies"].toArray().first().toObject()["code"].toString();
}

// WriteOnly truncates the file. The result is true only when every byte was written.
static bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The ids in the order the list gives them.
static QStringList listedIds(const HttpAnswer& answer)
{
    QStringList ids;
    const QJsonArray list =
        answer.body["replies"].toArray().first().toObject()["payload"].toObject()["ExportConfigList"].toArray();
    for (const QJsonValue& entry : list)
        ids << entry.toObject()["ExportConfigId"].toString();
    return ids;
}

void tst_ClientApi::damagedStoreIsKeptBeforeReplaced()
{
    // Two subscriptions, "first" then "second".
    for (const char* id : { "first", "second" }) {
        QJsonObject subscription = exampleSubscription();
        subscription["ExportConfigId"] = id;
        QCOMPARE(firstCode(request("AddReportConfig", subscription)), QString("0"));
    }
    // The host is stopped so it cannot write the blob while the test changes it.
    stopHost();
    QFile blob(subscriptionsBlob(m_dir->path()));
    QVERIFY(blob.open(QIODevice::ReadOnly));
    // As a store without checksums kept it (the host's 40-byte header off), cut short: the host
    // hands it over as it is, and the plug-in finds it damaged.
    const QByteArray stored = blob.readAll();
    // A blob written by the host begins with this marker, inside its 40-byte header.
    QVERIFY(stored.startsWith("PSBLOB"));
    // The header goes and the last three bytes go: a 1000-byte file, for example, becomes 957
    // bytes. The cut lands in the second record, which is why only "first" is listed afterwards.
    const QByteArray damaged = stored.mid(40).chopped(3);
    blob.close();
    QVERIFY(writeBytes(blob.fileName(), damaged));

    // The whole first record stays; the blob is not touched by reading it.
    startHost();
    QCOMPARE(listedIds(request("LoadExportConfig", QJsonObject { { "MacAddrs", QJsonArray() } })),
             QStringList { "first" });
    QJsonObject third = exampleSubscription();
    third["ExportConfigId"] = "third";
    // Adding "third" makes the host write the blob again, the step that must save the damaged
    // bytes first.
    QCOMPARE(firstCode(request("AddReportConfig", third)), QString("0"));

    // The damaged bytes were kept beside the blob before it was replaced, and the log says where.
    const QFileInfo blobInfo(blob.fileName());
    // Exactly one file whose name is the blob's name, then something, then ".bak".
    const QStringList kept = blobInfo.dir().entryList({ blobInfo.fileName() + ".*.bak" }, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QFile backup(blobInfo.dir().filePath(kept.first()));
    QVERIFY(backup.open(QIODevice::ReadOnly));
    // The host keeps it with its own header around the plug-in's bytes.
    QCOMPARE(backup.readAll().mid(40), damaged);
    // The log names that backup file.
    QVERIFY2(log().contains(kept.first().toUtf8()), log().right(3000));
    // "second" is gone; "first" and the newly added "third" remain.
    QCOMPARE(listedIds(request("LoadExportConfig", QJsonObject { { "MacAddrs", QJsonArray() } })),
             (QStringList { "first", "third" }));
}

void tst_ClientApi::unstorableChangeIsNotMade()
{
    // A file where the plug-in's store folder should be: no blob, and no store can succeed.
    stopHost();
    QVERIFY(QDir().mkpath(m_dir->path() + "/store"));
    // QFileInfo::path gives the folder that should hold the blob; a plain file is written at that
    // path instead.
    QVERIFY(writeBytes(QFileInfo(subscriptionsBlob(m_dir->path())).path(), "not a folder"));
    startHost();

    // The add is refused with "-9" when it cannot be stored.
    QCOMPARE(firstCode(request("AddReportConfig", exampleSubscription())), QString("-9"));
    // Nothing is listed afterwards, so the refused subscription was not kept in memory either.
    QCOMPARE(listedIds(request("LoadExportConfig", QJsonObject { { "MacAddrs", QJsonArray() } })), QStringList());
    const QJsonObject now { { "ExportConfigId", exampleSubscription()["ExportConfigId"] }, { "ScheduleType", 0 } };
    // A report for the subscription that was never stored is refused with "-1".
    QCOMPARE(firstCode(request("SendReportNow", now)), QString("-1"));
}

void tst_ClientApi::requestCommand()
{
    QProcess command;
    // The params go as one JSON argument; --data tells the command which host to reach.
    command.start(PLUGINSERVER_PATH, { "request", "AddReportConfig", QJsonDocument(exampleSubscription()).toJson(),
                                       "--data", m_dir->path() });
    QVERIFY(command.waitForFinished(30000));
    // Exit status 0 and a reply with code "0" printed on standard output.
    QCOMPARE(command.exitCode(), 0);
    QCOMPARE(QJsonDocument::fromJson(command.readAllStandardOutput())["replies"][0]["code"].toString(), QString("0"));

    // A file holds the params; an update of an unknown id fails.
    QFile params(m_dir->path() + "/unknown.json");
    QVERIFY(params.open(QIODevice::WriteOnly));
    params.write(R"({"ExportConfigId": "no-such-subscription"})");
    params.close();
    // An argument beginning with "@" names a file that holds the params.
    command.start(PLUGINSERVER_PATH, { "request", "UpdateReportConfig", "@" + params.fileName(), "--data", m_dir->path() });
    QVERIFY(command.waitForFinished(30000));
    // A request the plug-in refuses gives exit status 1, with the reply still printed.
    QCOMPARE(command.exitCode(), 1);
    QCOMPARE(QJsonDocument::fromJson(command.readAllStandardOutput())["replies"][0]["code"].toString(), QString("-9"));

    // Once no host runs on the data folder, the command exits with status 2 and says so on
    // standard error.
    stopHost();
    command.start(PLUGINSERVER_PATH, { "request", "LoadExportConfig", "--data", m_dir->path() });
    QVERIFY(command.waitForFinished(30000));
    QCOMPARE(command.exitCode(), 2);
    QVERIFY(command.readAllStandardError().contains("no pluginserver is serving"));
}

void tst_ClientApi::secondHostOnSamePortFails()
{
    // The port the first host is serving on; 0 would mean it could not be read.
    const quint16 port = ApiAccess::readPort(m_dir->path());
    QVERIFY(port != 0);
    // A data folder of its own, so the port is the only thing the two hosts share.
    QTemporaryDir otherDir;
    QProcess second;
    second.setProcessEnvironment(m_host->processEnvironment());
    second.start(PLUGINSERVER_PATH, { "run", "--data", otherDir.path(), "--port", QString::number(port) });
    QByteArray output;
    // Up to 60 s for the second host either to claim it serves or to end.
    const bool ended = QTest::qWaitFor(
        [&] {
            output += second.readAllStandardOutput();
            return output.contains("serving data folder") || second.state() == QProcess::NotRunning;
        },
        60000);
    // A second host that is still running is stopped here so it does not outlive the test; the
    // check below then fails.
    if (second.state() != QProcess::NotRunning) {
        second.terminate();
        second.waitForFinished(30000);
    }
    // It must have ended on its own with a non-zero exit code, not been stopped by the test.
    QVERIFY2(ended && second.exitStatus() == QProcess::NormalExit && second.exitCode() != 0,
             "a second host on the port of the first one serves: " + output);
    const QByteArray error = second.readAllStandardError();
    // Standard error names the address it could not take.
    QVERIFY2(error.contains("127.0.0.1:" + QByteArray::number(port)), error);

    // Each on a connection of its own, so none can ride on one that reached this host by chance.
    for (int i = 0; i < 20; ++i) {
        // Each loop clears the connection cache, so each of the 20 requests opens a new connection
        // to the port.
        m_network.clearConnectionCache();
        const HttpAnswer answer = request("LoadExportConfig");
        QVERIFY2(answer.status == 200, qPrintable(QString("request %1 answered %2").arg(i).arg(answer.status)));
    }
}

void tst_ClientApi::answersWhileTiedUp_data()
{
    // waiting: test mails the plug-in cannot finish; slow: connections that send a header line
    // every 2 s and never a token; status, error: the answer to a valid request meanwhile.
    QTest::addColumn<int>("waiting");
    QTest::addColumn<int>("slow");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("waiting-and-slow-clients") << 8 << 10 << 200 << QString();
    // More mail requests than the host keeps waiting for the plug-in, so the valid request gets a
    // 503.
    QTest::newRow("too-many-waiting") << ClientApiServer::MaxWaitingRequests + 4 << 0 << 503
                                      << "requests are waiting for the report plug-in";
    // More connections from one client than the host allows, so the valid request gets a 503 as
    // well.
    QTest::newRow("too-many-connections") << 0 << ClientApiServer::MaxConnectionsPerClient + 8 << 503
                                          << "connections from 127.0.0.1";
}

void tst_ClientApi::answersWhileTiedUp()
{
    QFETCH(int, waiting);
    QFETCH(int, slow);
    QFETCH(int, status);
    QFETCH(QString, error);
    // The host mails through a server that never takes a mail, so each test mail stays unanswered.
    QTcpServer smtp;
    stallMail(&smtp);
    // The stalling server listens on a free local port, which the site's smtpUrl is built from.
    QVERIFY(smtp.listen(QHostAddress::LocalHost));
    const QJsonObject camera { { "id", "c1" }, { "rules", QJsonArray { "Door" } } };
    // timeoutSeconds 600 keeps each test mail waiting far longer than the test runs.
    const QJsonObject mail { { "smtpUrl", QString("smtp://127.0.0.1:%1").arg(smtp.serverPort()) },
                             { "timeoutSeconds", 600 } };
    const QJsonObject site { { "station", "desk" },
                             { "areas", QJsonArray { QJsonObject { { "id", "a1" }, { "cameras", QJsonArray { camera } } } } },
                             { "mail", mail } };
    const QString siteFile = m_dir->path() + "/site.json";
    QFile file(siteFile);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(site).toJson()) > 0);
    file.close();
    // The host is restarted so it reads the site file with the stalling mail server.
    stopHost();
    startHost(siteFile);
    const quint16 port = ApiAccess::readPort(m_dir->path());

    const QJsonObject testMail { { "SenderName", "Desk" },
                                 { "SenderMailAddr", "desk@example.com" },
                                 { "ReceiverMailAddrs", QJsonArray { "a@example.com" } } };
    const QByteArray body =
        QJsonDocument(QJsonObject { { "name", "SendTestEmail" }, { "params", testMail } }).toJson(QJsonDocument::Compact);
    // A complete request with Content-Length, so the host can hand each one on at once.
    const QByteArray mailRequest = "POST /api/v1/requests HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
        + token() + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<QTcpSocket>> waitingClients;
    // One connection per mail request.
    for (int i = 0; i < waiting; ++i)
        waitingClients.push_back(rawConnection(port, mailRequest));
    // Each one is with the plug-in or refused at once, before the valid request comes.
    const auto taken = [&] {
        int refused = 0;
        for (const auto& client : waitingClients)
            refused += client->peek(12).startsWith("HTTP/1.1 503") ? 1 : 0;
        // The log also holds the first host's lines, but this test sent that host no request, so
        // every entry line here comes from a mail request.
        return int(log().count("PluginQuorvexSrv::Request, Enter")) + refused;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(taken() == waiting,
                              qPrintable(QString("%1 of %2 requests taken").arg(taken()).arg(waiting)), 10000);

    std::vector<std::unique_ptr<QTcpSocket>> slowClients;
    for (int i = 0; i < slow; ++i)
        slowClients.push_back(rawConnection(port, "POST /api/v1/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    QTimer trickle;
    // Every 2 s each connected slow client sends another header line, so it keeps sending without
    // ever finishing its head.
    connect(&trickle, &QTimer::timeout, this, [&slowClients] {
        for (const auto& client : slowClients) {
            if (client->state() == QAbstractSocket::ConnectedState)
                client->write("X-Slow: 1\r\n");
        }
    });
    trickle.start(2000);
    // A short wait, so the slow connections reach the host before the valid request.
    QTest::qWait(200);

    // The valid request must open a new connection of its own.
    m_network.clearConnectionCache();
    QElapsedTimer clock;
    clock.start();
    const HttpAnswer answer = request("LoadExportConfig");
    // The answer, good or refused, has to come within 5 s.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString("answered after %1 ms").arg(clock.elapsed())));
    QCOMPARE(answer.status, status);
    // The rows expecting 200 have an empty error fragment, and contains of an empty string is
    // true, so for them only the status is checked.
    QVERIFY2(answer.body["error"].toString().contains(error), qPrintable(answer.body["error"].toString()));

    // A slow connection is cut once its head is overdue, with the reason logged; then the API serves.
    if (slow == 0)
        return;
    // Sockets the host has not yet closed.
    const auto connected = [&slowClients] {
        return std::count_if(slowClients.begin(), slowClients.end(), [](const auto& client) {
            return client->state() != QAbstractSocket::UnconnectedState;
        });
    };
    // The test waits up to four times the head time limit for the host to cut every slow
    // connection.
    QTRY_VERIFY2_WITH_TIMEOUT(connected() == 0, qPrintable(QString("%1 still connected").arg(connected())),
                              4 * ClientApiServer::HeadReadSeconds * 1000);
    QVERIFY2(log().contains("not complete within"), log());
    m_network.clearConnectionCache();
    // Once the slow connections are gone, a normal request is answered 200.
    QCOMPARE(request("LoadExportConfig").status, 200);
}

// The example's daily (06:30, reporting the day before within 08:00-20:00) and weekly (Monday,
// the seven days ending on it) schedules, as the host's runner will run them from now on.
void tst_ClientApi::nextRuns()
{
    QCOMPARE(firstCode(request("AddReportConfig", exampleSubscription())), QString("0"));
    // Three runs are asked for each schedule.
    const HttpAnswer answer = get("/api/v1/subscriptions/entrance-daily/next-runs?count=3", "Bearer " + token());
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body["ExportConfigId"].toString(), QString("entrance-daily"));
    const QJsonArray schedules = answer.body["Schedules"].toArray();
    // Daily and weekly only, since the example has MonthlyReport false.
    QCOMPARE(schedules.size(), 2);
    const QDateTime now = QDateTime::currentDateTime();
    for (const QJsonValue& value : schedules) {
        const QJsonObject schedule = value.toObject();
        const QString name = schedule["Schedule"].toString();
        const QJsonArray runs = schedule["Runs"].toArray();
        QCOMPARE(runs.size(), 3);
        // Each due time must lie after now and after the one before it.
        QDateTime previous = now;
        for (const QJsonValue& runValue : runs) {
            const QJsonObject run = runValue.toObject();
            const QString dueText = run["Due"].toString();
            // Local time with its UTC offset.
            QVERIFY2(dueText.contains(QRegularExpression("[+-]\\d\\d:\\d\\d$|Z$")), qPrintable(dueText));
            const QDateTime due = QDateTime::fromString(dueText, Qt::ISODate).toLocalTime();
            const QDateTime start = QDateTime::fromString(run["WindowStart"].toString(), Qt::ISODate).toLocalTime();
            const QDateTime end = QDateTime::fromString(run["WindowEnd"].toString(), Qt::ISODate).toLocalTime();
            QVERIFY2(due > previous, qPrintable(dueText));
            previous = due;
            QCOMPARE(start.time(), QTime(8, 0));
            QCOMPARE(end.time(), QTime(20, 0));
            if (name == "daily") {
                // Due two minutes after the window's day, as the test expects: DailyReportTime
                // 06:30 gives a due time of 06:32, and the window is the day before from 08:00 to
                // 20:00.
                QCOMPARE(due.time(), QTime(6, 32));
                QCOMPARE(start.date(), due.date().addDays(-1));
                QCOMPARE(end.date(), due.date().addDays(-1));
            } else {
                QCOMPARE(name, QString("weekly"));
                // Weekly is due Monday at 20:02, two minutes after its window ends, for example
                // Tuesday 08:00 to Monday 20:00 for a Monday due date.
                QCOMPARE(due.date().dayOfWeek(), int(Qt::Monday));
                QCOMPARE(due.time(), QTime(20, 2));
                QCOMPARE(start.date(), due.date().addDays(-6));
                QCOMPARE(end.date(), due.date());
            }
        }
    }

    // The command prints one line per run under a heading.
    QProcess command;
    command.start(PLUGINSERVER_PATH, { "next-runs", "entrance-daily", "--count", "2", "--data", m_dir->path() });
    QVERIFY(command.waitForFinished(30000));
    QCOMPARE(command.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(command.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Two heading lines, then one line per run: 2 runs for each of 2 schedules, so 2 + 4.
    QCOMPARE(lines.size(), 2 + 4);
    QVERIFY2(lines[1].startsWith("schedule"), qPrintable(lines[1]));
    // Run lines begin with the schedule name, spaces, then a four-digit year.
    QCOMPARE(lines.filter(QRegularExpression("^daily +\\d{4}-")).size(), 2);
    QCOMPARE(lines.filter(QRegularExpression("^weekly +\\d{4}-")).size(), 2);

    command.start(PLUGINSERVER_PATH, { "next-runs", "no-such-subscription", "--data", m_dir->path() });
    QVERIFY(command.waitForFinished(30000));
    // An unknown subscription gives exit status 1 and the API's 404 message on standard error.
    QCOMPARE(command.exitCode(), 1);
    QVERIFY(command.readAllStandardError().contains("404: no subscription no-such-subscription"));
}

// Each row names a path, whether the token is sent, the expected status and a fragment of the
// error.
void tst_ClientApi::nextRunsRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    const QString known = "/api/v1/subscriptions/entrance-daily/next-runs";
    QTest::newRow("unknown-id") << "/api/v1/subscriptions/nobody/next-runs" << true << 404 << "no subscription nobody";
    QTest::newRow("no-token") << known << false << 401 << "bearer token";
    // 0 and 101 lie outside the accepted range of 1 to 100.
    QTest::newRow("count-zero") << known + "?count=0" << true << 400 << "\"count\" must be a whole number";
    QTest::newRow("count-too-many") << known + "?count=101" << true << 400 << "from 1 to 100";
    QTest::newRow("count-not-a-number") << known + "?count=3x" << true << 400 << "\"count\" must be";
    QTest::newRow("count-empty") << known + "?count=" << true << 400 << "\"count\" must be";
}

void tst_ClientApi::nextRunsRefused()
{
    QFETCH(QString, path);
    QFETCH(bool, withToken);
    QFETCH(int, status);
    QFETCH(QString, message);
    // Each row adds the subscription first, so the known id exists in that row's fresh folder.
    QCOMPARE(firstCode(request("AddReportConfig", exampleSubscription())), QString("0"));
    const HttpAnswer answer = get(path, withToken ? "Bearer " + token() : QByteArray());
    QCOMPARE(answer.status, status);
    QVERIFY2(answer.body["error"].toString().contains(message), qPrintable(answer.body["error"].toString()));
    // The refusal's message must also be written to the log.
    QVERIFY2(log().contains(message.toUtf8()), "the refusal is logged");
}

// The final reply of a plug-in request.
static QJsonObject finalReply(const HttpAnswer& answer)
{
    // The last reply of the answer, which is the final one.
    return answer.body["replies"].toArray().last().toObject();
}

// The runs of each schedule, by schedule name.
static QMap<QString, QJsonArray> runsBySchedule(const QJsonArray& schedules)
{
    // QMap keeps the keys sorted, so keys() gives "daily" before "weekly"; a repeated schedule
    // name would keep the last runs.
    QMap<QString, QJsonArray> runs;
    for (const QJsonValue& schedule : schedules)
        runs.insert(schedule["Schedule"].toString(), schedule["Runs"].toArray());
    return runs;
}

// A form not saved yet gets the runs the subscription will have once stored, and nothing is
// stored; a setting that cannot be stored gets no runs but the setting's name and why.
void tst_ClientApi::nextRunsOfAnUnsavedForm()
{
    QJsonObject unsaved = exampleSubscription();
    // Without an id the subscription stands for a form not yet saved.
    unsaved.remove("ExportConfigId");
    const QJsonObject preview = finalReply(request("QueryNextRuns", QJsonObject { { "Subscription", unsaved }, { "Count", 3 } }));
    QCOMPARE(preview["code"].toString(), QString("0"));
    // Asking for the preview stored nothing.
    QCOMPARE(listedIds(request("LoadExportConfig", QJsonObject { { "MacAddrs", QJsonArray() } })), QStringList());

    QCOMPARE(firstCode(request("AddReportConfig", exampleSubscription())), QString("0"));
    const HttpAnswer stored = get("/api/v1/subscriptions/entrance-daily/next-runs?count=3", "Bearer " + token());
    QCOMPARE(stored.status, 200);
    const QMap<QString, QJsonArray> previewed = runsBySchedule(preview["payload"]["Schedules"].toArray());
    QCOMPARE(previewed.keys(), (QStringList { "daily", "weekly" }));
    // The whole run arrays must match, so every due time and window of the preview equals those of
    // the stored subscription.
    QCOMPARE(previewed, runsBySchedule(stored.body["Schedules"].toArray()));

    // A stored daily schedule also names its newest period whose data are all in: ended, and the
    // period a day later not.
    const QDateTime now = QDateTime::currentDateTime();
    // The first entry of Schedules is taken as the daily one.
    const QJsonObject last = stored.body["Schedules"].toArray().first()["Last"].toObject();
    const QDateTime lastEnd = QDateTime::fromString(last["WindowEnd"].toString(), Qt::ISODate);
    // The window end lies in the past but less than a day ago.
    QVERIFY2(lastEnd.isValid() && lastEnd <= now && lastEnd.addDays(1) > now, qPrintable(last["WindowEnd"].toString()));
    // Date is the local day on which that window ends.
    QCOMPARE(last["Date"].toString(), lastEnd.toLocalTime().date().toString(Qt::ISODate));

    // 25:00 is no valid time, so the preview is refused with "-8" and names the key that caused
    // it.
    unsaved["DailyReportTime"] = "25:00:00";
    const QJsonObject refused = finalReply(request("QueryNextRuns", QJsonObject { { "Subscription", unsaved } }));
    QCOMPARE(refused["code"].toString(), QString("-8"));
    QCOMPARE(refused["payload"]["invalidKey"].toString(), QString("DailyReportTime"));
}

// The console's list in one answer: each subscription with the soonest of its next runs and its
// newest run, and the host's time zone by name.
void tst_ClientApi::listsSubscriptionsWithTheirRuns()
{
    QJsonObject weekly = exampleSubscription();
    weekly["ExportConfigId"] = "lobby-weekly";
    // This copy has the weekly schedule only.
    weekly["DailyReport"] = false;
    QCOMPARE(firstCode(request("AddReportConfig", exampleSubscription())), QString("0"));
    QCOMPARE(firstCode(request("AddReportConfig", weekly)), QString("0"));
    // A run started by hand for lobby-weekly; its RunId must later appear as that subscription's
    // newest run.
    const QJsonObject sent = finalReply(request("SendReportNow", QJsonObject { { "ExportConfigId", "lobby-weekly" },
                                                                              { "ScheduleType", 1 } }));
    const QString runId = sent["payload"]["RunId"].toString();
    QVERIFY2(!runId.isEmpty(), QJsonDocument(sent).toJson());

    const HttpAnswer answer = get("/api/v1/subscriptions", "Bearer " + token());
    QCOMPARE(answer.status, 200);
    // The time zone name must not be empty.
    QVERIFY(!answer.body["timeZone"].toString().isEmpty());
    const QJsonArray list = answer.body["subscriptions"].toArray();
    QCOMPARE(list.size(), 2);
    for (const QJsonValue& entry : list) {
        const QString id = entry["ExportConfigId"].toString();
        // One run per schedule, so dues ends up holding the next due time of each schedule.
        const HttpAnswer own = get("/api/v1/subscriptions/" + id + "/next-runs?count=1", "Bearer " + token());
        QStringList dues;
        for (const QJsonValue& schedule : own.body["Schedules"].toArray())
            dues << schedule["Runs"][0]["Due"].toString();
        // Ordered by parsed time, not text, so texts with different offsets compare correctly.
        std::sort(dues.begin(), dues.end(), [](const QString& a, const QString& b) {
            return QDateTime::fromString(a, Qt::ISODate) < QDateTime::fromString(b, Qt::ISODate);
        });
        // nextRun is the soonest of the subscription's own next runs.
        QCOMPARE(entry["nextRun"]["due"].toString(), dues.first());
        QCOMPARE(entry["nextRun"]["schedule"].toString(), id == "lobby-weekly" ? QString("weekly") : QString("daily"));
        if (id == "lobby-weekly")
            QCOMPARE(entry["lastRun"]["id"].toString(), runId);
        else
            QVERIFY(entry["lastRun"].isUndefined());
    }
    // Without a token the list is refused with 401.
    QCOMPARE(get("/api/v1/subscriptions", QByteArray()).status, 401);
}

void tst_ClientApi::exportFolderCheck_data()
{
    QTest::addColumn<QString>("path"); // below the data folder, unless it starts with "!"
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QString>("reason");
    QTest::newRow("existing-folder") << "reports" << true << "";
    QTest::newRow("to-be-made") << "reports/north/daily" << true << "";
    // "blocker" is a file made by the test, so no folder can exist below it.
    QTest::newRow("file-in-the-way") << "blocker/reports" << false << "not a directory";
    QTest::newRow("file-itself") << "blocker" << false << "not a directory";
    // The "!" is dropped and "reports" is asked as it stands, a relative path.
    QTest::newRow("relative") << "!reports" << false << "not a full folder path";
}

// The form asks before it saves whether the host can write into the export folder, and shows
// the system's reason when not; nothing is made by asking.
void tst_ClientApi::exportFolderCheck()
{
    QFETCH(QString, path);
    QFETCH(bool, writable);
    QFETCH(QString, reason);
    // Every row starts with a "reports" folder and a "blocker" file in the data folder.
    QVERIFY(QDir(m_dir->path()).mkpath("reports"));
    QVERIFY(writeBytes(m_dir->filePath("blocker"), "a file, not a folder"));
    const QString asked = path.startsWith('!') ? path.mid(1) : m_dir->filePath(path);
    const HttpAnswer answer = post(QJsonDocument(QJsonObject { { "path", asked } }).toJson(), "Bearer " + token(),
                                   "application/json", "/api/v1/export-folder-check");
    // The check answers 200 whether or not the folder is writable; the result is in the body.
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body["writable"].toBool(), writable);
    QCOMPARE(answer.body["reason"].toString(), reason);
    // The to-be-made row asks for reports/north/daily, and asking must not create reports/north.
    QVERIFY(!QFileInfo::exists(m_dir->filePath("reports/north")));
    // A body that is not a JSON object is refused with 400.
    QCOMPARE(post("[]", "Bearer " + token(), "application/json", "/api/v1/export-folder-check").status, 400);
}

// A core application with no GUI; its event loop drives the network replies and the QTRY waits.
QTEST_GUILESS_MAIN(tst_ClientApi)
#include "tst_clientapi.moc"
