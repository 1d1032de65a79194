// The host's tunnel client serving "SendMail": replies, the outbox, failures and what they log,
// a report mail of the report plug-in's mailman sent to a loopback SMTP server, and servers that
// stall, which the time limit or a stop must cut off.

#include "LogCapture.h"
#include "FrameworkTools.h"
#include "HostLog.h"
#include "MailMessage.h"
#include "MailSender.h"
#include "TunnelClient.h"
#include "VCAMailman.h"
#include "fixtures/MailFixtures.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <thread>

namespace {

// Stands for the sender plug-in; replies and log lines in these tests name it.
const char PluginId[] = "5A1C7E3B90D24F6A8B3E1D07C4F2A965";

// One call of a request's callback, field for field in argument order.
struct Reply
{
    bool success;
    QString service;
    QString message;
    QString code;
    QString detail;
    bool final;
};

// The callback appends to *replies, so the list must outlive every answer the tunnel can still
// give.
TunnelRequest request(const QString& xml, QList<Reply>* replies)
{
    TunnelRequest request;
    request.content = xml;
    request.callback = [replies](bool success, const QString& service, const QString& message, const QString& code,
                                 const QString& detail, bool final) {
        replies->append({ success, service, message, code, detail, final });
    };
    return request;
}

// to goes in unescaped, so callers can join several addresses with ';'. The name, subject and file
// paths are escaped.
QString mailXml(const QString& to, const QString& subject, const QStringList& files = QStringList(),
                const QString& senderName = "Desk")
{
    QString attached;
    for (const QString& file : files)
        attached += "<AttachedFile>" + file.toHtmlEscaped() + "</AttachedFile>";
    return "<SendMail><SenderName>" + senderName.toHtmlEscaped() + "</SenderName><From>desk@example.com</From><To>" + to
        + "</To><Subject>" + subject.toHtmlEscaped() + "</Subject><MailContent><p>report</p></MailContent>" + attached
        + "</SendMail>";
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write(data), qint64(data.size()));
}

} // namespace

class tst_TunnelClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusesOtherRequests();
    void outboxOneFilePerMail();
    void failures_data();
    void failures();
    void reportMailEndToEnd();
    void longHeadersGoThrough_data();
    void longHeadersGoThrough();
    void cancelDropsReplies();
    void stalledServer_data();
    void stalledServer();
    void senderStopDuringStall();
    void observerSeesEachMailBeforeTheReply_data();
    void observerSeesEachMailBeforeTheReply();

private:

    LogCapture m_log;
    bool m_logAvailable = false;
    QString m_python; // one that has aiosmtpd
    QTemporaryDir m_sinkDir;
    MailFixtures::SmtpSink m_sink;
    QString m_sinkError;
};

void tst_TunnelClient::initTestCase()
{
    // LogCapture collects what HOST_LOG writes, so tests can search it.
    QVERIFY2(m_log.start(), "cannot make a folder for the log");
    // Removed so that only failures, which sets and unsets it itself, sees a password in the
    // environment.
    qunsetenv(MailSettings::PasswordVariable);
    // Log checks run only when the host log is available; elsewhere they are skipped.
    m_logAvailable = HostLog().isAvailable();

    // One SMTP sink serves all tests that need it. Without Python or aiosmtpd those tests skip
    // with m_sinkError instead of failing.
    m_python = MailFixtures::pythonWith("aiosmtpd");
    if (m_python.isEmpty())
        m_sinkError = "python3-aiosmtpd is not installed (apt-get install python3-aiosmtpd)";
    else
        QVERIFY2(m_sink.start(m_python, QFINDTESTDATA("fixtures/smtpsink.py"), m_sinkDir.path(), &m_sinkError),
                 qPrintable(m_sinkError));
}

