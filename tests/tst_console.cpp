// The host's side of the web console, through a running host: its pages and their headers, what a
// page of another site may not do, the one-time sign-in, the site's description, and where the
// API listens (beyond 127.0.0.1 only with TLS).

#include "ApiAccess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Handed to every host that startHost starts, through PLUGINSERVER_STATION_SECRET in its
// environment.
const char stationSecret[] = "a-station-secret-of-the-test";

// What rawRequest reads back from one raw HTTP exchange: the status line's code, the header lines
// and the bytes after the blank line.
struct RawAnswer
{
    // Stays 0 when the connection is not made within five seconds, so a comparison with any
    // expected status then fails.
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

// One request as written, so that paths reach the host as a client may send them (".." included).
RawAnswer rawRequest(quint16 port, const QByteArray& head)
{
    RawAnswer answer;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return answer;
    // The caller's head must end with its own CRLF; Host and "Connection: close" follow, and the
    // empty line closes the request. Because of close, the read loop below ends when the host
    // drops the connection.
    socket.write(head + "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\nConnection: close\r\n\r\n");
    QByteArray text;
    // Reading stops once no data arrives for ten seconds and nothing is left buffered, which after
    // the host closes is at once.
    while (socket.waitForReadyRead(10000) || socket.bytesAvailable())
        text += socket.readAll();
    const int end = text.indexOf("\r\n\r\n");
    // Lines are split on LF only, so each keeps its CR; trimming removes it. The status is the
    // second space-separated field, e.g. "HTTP/1.1 404 Not Found" gives 404.
    const QList<QByteArray> lines = text.left(end).split('\n');
    answer.status = lines.value(0).split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // Where a header name repeats, QMap::insert keeps only the last value.
        answer.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // The body starts after the four bytes of the blank line and is taken as sent, so a chunked
    // body keeps its chunk sizes.
    answer.body = text.mid(end + 4);
    return answer;
}

// True only when the file opens and every byte is written. WriteOnly truncates a file that already
// exists.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

// Each test starts its own host on a fresh temporary data folder and talks to it over HTTP(S), by
// raw socket or through the pluginserver command line; cleanup stops the host after every test.
class tst_Console : public QObject
{
    Q_OBJECT

private slots:
    // Runs after every test function; stopping the host there also checks that it exits with code
    // 0 when terminated.
    void cleanup();
    void pages_data();
    void pages();
    void foreignOriginRefused_data();
    void foreignOriginRefused();
    void oneTimeSignIn();
    void siteWithStations();
    void listenRefused_data();
    void listenRefused();
    void servesTls();

private:
    // A host on a new data folder; false, with its output, when it did not start.
    bool startHost(const QString& siteFile = QString(), QString* output = nullptr);
    // body is an empty object whenever the reply is not a JSON object; raw keeps the bytes for
    // failure messages.
    struct HttpAnswer
    {
        // Stays 0 when no HTTP answer arrives, for instance when the TLS handshake fails or the
        // transfer times out.
        int status = 0;
        QJsonObject body;
        QByteArray raw;
    };
    // headers are set after the defaults, so an entry named Authorization replaces the bearer
    // token, e.g. with an empty value or a wrong token.
    HttpAnswer call(const QByteArray& method, const QString& path, const QByteArray& body = QByteArray(),
                    const QList<QPair<QByteArray, QByteArray>>& headers = {});
    // Read from the data folder on each use, so m_dir must exist and the host must have written
    // its token.
    QByteArray token() const { return ApiAccess::readToken(m_dir->path()); }
    QByteArray log() const;
    // Returns -1 when the command does not finish within a minute, leaving output and errors
    // untouched.
    int command(const QStringList& arguments, QByteArray* output, QByteArray* errors = nullptr);
    bool makeCertificate(const QString& name, const QString& address);