void tst_TunnelClient::refusesOtherRequests()
{
    QTemporaryDir dir;
    MailSettings settings;
    settings.outboxDir = dir.filePath("outbox");
    TunnelClient tunnel(settings);
    QVERIFY(tunnel.GetOwnClientId());
    QCOMPARE(tunnel.GetOwnClientId(), tunnel.GetOwnClientId());

    QList<Reply> replies;
    // Only "SendMail" is served, so "QueryHeatmap" is refused through the return value.
    QVERIFY(!tunnel.InsertTunnelRequest(PluginId, nullptr, 1, "QueryHeatmap", request(mailXml("a@example.com", "x"), &replies)));
    tunnel.cancelPending(); // would let any queued work finish
    // Delivers anything a worker posted, so a reply, had one been queued, would show up here.
    QCoreApplication::sendPostedEvents();
    QVERIFY(replies.isEmpty());
    // Nothing was written, so the outbox folder was never created.
    QVERIFY(!QFile::exists(settings.outboxDir));
}

void tst_TunnelClient::outboxOneFilePerMail()
{
    const QString python = MailFixtures::pythonWith("email");
    QTemporaryDir dir;
    MailSettings settings;
    settings.outboxDir = dir.filePath("outbox");
    TunnelClient tunnel(settings);
    FrameworkTools tools;
    tools.tunnelClient = &tunnel;
    // The mailman plug-in reaches the tunnel through FrameworkTools, as it does in the host, and
    // sends XML of its own making.
    VCAMailman mailman;
    QVERIFY(mailman.Init(&tools, PluginId));

    QList<QVariantList> answers;
    int client = 0;
    const QVariantMap testMail { { "SenderName", "Desk" },
                                 { "FromAddress", "desk@example.com" },
                                 { "ToAddresses", QStringList { "a@example.com", "b@example.com" } },
                                 { "ShowReportChart", true },
                                 { "ChartFormat", 1 } };
    // Each answer of the test mail is recorded as (success, final, code).
    QVERIFY(mailman.SendTestMail(&client, testMail, [&answers](bool success, bool final, const QString& code) {
        answers.append({ success, final, code });
    }));
    QList<Reply> replies;
    QVERIFY(tunnel.InsertTunnelRequest(PluginId, tunnel.GetOwnClientId(), 1, "SendMail",
                                       request(mailXml("c@example.com", "Second"), &replies)));
    // Replies never come inside the call that asked.
    QVERIFY(answers.isEmpty());
    QVERIFY(replies.isEmpty());

    // QTRY_COMPARE runs the event loop until the queued outcome arrives or its time runs out.
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(answers.first(), (QVariantList { true, true, "0" }));
    QTRY_COMPARE(replies.size(), 1);
    const Reply reply = replies.first();
    QCOMPARE(reply.success, true);
    QCOMPARE(reply.service, QString("SendMail"));
    QCOMPARE(reply.code, QString("0"));
    QCOMPARE(reply.final, true);
    // For an outbox mail, the reply's detail is the path of the .eml file written.
    QVERIFY2(reply.detail.startsWith(settings.outboxDir + "/") && reply.detail.endsWith(".eml"), qPrintable(reply.detail));

    const QStringList files = QDir(settings.outboxDir).entryList({ "*.eml" }, QDir::Files);
    // One file per mail: the mailman's test mail and the second request's mail.
    QCOMPARE(files.size(), 2);
    QVERIFY(MailFixtures::readAll(reply.detail).contains("\r\nSubject: Second\r\n"));

    if (python.isEmpty())
        QSKIP("no python3 found to read the test mail independently");
    QString testMailPath;
    // The file that is not the second request's belongs to the mailman's test mail.
    for (const QString& file : files)
        if (settings.outboxDir + "/" + file != reply.detail)
            testMailPath = settings.outboxDir + "/" + file;
    QString error;
    const QJsonObject dump = MailFixtures::dumpMime(python, QFINDTESTDATA("fixtures/mimedump.py"), testMailPath,
                                                    dir.path(), &error);
    QVERIFY2(!dump.isEmpty(), qPrintable(error));
    QCOMPARE(dump["subject"].toString(), QString("Reports - Subscription confirmation"));
    QCOMPARE(dump["to"].toArray(), (QJsonArray { "a@example.com", "b@example.com" }));
    // A tree given as a single string means one text/html body with no multipart.
    QCOMPARE(dump["tree"].toString(), QString("text/html"));
    QVERIFY(dump["html"].toString().contains("Chart(PNG format)"));
    QVERIFY(dump["html"].toString().contains("This email was sent by \"desk@example.com\""));
}

void tst_TunnelClient::failures_data()
{
    QTest::addColumn<QString>("server"); // "outbox", "outbox-on-file" or "sink"
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("logged");

    const QString mail = mailXml("a@example.com", "Lobby");
    // The rows fail at different stages: XML reading, MIME building, the outbox folder, the SMTP
    // server's reply and the login.
    QTest::newRow("malformed-xml") << "outbox" << "<SendMail><From>" << "" << "not well-formed";
    QTest::newRow("missing-attachment") << "outbox" << mailXml("a@example.com", "Lobby", { "/nonexistent/a.csv" }) << ""
                                        << "cannot read the attachment /nonexistent/a.csv";
    // The outbox path lies under a regular file, so its folder cannot be made.
    QTest::newRow("outbox-not-writable") << "outbox-on-file" << mail << "" << "cannot create the outbox folder";
    // The sink refuses this address with a 550 reply, which the log must quote.
    QTest::newRow("refused-recipient") << "sink" << mailXml("refused@example.com", "Lobby") << ""
                                       << "server reply: 550 5.1.1 <refused@example.com>: mailbox unavailable";
    // The sink offers no STARTTLS, so a login must not be tried at all.
    QTest::newRow("login-needs-tls") << "sink" << mail << "reports" << "STARTTLS";
}

void tst_TunnelClient::failures()
{
    QFETCH(QString, server);
    QFETCH(QString, xml);
    QFETCH(QString, user);
    QFETCH(QString, logged);

    QTemporaryDir dir;
    MailSettings settings;
    settings.outboxDir = dir.filePath("outbox");
    // One second is enough for the outbox rows; the SMTP rows raise it to 30 s below, since the
    // sink runs as a separate process.
    settings.timeoutSeconds = 1;
    settings.user = user;
    if (server == "outbox-on-file") {
        writeFile(dir.filePath("file"), "x");
        settings.outboxDir = dir.filePath("file/outbox");
    } else if (server == "sink") {
        if (!m_sink.port())
            QSKIP(qPrintable(m_sinkError));
        settings.smtpUrl = m_sink.url();
        settings.timeoutSeconds = 30;
    }
    const QByteArray password = "Pa55-Secret-word";
    // Set for every row, so the log check can show that the password text is never written.
    qputenv(MailSettings::PasswordVariable, password);
    // Counted before sending, to prove that a failure adds nothing to the sink.
    const int received = m_sink.messages().size();

    TunnelClient tunnel(settings);
    QList<Reply> replies;
    QVERIFY(tunnel.InsertTunnelRequest(PluginId, tunnel.GetOwnClientId(), 1, "SendMail", request(xml, &replies)));
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 1, 30000);
    qunsetenv(MailSettings::PasswordVariable);
    const Reply reply = replies.first();
    // success stays true even for a failure; the code "-1" and a non-empty message carry it.
    QCOMPARE(reply.success, true);
    QCOMPARE(reply.code, QString("-1"));
    QCOMPARE(reply.final, true);
    QVERIFY(!reply.message.isEmpty());
    QCOMPARE(m_sink.messages().size(), received);
    if (m_logAvailable) {
        const QString log = m_log.text();
        QVERIFY2(log.contains("TunnelClient::SendMail, mail"), qPrintable(log));
        QVERIFY2(log.contains(logged), qPrintable(log));
        QVERIFY(!log.contains(password));
    }
    // Another round of events must not bring a second answer.
    QCoreApplication::processEvents();
    QCOMPARE(replies.size(), 1);
}