    // Kept by startHost when already set, so a test can write site or key files into it before the
    // host starts; reset in cleanup.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Null whenever no host is running, including after a start that failed; cleanup then has
    // nothing to stop.
    std::unique_ptr<QProcess> m_host;
    // Shared by all calls of a test; its kept-alive connections are dropped in cleanup before the
    // host stops.
    QNetworkAccessManager m_network;
    // Used only when the host's address is https; reset in cleanup so the trust one test sets up
    // does not carry into the next.
    QSslConfiguration m_tls;
};

void tst_Console::cleanup()
{
    if (m_host) {
        // Drops kept-alive connections so none to a stopped host is reused by the next test's
        // requests.
        m_network.clearConnectionCache();
        m_host->terminate();
        QVERIFY(m_host->waitForFinished(30000));
        // A host that stops on terminate with any code other than 0 fails the test that used it.
        QCOMPARE(m_host->exitCode(), 0);
        m_host.reset();
    }
    m_tls = QSslConfiguration();
    // Destroying the QTemporaryDir removes the data folder with the token, logs and files the test
    // wrote.
    m_dir.reset();
}

bool tst_Console::startHost(const QString& siteFile, QString* output)
{
    // A folder the test prepared is kept; otherwise a new one is made.
    if (!m_dir)
        m_dir = std::make_unique<QTemporaryDir>();
    m_host = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No token from the environment running the tests reaches the host; the tests read the token
    // from the data folder.
    env.remove("PLUGINSERVER_API_TOKEN");
    env.insert("PLUGINSERVER_STATION_SECRET", stationSecret);
    env.insert("KORBLOG_STDERR", "0");
    env.insert("KORBLOG_LEVEL", "5");
    m_host->setProcessEnvironment(env);
    // The port the host actually takes is read back from the data folder through ApiAccess, not
    // from these arguments.
    QStringList arguments { "run", "--data", m_dir->path(), "--port", "0" };
    if (!siteFile.isEmpty())
        arguments << "--site" << siteFile;
    m_host->start(PLUGINSERVER_PATH, arguments);
    QByteArray text;
    // Standard output is drained and gathered on each poll, for up to 30 seconds, until the ready
    // line shows up or the process has ended.
    const bool serving = QTest::qWaitFor(
        [this, &text] {
            text += m_host->readAllStandardOutput();
            return text.contains("serving data folder") || m_host->state() == QProcess::NotRunning;
        },
        30000);
    text += m_host->readAllStandardError();
    if (output)
        *output = QString::fromLocal8Bit(text);
    // serving is also true when the process simply ended, so the ready line is checked once more.
    if (serving && text.contains("serving data folder"))
        return true;
    // A host still running without the ready line gets 30 more seconds; resetting the QProcess
    // afterwards kills it if needed.
    m_host->waitForFinished(30000);
    if (output)
        *output += QString::fromLocal8Bit(m_host->readAllStandardError());
    // With m_host null, cleanup skips the exit-code check, which tests expecting a refused start
    // rely on.
    m_host.reset();
    return false;
}

tst_Console::HttpAnswer tst_Console::call(const QByteArray& method, const QString& path, const QByteArray& body,
                                          const QList<QPair<QByteArray, QByteArray>>& headers)
{
    // The address comes from the data folder, whose URL carries the scheme, so a TLS host is
    // called over https.
    const ApiAccess::Address address = ApiAccess::readAddress(m_dir->path());
    QNetworkRequest request(QUrl(address.url() + path));
    request.setTransferTimeout(30000);
    if (address.usesTls())
        request.setSslConfiguration(m_tls);
    // The JSON content type goes on every request, GETs included.
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", "Bearer " + token());
    // setRawHeader replaces a header of the same name, which is how the defaults above are
    // overridden.
    for (const auto& header : headers)
        request.setRawHeader(header.first, header.second);
    QNetworkReply* reply = m_network.sendCustomRequest(request, method, body);
    // The spy is made before the finished check, so a reply that finishes in between still ends
    // the wait.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(30000);
    HttpAnswer answer;
    // No HTTP status, as after a failed connection, gives 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.raw = reply->readAll();
    // Text that is not JSON yields a null document whose object() is empty.
    answer.body = QJsonDocument::fromJson(answer.raw).object();
    reply->deleteLater();
    return answer;
}

QByteArray tst_Console::log() const
{
    // A missing log file reads as empty, so checks that it contains something then fail.
    QFile file(m_dir->path() + "/logs/pluginserver.log");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int tst_Console::command(const QStringList& arguments, QByteArray* output, QByteArray* errors)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without the token in the environment, the command has only the data folder to go by.
    env.remove("PLUGINSERVER_API_TOKEN");
    process.setProcessEnvironment(env);
    // "--data" and the folder are appended after the given arguments.
    process.start(PLUGINSERVER_PATH, arguments + QStringList { "--data", m_dir->path() });
    if (!process.waitForFinished(60000))
        return -1;
    *output = process.readAllStandardOutput();
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitCode();
}

// A self-signed certificate and its key (owner-only) in the data folder, for address.
bool tst_Console::makeCertificate(const QString& name, const QString& address)
{
    // Two-day self-signed RSA certificate with the address both as common name and as IP
    // subject-alternative name; "-nodes" writes the key unencrypted.
    QProcess openssl;
    openssl.start("openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + address,
                               "-addext", "subjectAltName=IP:" + address, "-keyout", m_dir->filePath(name + ".key"),
                               "-out", m_dir->filePath(name + ".pem") });
    // The key is then made owner-read/write only, the state listenRefused contrasts with its
    // open.key copy.
    return openssl.waitForFinished(60000) && openssl.exitCode() == 0
        && QFile::setPermissions(m_dir->filePath(name + ".key"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void tst_Console::pages_data()
{
    // type is compared only for 200 rows, so error rows leave it empty.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");

    QTest::newRow("root") << QByteArray("/") << 200 << QByteArray("text/html; charset=utf-8");
    QTest::newRow("module") << QByteArray("/js/main.js") << 200 << QByteArray("text/javascript; charset=utf-8");
    QTest::newRow("style") << QByteArray("/console.css") << 200 << QByteArray("text/css; charset=utf-8");
    QTest::newRow("unknown-page") << QByteArray("/admin.html") << 404 << QByteArray();
    QTest::newRow("data-folder-file") << QByteArray("/api-token") << 404 << QByteArray();
    // From here on, each path tries to reach a file outside the pages: each must give 404 and, per
    // pages(), leak neither the token nor a passwd-style "root:" line.
    QTest::newRow("up-and-out") << QByteArray("/../api-token") << 404 << QByteArray();
    QTest::newRow("up-from-a-folder") << QByteArray("/js/../../pluginserver") << 404 << QByteArray();
    QTest::newRow("encoded-dots") << QByteArray("/%2e%2e/%2e%2e/etc/passwd") << 404 << QByteArray();
    QTest::newRow("absolute") << QByteArray("//etc/passwd") << 404 << QByteArray();
    QTest::newRow("folder-itself") << QByteArray("/js/") << 404 << QByteArray();
}

void tst_Console::pages()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    QVERIFY(startHost());
    // The port comes from the data folder, because the host was asked for port 0.
    const RawAnswer answer = rawRequest(ApiAccess::readPort(m_dir->path()), "GET " + path + " HTTP/1.1\r\n");
    QCOMPARE(answer.status, status);
    // The nosniff and policy checks hold for every answer, 404s included.
    QCOMPARE(answer.headers.value("x-content-type-options"), QByteArray("nosniff"));
    QVERIFY(!answer.headers.contains("access-control-allow-origin"));
    const QByteArray policy = answer.headers.value("content-security-policy");
    QVERIFY2(policy.contains("frame-ancestors 'none'"), policy);
    // No "unsafe" anywhere in the policy rules out unsafe-inline and unsafe-eval alike.
    QVERIFY2(!policy.contains("unsafe"), policy);
    if (status != 200) {
        // Error bodies are checked for the token and for a passwd-style line.
        QVERIFY2(!answer.body.contains(token()) && !answer.body.contains("root:"), answer.body);
        return;
    }
    QCOMPARE(answer.headers.value("content-type"), type);
    QVERIFY2(policy.contains("script-src 'self'") && policy.contains("default-src 'none'"), policy);
    // The pages carry no script or style of their own: a policy without 'unsafe-inline' allows none.
    if (path == "/") {
        QVERIFY(!answer.body.contains("<script>") && !answer.body.contains("style="));
        QVERIFY(answer.body.contains("<script type=\"module\" src=\"/js/main.js\">"));
    }
}

void tst_Console::foreignOriginRefused_data()
{
    QTest::addColumn<QByteArray>("origin"); // "OWN" stands for the host's own origin
    QTest::addColumn<int>("status");

    // Port 1 is never the host's port, so that origin differs only by port.
    QTest::newRow("other-site") << QByteArray("http://reports.example") << 403;
    QTest::newRow("other-port") << QByteArray("http://127.0.0.1:1") << 403;
    QTest::newRow("other-scheme") << QByteArray("https://OWN") << 403;
    QTest::newRow("opaque") << QByteArray("null") << 403;
    QTest::newRow("own") << QByteArray("http://OWN") << 200;
    // A request without any Origin header, as a non-browser client sends, is allowed.
    QTest::newRow("none") << QByteArray() << 200;
}

void tst_Console::foreignOriginRefused()
{
    QFETCH(QByteArray, origin);
    QFETCH(int, status);
    QVERIFY(startHost());
    origin.replace("OWN", "127.0.0.1:" + QByteArray::number(ApiAccess::readPort(m_dir->path())));
    QList<QPair<QByteArray, QByteArray>> headers;
    // An empty origin sends no Origin header at all rather than an empty one.
    if (!origin.isEmpty())
        headers << qMakePair(QByteArray("Origin"), origin);
    const QJsonObject subscription { { "ExportConfigId", "from-a-page" }, { "ReportName", "From a page" },
                                     { "DailyReport", true }, { "DailyReportTime", "06:30:00" } };
    const HttpAnswer added = call("POST", "/api/v1/requests",
                                  QJsonDocument(QJsonObject { { "name", "AddReportConfig" }, { "params", subscription } })
                                      .toJson(),
                                  headers);
    QCOMPARE(added.status, status);
    // The site and sign-in-code endpoints answer with the same status as the plug-in request.
    QVERIFY(call("GET", "/api/v1/site", QByteArray(), headers).status == status);
    QVERIFY(call("POST", "/api/v1/sign-in-codes", "{}", headers).status == status);
    // A refused request never reached the plug-in.
    const HttpAnswer list = call("POST", "/api/v1/requests", R"({"name": "LoadExportConfig", "params": {}})");
    // The payload of the last entry in replies is read; this call carries no Origin header, so it
    // is always let through.
    const QJsonArray stored = list.body["replies"].toArray().last()["payload"]["ExportConfigList"].toArray();
    // The data folder is new for each row, so a 200 row leaves exactly one stored configuration
    // and a 403 row none.
    QCOMPARE(stored.size(), status == 200 ? 1 : 0);
    if (status == 403) {
        QVERIFY2(added.body["error"].toString().contains("other sites"), added.raw);
        QVERIFY(log().contains("ClientApiServer::refuseForeignOrigin, 403"));
    }
}

void tst_Console::oneTimeSignIn()
{
    QVERIFY(startHost());
    // The empty Authorization value replaces the bearer token, so every sign-in is tried without
    // it.
    const auto signIn = [this](const QByteArray& code) {
        return call("POST", "/api/v1/sign-in", QJsonDocument(QJsonObject { { "code", QString::fromLatin1(code) } }).toJson(),
                    { qMakePair(QByteArray("Authorization"), QByteArray()) });
    };

    // `pluginserver console` prints the address; its code goes in the fragment, never to the server.
    QByteArray output;
    // The command runs against the same data folder and must exit with 0.
    QCOMPARE(command({ "console" }, &output), 0);
    const QRegularExpressionMatch address =
        QRegularExpression(R"((http://127\.0\.0\.1:\d+)/#signin=([A-Za-z0-9_-]+))").match(QString::fromLatin1(output));
    QVERIFY2(address.hasMatch(), output);
    // The printed address must match the one the host wrote into the data folder.
    QCOMPARE(address.captured(1), ApiAccess::readAddress(m_dir->path()).url());
    const QByteArray code = address.captured(2).toLatin1();

    // The first character becomes "B" when it is "A" and "A" otherwise, so the code always differs
    // from the real one, e.g. "Ax9" becomes "Bx9".
    const HttpAnswer wrong = signIn(QByteArray(code).replace(0, 1, code.startsWith('A') ? "B" : "A"));
    QCOMPARE(wrong.status, 401);
    QVERIFY(!wrong.raw.contains(token()));
    QCOMPARE(signIn(QByteArray()).status, 401);
    const HttpAnswer first = signIn(code);
    QCOMPARE(first.status, 200);
    // A correct code is answered with the very token stored in the data folder.
    QCOMPARE(first.body["token"].toString().toLatin1(), token());
    // The same code a second time is refused with 401.
    const HttpAnswer again = signIn(code);
    QCOMPARE(again.status, 401);
    QVERIFY2(again.body["error"].toString().contains("used already"), again.raw);

    // Codes are given to holders of the token only.
    const HttpAnswer withoutToken = call("POST", "/api/v1/sign-in-codes", "{}",
                                         { qMakePair(QByteArray("Authorization"), QByteArray("Bearer nope")) });
    QCOMPARE(withoutToken.status, 401);
    // A refused request must not hand out a code.
    QVERIFY(!withoutToken.body.contains("code"));
    // Neither a code nor the token is written into the log.
    QVERIFY(!log().contains(code));
    QVERIFY(!log().contains(token()));
    // The sign-in itself is logged, only without its secrets.
    QVERIFY(log().contains("signed in to the console with a one-time code"));
}

void tst_Console::siteWithStations()
{
    // Made before startHost so site.json sits in the data folder, which startHost keeps.
    m_dir = std::make_unique<QTemporaryDir>();
    // One station whose relay port answers, one whose port is closed.
    QTcpServer listening;
    // Stays open for the whole test, so the station "south" is reachable.
    QVERIFY(listening.listen(QHostAddress::LocalHost));
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    // The port was taken and then freed, so connecting to "east" is refused.
    closed.close();
    // "north" is the host's own station; area-1 names no station and is expected back as north
    // with ownStation true; cam-9 has no name and is expected under its id.
    const QJsonObject site {
        { "station", "north" }, { "relayPort", 0 }, { "relayListenAddress", "127.0.0.1" },
        { "stations", QJsonArray { QJsonObject { { "name", "south" }, { "host", "127.0.0.1" }, { "relayPort", listening.serverPort() } },
                                   QJsonObject { { "name", "east" }, { "host", "127.0.0.1" }, { "relayPort", closedPort } } } },
        { "areas", QJsonArray { QJsonObject { { "id", "area-1" }, { "name", "Entrance" },
                                              { "cameras", QJsonArray { QJsonObject { { "id", "cam-1" }, { "name", "Door" },
                                                                                      { "rules", QJsonArray { "Door" } },
                                                                                      { "heatmap", true } } } } },
                                QJsonObject { { "id", "area-9" }, { "name", "South hall" }, { "station", "south" },
                                              { "cameras", QJsonArray { QJsonObject { { "id", "cam-9" },
                                                                                      { "rules", QJsonArray { "Door" } } } } } } } } };
    const QString siteFile = m_dir->filePath("site.json");
    QVERIFY(writeFile(siteFile, QJsonDocument(site).toJson()));
    QString output;
    QVERIFY2(startHost(siteFile, &output), qPrintable(output));

    const HttpAnswer answer = call("GET", "/api/v1/site");
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body["station"].toString(), QString("north"));
    const QJsonArray areas = answer.body["areas"].toArray();
    QCOMPARE(areas.size(), 2);
    QCOMPARE(areas[0]["station"].toString(), QString("north"));
    QCOMPARE(areas[0]["ownStation"].toBool(), true);
    QCOMPARE(areas[0]["cameras"][0]["heatmap"].toBool(), true);
    QCOMPARE(areas[1]["station"].toString(), QString("south"));
    QCOMPARE(areas[1]["ownStation"].toBool(), false);
    QCOMPARE(areas[1]["cameras"][0]["name"].toString(), QString("cam-9"));
    const QJsonArray stations = answer.body["stations"].toArray();
    QCOMPARE(stations.size(), 2);
    QCOMPARE(stations[0]["name"].toString(), QString("south"));
    // On failure, the message shows the station's detail text.
    QVERIFY2(stations[0]["reachable"].toBool(), qPrintable(stations[0]["detail"].toString()));
    QCOMPARE(stations[1]["name"].toString(), QString("east"));
    QVERIFY(!stations[1]["reachable"].toBool());
    QVERIFY2(stations[1]["detail"].toString().contains("refused"), qPrintable(stations[1]["detail"].toString()));
    // Without the token, nothing about the site.
    QCOMPARE(call("GET", "/api/v1/site", QByteArray(), { qMakePair(QByteArray("Authorization"), QByteArray()) }).status,
             401);
}

void tst_Console::listenRefused_data()
{
    // reason is matched as a substring of the host's output.
    QTest::addColumn<QJsonObject>("api");
    QTest::addColumn<QString>("reason");

    QTest::newRow("other-address-in-the-clear")
        << QJsonObject { { "listenAddress", "127.0.0.2" } }
        << "api.listenAddress: listening on 127.0.0.2 needs TLS: give api.certificateFile and api.keyFile";
    QTest::newRow("every-address-in-the-clear")
        << QJsonObject { { "listenAddress", "0.0.0.0" } } << "api.listenAddress: listening on 0.0.0.0 needs TLS";
    QTest::newRow("certificate-without-key")
        << QJsonObject { { "listenAddress", "127.0.0.2" }, { "certificateFile", "api.pem" } }
        << "api.keyFile: missing: TLS needs both certificateFile and keyFile";
    QTest::newRow("not-an-address") << QJsonObject { { "listenAddress", "console.example" } }
                                    << "api.listenAddress: must be an IP address";
    // open.key is a copy of api.key that others may also read.
    QTest::newRow("key-others-may-read")
        << QJsonObject { { "listenAddress", "127.0.0.2" }, { "certificateFile", "api.pem" }, { "keyFile", "open.key" } }
        << "may be read by others than its owner";
    // other.key is a valid key, but of the second certificate.
    QTest::newRow("key-of-another-certificate")
        << QJsonObject { { "listenAddress", "127.0.0.2" }, { "certificateFile", "api.pem" }, { "keyFile", "other.key" } }
        << "does not belong to the certificate";
}

void tst_Console::listenRefused()
{
    QFETCH(QJsonObject, api);
    QFETCH(QString, reason);
    // Each row gets a fresh folder with both certificates, so the row's file names always exist.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(makeCertificate("api", "127.0.0.2"));
    QVERIFY(makeCertificate("other", "127.0.0.2"));
    // QFile::copy does not overwrite, which the fresh folder makes safe to rely on.
    QVERIFY(QFile::copy(m_dir->filePath("api.key"), m_dir->filePath("open.key")));
    QVERIFY(QFile::setPermissions(m_dir->filePath("open.key"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    const QString siteFile = m_dir->filePath("site.json");
    QVERIFY(writeFile(siteFile, QJsonDocument(QJsonObject { { "station", "north" }, { "api", api } }).toJson()));

    QString output;
    // The host must refuse to start; output then holds both its standard output and its standard
    // error.
    QVERIFY2(!startHost(siteFile, &output), qPrintable(output));
    QVERIFY2(output.contains(reason), qPrintable(output));
    // A refused start leaves no api-address file in the data folder.
    QVERIFY(!QFile::exists(m_dir->filePath("api-address")));
}

void tst_Console::servesTls()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(makeCertificate("api", "127.0.0.2"));
    const QString siteFile = m_dir->filePath("site.json");
    const QJsonObject api { { "listenAddress", "127.0.0.2" }, { "certificateFile", "api.pem" }, { "keyFile", "api.key" } };
    QVERIFY(writeFile(siteFile, QJsonDocument(QJsonObject { { "station", "north" }, { "api", api } }).toJson()));
    QString output;
    QVERIFY2(startHost(siteFile, &output), qPrintable(output));
    // The announcement is in the host's output, which startHost gathers.
    QVERIFY2(output.contains("console on https://127.0.0.2:"), qPrintable(output));
    const ApiAccess::Address address = ApiAccess::readAddress(m_dir->path());
    // The URL read back must be https with the port the host took.
    QCOMPARE(address.url(), QString("https://127.0.0.2:%1").arg(address.port));

    // A client that trusts the host's certificate gets the pages and the API.
    m_tls = QSslConfiguration::defaultConfiguration();
    // setCaCertificates replaces the trusted authorities, so only the host's own certificate is
    // trusted.
    m_tls.setCaCertificates(QSslCertificate::fromPath(m_dir->filePath("api.pem")));
    // call uses m_tls here because the address in the data folder is https.
    const HttpAnswer page = call("GET", "/");
    QCOMPARE(page.status, 200);
    QVERIFY(page.raw.contains("<script type=\"module\""));
    // The API is reachable over TLS with the token as usual.
    QCOMPARE(call("GET", "/api/v1/site").body["station"].toString(), QString("north"));
    // Origin checks take the scheme: the page's own origin is https.
    QCOMPARE(call("GET", "/api/v1/site", QByteArray(),
                  { qMakePair(QByteArray("Origin"), ("https://127.0.0.2:" + QString::number(address.port)).toLatin1()) })
                 .status,
             200);

    // Plain HTTP on the same port gets no answer, and nothing listens on 127.0.0.1.
    QTcpSocket plain;
    // Plain text on the TLS port must not be answered with the site's JSON.
    plain.connectToHost(QHostAddress("127.0.0.2"), address.port);
    QVERIFY(plain.waitForConnected(5000));
    plain.write("GET /api/v1/site HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token() + "\r\n\r\n");
    // Waits up to five seconds for any answer before reading.
    plain.waitForReadyRead(5000);
    QVERIFY(!plain.readAll().contains("\"station\""));
    QTcpSocket loopback;
    loopback.connectToHost(QHostAddress::LocalHost, address.port);
    QVERIFY(!loopback.waitForConnected(3000));
    // The host writes its log on its own, so it is polled for up to five seconds for both lines.
    QVERIFY(QTest::qWaitFor([this] { return log().contains("TLS handshake with") && log().contains("http request"); },
                            5000));

    // The commands trust exactly the certificate of the host on the data folder.
    QByteArray listed;
    QByteArray errors;
    // The request command finds the host's address and certificate in the data folder and must
    // succeed.
    QCOMPARE(command({ "request", "LoadExportConfig", "{}" }, &listed, &errors), 0);
    QVERIFY2(listed.contains("ExportConfigList"), listed + errors);
    // listed and errors are overwritten by each command.
    QCOMPARE(command({ "console" }, &listed, &errors), 0);
    QVERIFY2(listed.contains("https://127.0.0.2:" + QByteArray::number(address.port) + "/#signin="), listed);
    QVERIFY(makeCertificate("impostor", "127.0.0.2"));
    // The certificate file ApiAccess points to is swapped for another self-signed one for the same
    // address.
    QVERIFY(QFile::remove(ApiAccess::certificatePath(m_dir->path())));
    QVERIFY(QFile::copy(m_dir->filePath("impostor.pem"), ApiAccess::certificatePath(m_dir->path())));
    // With only the wrong certificate trusted, the command fails with exit code 2.
    QCOMPARE(command({ "request", "LoadExportConfig", "{}" }, &listed, &errors), 2);
    QVERIFY2(errors.contains("cannot reach"), errors);
}

// Runs the tests with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(tst_Console)
#include "tst_console.moc"