void tst_TunnelClient::reportMailEndToEnd()
{
    if (!m_sink.port())
        QSKIP(qPrintable(m_sinkError));
    QTemporaryDir dir;
    const QString csvPath = dir.filePath("Lobby_20240304-20240310.csv");
    const QByteArray csv = "\"Time\",\"Lobby\"\r\n\"2024/03/04\",1200\r\n\"Sum of all\",1200\r\n";
    QByteArray chart;
    // (i*131)>>3 taken as a char gives 70000 varied bytes, enough to span many Base64 lines in the
    // message.
    for (int i = 0; i < 70000; ++i)
        chart += char((i * 131) >> 3);
    const QString chartPath = dir.filePath("Lobby chart.jpg");
    writeFile(csvPath, csv);
    writeFile(chartPath, chart);

    MailSettings settings;
    settings.smtpUrl = m_sink.url();
    settings.timeoutSeconds = 30;
    TunnelClient tunnel(settings);
    FrameworkTools tools;
    tools.tunnelClient = &tunnel;
    VCAMailman mailman;
    QVERIFY(mailman.Init(&tools, PluginId));

    // Counted first, so the new message is the sink's last one.
    const int received = m_sink.messages().size();
    const QString subject = "Lobby & Hall <east>(2024/03/04 - 2024/03/10)";
    QList<QVariantList> answers;
    QVERIFY(mailman.SendReportMail({ { "SenderName", "Reports Desk" },
                                     { "FromAddress", "desk@example.com" },
                                     { "ToAddresses", QStringList { "a@example.com", "b@example.com" } },
                                     { "Subject", subject },
                                     { "ReportDate", "2024/03/11" },
                                     { "AttachedFiles", QStringList { csvPath, chartPath } } },
                                   [&answers](bool success, bool final) { answers.append({ success, final }); }));
    // The report mail's answer is recorded as (success, final).
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 30000);
    QCOMPARE(answers.first(), (QVariantList { true, true }));

    const QStringList messages = m_sink.messages();
    QCOMPARE(messages.size(), received + 1);
    // The SMTP envelope as the sink recorded it: the MAIL FROM and RCPT TO addresses, kept apart
    // from the headers.
    const QJsonObject envelope = m_sink.envelope(messages.last());
    QCOMPARE(envelope["mail_from"].toString(), QString("desk@example.com"));
    QCOMPARE(envelope["rcpt_tos"].toArray(), (QJsonArray { "a@example.com", "b@example.com" }));

    QString error;
    const QJsonObject dump = MailFixtures::dumpMime(m_python, QFINDTESTDATA("fixtures/mimedump.py"), messages.last(),
                                                    dir.path(), &error);
    QVERIFY2(!dump.isEmpty(), qPrintable(error));
    QCOMPARE(dump["subject"].toString(), subject);
    QCOMPARE(dump["from_name"].toString(), QString("Reports Desk"));
    QVERIFY(dump["html"].toString().contains("2024/03/11"));
    const QJsonArray parts = dump["parts"].toArray();
    QCOMPARE(parts.size(), 3);
    // The mailman puts its inline image, referenced as image1, before the attached files.
    QCOMPARE(parts[0]["content_id"].toString(), QString("<image1>"));
    QCOMPARE(parts[0]["content_type"].toString(), QString("image/png"));
    QCOMPARE(parts[1]["filename"].toString(), QString("Lobby_20240304-20240310.csv"));
    QCOMPARE(parts[1]["content_type"].toString(), QString("text/csv"));
    QCOMPARE(MailFixtures::readAll(parts[1]["file"].toString()), csv);
    QCOMPARE(parts[2]["filename"].toString(), QString("Lobby chart.jpg"));
    QCOMPARE(MailFixtures::readAll(parts[2]["file"].toString()), chart);
}

void tst_TunnelClient::longHeadersGoThrough_data()
{
    QTest::addColumn<int>("receivers");
    QTest::addColumn<QString>("senderName");
    QTest::addColumn<QString>("subject");
    // 16 characters repeated 60 times and trimmed give a 959-character subject of ordinary words.
    const QString words = QString("Entrance report ").repeated(60).trimmed();
    // Each row needs the header folded a different way. Here two hundred addresses make a To
    // header far longer than one line.
    QTest::newRow("200-receivers") << 200 << "Desk" << "Lobby";
    // 13 × 76 − 1 = 987 ASCII characters in one display name.
    QTest::newRow("long-plain-sender") << 1 << QString("Reports Desk ").repeated(76).trimmed() << "Lobby";
    // 11 × 90 − 1 = 989 characters, which need encoded words.
    QTest::newRow("long-sender-not-ascii") << 1 << QString::fromUtf8("Bürostelle ").repeated(90).trimmed() << "Lobby";
    QTest::newRow("long-subject-of-words") << 3 << "Desk" << words;
    // A 1000-character word has no space to fold at.
    QTest::newRow("long-subject-one-word") << 3 << "Desk" << QString(1000, 'x');
}

// The SMTP server refuses a line over 1,000 characters; the strict reader any other defect.
void tst_TunnelClient::longHeadersGoThrough()
{
    QFETCH(int, receivers);
    QFETCH(QString, senderName);
    QFETCH(QString, subject);
    if (!m_sink.port())
        QSKIP(qPrintable(m_sinkError));
    QTemporaryDir dir;
    MailSettings settings;
    settings.smtpUrl = m_sink.url();
    settings.timeoutSeconds = 30;
    TunnelClient tunnel(settings);
    QStringList to;
    for (int i = 0; i < receivers; ++i)
        to << QString("receiver-%1@branch-%1.example.com").arg(i);

    const int received = m_sink.messages().size();
    QList<Reply> replies;
    QVERIFY(tunnel.InsertTunnelRequest(PluginId, nullptr, 1, "SendMail",
                                       request(mailXml(to.join(';'), subject, {}, senderName), &replies)));
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 1, 30000);
    // On failure, the end of the log shows why the mail was not sent.
    QVERIFY2(replies.first().code == "0", qPrintable(m_log.text().right(2000)));
    const QStringList messages = m_sink.messages();
    QCOMPARE(messages.size(), received + 1);
    // Every receiver reached the envelope.
    QCOMPARE(m_sink.envelope(messages.last())["rcpt_tos"].toArray().size(), receivers);

    QString error;
    const QJsonObject dump = MailFixtures::dumpMime(m_python, QFINDTESTDATA("fixtures/mimedump.py"), messages.last(),
                                                    dir.path(), &error);
    QVERIFY2(!dump.isEmpty(), qPrintable(error));
    QCOMPARE(dump["defects"].toArray(), QJsonArray());
    // Python's reader keeps the fold between two encoded words of a name as a space, where
    // RFC 2047 drops it; the words end at the name's own spaces, so only spacing can differ.
    if (QString(QTest::currentDataTag()) == "long-sender-not-ascii")
        QCOMPARE(dump["from_name"].toString().simplified(), senderName);
    else
        QCOMPARE(dump["from_name"].toString(), senderName);
    QCOMPARE(dump["subject"].toString(), subject);
    QCOMPARE(dump["to"].toArray(), QJsonArray::fromStringList(to));
    // 78 is the header line length RFC 5322 recommends; the dump script measures the longest
    // header line.
    QVERIFY2(dump["longest_header_line"].toInt() <= 78, qPrintable(QString::number(dump["longest_header_line"].toInt())));
}

void tst_TunnelClient::cancelDropsReplies()
{
    QTemporaryDir dir;
    MailSettings settings;
    settings.outboxDir = dir.filePath("outbox");
    TunnelClient tunnel(settings);
    QList<Reply> replies;
    QVERIFY(tunnel.InsertTunnelRequest(PluginId, nullptr, 1, "SendMail", request(mailXml("a@example.com", "x"), &replies)));
    // cancelPending waits for the worker, whose outbox write is quick, so its outcome is already
    // posted when the next line runs.
    tunnel.cancelPending();
    // The worker has posted its reply by now; delivering it must answer nobody.
    QCoreApplication::sendPostedEvents();
    QVERIFY(replies.isEmpty());

    // A request after cancelPending is served and answered as usual, because the sender was
    // resumed.
    QVERIFY(tunnel.InsertTunnelRequest(PluginId, nullptr, 1, "SendMail", request(mailXml("a@example.com", "y"), &replies)));
    QTRY_COMPARE(replies.size(), 1);
    QCOMPARE(replies.first().code, QString("0"));
}

void tst_TunnelClient::stalledServer_data()
{
    QTest::addColumn<QString>("stall");  // where the server goes silent: "connect", "ehlo" or "data"
    QTest::addColumn<QString>("ending"); // "time-limit", "cancel" (cancelPending) or "destroy"

    // These rows are ended by the 2 s time limit. The cancel and destroy rows use 60 s, so only
    // the stop can end them within the bounds.
    QTest::newRow("after-connect-time-limit") << "connect" << "time-limit";
    QTest::newRow("after-ehlo-time-limit") << "ehlo" << "time-limit";
    QTest::newRow("after-data-time-limit") << "data" << "time-limit";
    QTest::newRow("after-ehlo-cancel") << "ehlo" << "cancel";
    QTest::newRow("after-data-cancel") << "data" << "cancel";
    QTest::newRow("after-data-destroy") << "data" << "destroy";
}

// The bounds are generous: what they catch is a wait of minutes on the server.
void tst_TunnelClient::stalledServer()
{
    QFETCH(QString, stall);
    QFETCH(QString, ending);
    if (m_python.isEmpty())
        QSKIP(qPrintable(m_sinkError));

    // Declared before the sink, so that a failed check stops the sink first and a stalled mail
    // does not hold up the tunnel's destruction.
    std::unique_ptr<TunnelClient> tunnel;
    QTemporaryDir dir;
    MailFixtures::SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(m_python, QFINDTESTDATA("fixtures/smtpsink.py"), dir.path(), &error, { "--stall", stall }),
             qPrintable(error));
    MailSettings settings;
    settings.smtpUrl = sink.url();
    settings.timeoutSeconds = ending == "time-limit" ? 2 : 60;
    tunnel = std::make_unique<TunnelClient>(settings);
    const QString subject = "Stalled " + QString(QTest::currentDataTag());

    // replies is declared after the tunnel, so on an early return it goes first. The tunnel's
    // destructor answers nobody, so the callback never reaches it.
    QList<Reply> replies;
    QVERIFY(tunnel->InsertTunnelRequest(PluginId, tunnel->GetOwnClientId(), 1, "SendMail",
                                        request(mailXml("a@example.com", subject), &replies)));
    QString logged;
    if (ending == "time-limit") {
        // 10 s leaves ample margin over the 2 s limit.
        QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 1, 10000);
        QCOMPARE(replies.first().code, QString("-1"));
        logged = "SMTP delivery to " + sink.url() + " timed out: not done within the time limit of 2 s";
    } else {
        // Returns once the sink has gone silent at the chosen point, so the stop hits a send that
        // is really under way.
        QVERIFY2(sink.waitForStall(10000), "the mail never reached the stall");
        QElapsedTimer clock;
        clock.start();
        if (ending == "cancel")
            tunnel->cancelPending();
        else
            tunnel.reset();
        // 5000 ms: the stop must cut the wait short rather than sit out the 60 s limit.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString("stopping took %1 ms").arg(clock.elapsed())));
        logged = "SMTP delivery to " + sink.url() + " stopped";
    }
    // Answered once, or, when stopped, not at all: no reply may reach a plug-in being unloaded.
    QCoreApplication::processEvents();
    QCOMPARE(replies.size(), ending == "time-limit" ? 1 : 0);
    if (m_logAvailable) {
        const QString log = m_log.text();
        QVERIFY2(log.contains("TunnelClient::SendMail, mail \"" + subject + "\" of " + PluginId + " not sent: " + logged),
                 qPrintable(log));
    }
}

void tst_TunnelClient::senderStopDuringStall()
{
    if (m_python.isEmpty())
        QSKIP(qPrintable(m_sinkError));
    QTemporaryDir dir;
    MailFixtures::SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(m_python, QFINDTESTDATA("fixtures/smtpsink.py"), dir.path(), &error, { "--stall", "data" }),
             qPrintable(error));
    MailSettings settings;
    settings.smtpUrl = sink.url();
    settings.timeoutSeconds = 60;
    MailMessage message;
    QVERIFY2(MailMessage::fromXml(mailXml("a@example.com", "Stopped"), &message, &error), qPrintable(error));
    const QByteArray mime = message.toMime(&error);
    QVERIFY2(!mime.isEmpty(), qPrintable(error));

    // The sender is driven without a tunnel, from a plain thread, to test stop on its own.
    MailSender sender(settings);
    QList<MailDelivery> deliveries;
    // An empty password and 0 as the connect time limit.
    std::thread worker([&] { deliveries.append(sender.send(message, mime, QByteArray(), 0)); });
    // A failed check stops the sink, which ends the stalled mail.
    auto joinWorker = qScopeGuard([&] {
        // A joinable std::thread must be joined before destruction or the program terminates.
        // Stopping the sink first ends the stalled send, so join returns.
        if (worker.joinable()) {
            sink.stop();
            worker.join();
        }
    });
    QVERIFY2(sink.waitForStall(10000), "the mail never reached the stall");
    QElapsedTimer clock;
    clock.start();
    // Called from a thread other than the one sending.
    sender.stop();
    worker.join();
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString("stopping took %1 ms").arg(clock.elapsed())));

    // send still returns after stop: one undelivered result whose error names the stop.
    QCOMPARE(deliveries.size(), 1);
    QVERIFY(!deliveries.first().delivered);
    QVERIFY2(deliveries.first().error.contains("SMTP delivery to " + sink.url() + " stopped"),
             qPrintable(deliveries.first().error));
}

void tst_TunnelClient::observerSeesEachMailBeforeTheReply_data()
{
    QTest::addColumn<QString>("server"); // "outbox" or "sink"
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("observed");  // the observer source gives one for this plug-in
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QStringList>("accepted"); // in a session without the refused ones
    QTest::newRow("outbox") << "outbox" << "a@example.com;b@example.com" << true << true << QStringList()
                            << QStringList();
    QTest::newRow("smtp") << "sink" << "a@example.com;b@example.com" << true << true << QStringList() << QStringList();
    // One refused receiver makes the mail count as not delivered, though the others still receive
    // it.
    QTest::newRow("smtp-one-refused") << "sink" << "a@example.com;refused-b@example.com;c@example.com" << true
                                      << false << QStringList { "refused-b@example.com" }
                                      << QStringList { "a@example.com", "c@example.com" };
    QTest::newRow("smtp-all-refused") << "sink" << "refused-a@example.com;refused-b@example.com" << true << false
                                      << QStringList { "refused-a@example.com", "refused-b@example.com" }
                                      << QStringList();
    // The source gives an empty observer, so this mail is not observed.
    QTest::newRow("not-observed") << "outbox" << "a@example.com" << false << true << QStringList() << QStringList();
}

// The observer of a mail hears its receivers and what became of it once, on the event-loop
// thread, before the plug-in's reply; the receivers the server refused are named with its reply.
void tst_TunnelClient::observerSeesEachMailBeforeTheReply()
{
    QFETCH(QString, server);
    QFETCH(QString, to);
    QFETCH(bool, observed);
    QFETCH(bool, delivered);
    QFETCH(QStringList, refused);
    QFETCH(QStringList, accepted);

    QTemporaryDir dir;
    MailSettings settings;
    settings.outboxDir = dir.filePath("outbox");
    if (server == "sink") {
        if (!m_sink.port())
            QSKIP(qPrintable(m_sinkError));
        settings.smtpUrl = m_sink.url();
        settings.timeoutSeconds = 30;
    }
    TunnelClient tunnel(settings);
    QList<Reply> replies;
    QStringList asked;
    // receivers and delivery as the observer got them; onEventLoop records which thread ran it;
    // repliesBefore records how many replies had come by then.
    struct Seen
    {
        QStringList receivers;
        MailDelivery delivery;
        bool onEventLoop;
        int repliesBefore;
    };
    QList<Seen> seen;
    // The source runs synchronously inside InsertTunnelRequest, so asked can be checked right
    // after.
    tunnel.setObserverSource([&](const QString& pluginId) {
        asked << pluginId;
        if (!observed)
            return TunnelClient::DeliveryObserver();
        return TunnelClient::DeliveryObserver([&](const MailMessage& message, const MailDelivery& delivery) {
            // replies.size() at this moment shows whether the reply had already arrived.
            seen.append({ message.to, delivery, QThread::currentThread() == qApp->thread(), replies.size() });
        });
    });
    QVERIFY(tunnel.InsertTunnelRequest(PluginId, tunnel.GetOwnClientId(), 1, "SendMail",
                                       request(mailXml(to, "Lobby"), &replies)));
    QCOMPARE(asked, QStringList { PluginId });
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 1, 30000);
    QCOMPARE(replies.first().code, QString(delivered ? "0" : "-1"));
    if (!observed) {
        QVERIFY(seen.isEmpty());
        return;
    }
    QCOMPARE(seen.size(), 1);
    // The observer gets the receivers as read from To, in their order.
    QCOMPARE(seen[0].receivers, to.split(';'));
    QVERIFY(seen[0].onEventLoop);
    QCOMPARE(seen[0].repliesBefore, 0);
    QCOMPARE(seen[0].delivery.delivered, delivered);
    QCOMPARE(seen[0].delivery.refusedReceivers.keys(), refused);
    for (const QString& receiver : refused)
        QVERIFY2(seen[0].delivery.refusedReceivers.value(receiver).startsWith("550 5.1.1 <" + receiver + ">"),
                 qPrintable(seen[0].delivery.refusedReceivers.value(receiver)));
    QCOMPARE(seen[0].delivery.acceptedReceivers, accepted);
    if (!accepted.isEmpty()) {
        QVERIFY2(seen[0].delivery.acceptedReply.startsWith("250 "), qPrintable(seen[0].delivery.acceptedReply));
        // The others' mail is the same message, its headers naming every receiver.
        const QString message = m_sink.messages().value(m_sink.messages().size() - 1);
        QStringList receivers;
        for (const QJsonValue& receiver : m_sink.envelope(message).value("rcpt_tos").toArray())
            receivers << receiver.toString();
        QCOMPARE(receivers, accepted);
        // The headers still name refused-b, though it is not in that session's envelope.
        QVERIFY(MailFixtures::readAll(message).contains("refused-b@example.com"));
    }
    // An SMTP delivery reports the server's final 250 reply; an outbox delivery's location is the
    // file written.
    if (server == "sink" && delivered)
        QVERIFY2(seen[0].delivery.serverReply.startsWith("250 "), qPrintable(seen[0].delivery.serverReply));
    else if (delivered)
        QVERIFY(QFile::exists(seen[0].delivery.location));
}

QTEST_GUILESS_MAIN(tst_TunnelClient)
#include "tst_tunnelclient.moc"
