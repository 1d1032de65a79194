// The relay between stations, both ends in one process on loopback: requests and their answers,
// every way a request can fail, and peers that do not hold the site's secret or break the
// protocol.

#include "IPluginObjectBase.h"
#include "IResponser.h"
#include "RelayControl.h"
#include "RelayProtocol.h"
#include "RelayServer.h"

#include <QDataStream>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

using namespace RelayProtocol;

namespace {

// The site's secret in these tests; answerHandshake always checks the client's proof against it.
const QByteArray secret = "loopback-station-secret-0123456789";
// The only id the server's lookup resolves; every other id yields nullptr.
const char pluginId[] = "FAKE0000000000000000000000000001";

// Answers "Echo" with its parameters and anything else with a refusal of its own.
class FakePlugin : public IPluginObjectBase
{
public:
    bool InitialPluginBase(IFrameworkTools*) override { return true; }
    void Request(const QString&, const QVariant&, const RequestSenderInfo&, ResponseCallback) override {}
    void RequestBlock(const QString& name, const QVariant& params, const RequestSenderInfo& sender,
                      IResponser& responser) override
    {
        // Counted before anything else, so a test sees a Hold request that is still waiting.
        ++calls;
        {
            // Requests run concurrently on worker threads, and the QStringList has no locking of
            // its own.
            QMutexLocker lock(&mutex);
            senders.append(sender.userName);
        }
        if (name == QLatin1String("Hold")) {
            // Held until the test lets it go, as a long database read would hold it.
            const bool released = release.tryAcquire(1, 10000);
            responser.SetResult(released ? "0" : "-1", released ? "released" : "never released");
        } else if (name == QLatin1String("Echo")) {
            responser.SetResult("0", "echoed");
            responser.SetData(params);
        } else {
            // An unknown request such as "Count" answers code "-3" and message "no Count", yet
            // counts as delivered.
            responser.SetResult("-3", "no " + name);
        }
    }
    void SubscribeEventBlock(const QString&, const QString&, const QVariant&, const RequestSenderInfo&,
                             IResponser&) override
    {
    }
    void UnsubscribeEventBlock(const QString&, const QVariant&, IResponser&) override {}

    // Requests run on the relay server's worker threads.
    std::atomic<int> calls { 0 };
    QMutex mutex;
    QStringList senders;
    QSemaphore release;
};

// One call of a RelayReplyCallback, argument for argument.
struct Answer
{
    bool success = false;
    QVariant data;
    QString code;
    QString message;
    bool final = false;
};

struct Answers
{
    RelayReplyCallback callback()
    {
        // Captures this, so an Answers must not move until its callbacks have run.
        return [this](bool success, QVariant data, QString code, QString message, bool final) {
            list.append({ success, data, code, message, final });
        };
    }
    QList<Answer> list;
};

// Types and values both: QVariant's == would call a QString equal to a QDate.
QByteArray streamed(const QVariant& value)
{
    // Compares by serialised bytes, which include each value's type tag, so a QDate and a QString
    // holding the same date differ.
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return bytes;
}

// One end of a connection driven by hand, to speak the protocol as a stranger would.
struct HandPeer
{
    explicit HandPeer(QTcpSocket* socket) : socket(socket) {}

    // Idempotent, as QTRY_VERIFY evaluates its expression more than once.
    bool hasFrame()
    {
        // Everything readable is appended and each whole frame is queued; frames already queued
        // stay until next(), so a repeated call loses nothing.
        buffer += socket->readAll();
        QByteArray content;
        while (takeFrame(buffer, MaxFrame, &content, nullptr) == FrameStatus::Complete)
            frames.append(content);
        return !frames.isEmpty();
    }
    QByteArray next() { return frames.takeFirst(); }
    void send(const QByteArray& content) { socket->write(frame(content)); }
    void sendSealed(const QByteArray& message, char direction)
    {
        // Seals the way frameMac expects: the tag follows the message, and the sequence starts at
        // 0 after the handshake and goes up by one per sealed frame.
        send(message + frameMac(key, direction, sequence++, message));
    }

    QTcpSocket* socket;
    QByteArray buffer;
    QList<QByteArray> frames;
    QByteArray key;
    quint64 sequence = 0;
};

QVariantList reportPayload()
{
    const QVariantMap area { { "areaID", "s1" },
                             { "areaName", "South hall" },
                             { "stationRelatPath", "south" },
                             { "ruleInfoOfCamList", QVariantList { QVariantMap { { "camID", "c9" } } } } };
    // Dates across a leap day, a nested map with a list, and times down to the millisecond test
    // QDataStream types beyond plain integers.
    return { QDate(2024, 2, 29), QDate(2024, 3, 1), area, QTime(22, 0), QTime(5, 59, 59, 999), 60, 0 };
}

} // namespace

class tst_Relay : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void relaysABlockingRequest_data();
    void relaysABlockingRequest();
    void keepsConcurrentAnswersApart();
    void answersWhileARequestIsHeld();
    void failsWithAReason_data();
    void failsWithAReason();
    void refusesWhatCannotBeSent_data();
    void refusesWhatCannotBeSent();
    void ignoresAnAnswerPastTheTimeLimit();
    void refusesAStationThatCannotProveItself();
    void disconnectsAPeerThatFails_data();
    void disconnectsAPeerThatFails();

private:
    // Plays the station "south" of a connection, proving itself with proofSecret.
    void answerHandshake(HandPeer& station, const QByteArray& proofSecret);
    void startServer(const QString& name, const QByteArray& serverSecret);
    std::unique_ptr<RelayControl> control(quint16 port, const QByteArray& controlSecret = secret,
                                          int timeoutMs = 30000);

    FakePlugin m_plugin;
    std::unique_ptr<RelayServer> m_server;
};

void tst_Relay::init()
{
    // m_plugin lives as long as the test object, so its counters are reset for each test.
    m_plugin.calls = 0;
    m_plugin.senders.clear();
}

void tst_Relay::cleanup()
{
    // Destroying the server waits for its workers, so no request of one test runs into the next.
    m_server.reset();
}

void tst_Relay::startServer(const QString& name, const QByteArray& serverSecret)
{
    m_server = std::make_unique<RelayServer>(name, serverSecret, [this](const QString& id) -> IPluginObjectBase* {
        return id == QLatin1String(pluginId) ? &m_plugin : nullptr;
    });
    QString error;
    // Port 0 lets the system pick a free port, read back through port().
    QVERIFY2(m_server->listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
}

std::unique_ptr<RelayControl> tst_Relay::control(quint16 port, const QByteArray& controlSecret, int timeoutMs)
{
    // The control is station "north" and knows one station, "south", on loopback at the given
    // port.
    return std::make_unique<RelayControl>("north", QList<SiteStation> { { "south", "127.0.0.1", port } },
                                          controlSecret, timeoutMs);
}

void tst_Relay::answerHandshake(HandPeer& station, const QByteArray& proofSecret)
{
    // Plays the server: waits for the client's Hello, then challenges it under the name "south".
    QTRY_VERIFY(station.hasFrame());
    Hello hello;
    QVERIFY(decode(station.next(), &hello));
    const QByteArray ownNonce = nonce();
    station.send(encode(Challenge { "south", ownNonce }));
    // Client first, exactly as the client computes it, or no proof could match.
    const QByteArray handshake = transcript(hello.station, "south", hello.nonce, ownNonce);
    QTRY_VERIFY(station.hasFrame());
    QByteArray proof;
    QVERIFY(decodeProof(station.next(), MessageType::Proof, &proof));
    // The client is always checked against the real secret; only the answer below varies.
    QVERIFY(sameBytes(proof, clientProof(secret, handshake)));
    // The client accepts only when proofSecret is the site's secret, since its server proof must
    // match what the client derives itself.
    station.send(encodeProof(MessageType::Accept, serverProof(proofSecret, handshake)));
    // Kept so that sendSealed can tag frames the client will verify.
    station.key = sessionKey(proofSecret, handshake);
}

void tst_Relay::relaysABlockingRequest_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QVariant>("payload");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QVariant>("data");

    const QVariant payload = reportPayload();
    // Echo sends the payload back, "Count" reaches the plug-in but is unknown to it, and "NOPE" is
    // refused by the server before any plug-in runs.
    QTest::newRow("dates-and-times-arrive-unchanged")
        << pluginId << "Echo" << payload << true << "0" << "echoed" << payload;
    QTest::newRow("remote-code-and-message")
        << pluginId << "Count" << payload << true << "-3" << "no Count" << QVariant();
    QTest::newRow("plug-in-missing-there")
        << "NOPE" << "Echo" << payload << false << "-1" << "station \"south\" has no plug-in NOPE" << QVariant();
}

void tst_Relay::relaysABlockingRequest()
{
    QFETCH(QString, target);
    QFETCH(QString, request);
    QFETCH(QVariant, payload);
    QFETCH(bool, success);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QVariant, data);

    startServer("south", secret);
    auto relay = control(m_server->port());
    Answers answers;
    QVERIFY(relay->RelayPluginRequest(target, request, payload, BlockingRequestFlag, "south", answers.callback()));
    QCOMPARE(answers.list.size(), 0); // never from inside the call
    QTRY_COMPARE(answers.list.size(), 1);
    const Answer& answer = answers.list.first();
    QCOMPARE(answer.success, success);
    QCOMPARE(answer.code, code);
    QCOMPARE(answer.message, message);
    // Compared by serialised bytes, so the dates and times must arrive with their types, not
    // merely as equal values.
    QCOMPARE(streamed(answer.data), streamed(data));
    QVERIFY(answer.final);
    // The plug-in sees the asking station's name, "north", as the sender's userName.
    if (success)
        QCOMPARE(m_plugin.senders, QStringList { "north" });
}

void tst_Relay::answersWhileARequestIsHeld()
{
    // Server and client share this thread: a request run on the event loop would stall both.
    startServer("south", secret);
    auto relay = control(m_server->port());
    Answers held;
    Answers echoed;
    // Hold occupies one worker until released; the wait ensures it is running before the second
    // request goes out.
    QVERIFY(relay->RelayPluginRequest(pluginId, "Hold", 0, BlockingRequestFlag, "south", held.callback()));
    QTRY_COMPARE(m_plugin.calls.load(), 1);
    // Echo is answered while Hold still blocks a worker, which shows that requests do not run on
    // the shared event loop.
    QVERIFY(relay->RelayPluginRequest(pluginId, "Echo", 7, BlockingRequestFlag, "south", echoed.callback()));
    QTRY_COMPARE(echoed.list.size(), 1);
    QCOMPARE(echoed.list.first().data, QVariant(7));
    QCOMPARE(held.list.size(), 0);
    // Lets Hold answer "released"; only then does its callback come.
    m_plugin.release.release();
    QTRY_COMPARE(held.list.size(), 1);
    QCOMPARE(held.list.first().message, QString("released"));
}

void tst_Relay::keepsConcurrentAnswersApart()
{
    startServer("south", secret);
    auto relay = control(m_server->port());
    // Sized once, before any callback is taken, so each callback's pointer to its Answers stays
    // valid.
    std::vector<Answers> answers(5);
    for (int i = 0; i < int(answers.size()); ++i)
        QVERIFY(relay->RelayPluginRequest(pluginId, "Echo", i, BlockingRequestFlag, "south", answers[i].callback()));
    for (int i = 0; i < int(answers.size()); ++i) {
        QTRY_COMPARE(answers[i].list.size(), 1);
        // Each answer carries its own i, so replies are matched by id, not by the order they
        // arrive in.
        QCOMPARE(answers[i].list.first().data, QVariant(i));
    }
    QCOMPARE(m_plugin.calls.load(), 5);
}

void tst_Relay::failsWithAReason_data()
{
    QTest::addColumn<QString>("serverName");   // empty: nothing relay-like listens
    QTest::addColumn<QByteArray>("serverSecret");
    QTest::addColumn<QByteArray>("controlSecret");
    QTest::addColumn<QString>("relayPath");
    QTest::addColumn<bool>("silentListener");
    QTest::addColumn<QString>("expected");

    // Each row fails in a different place: a path not in the site list, no secret on the control
    // side, a closed port, a server with another secret, a server under another name, and a
    // listener that never speaks.
    QTest::newRow("unknown-station") << "south" << secret << secret << "west" << false
                                     << "station \"west\" is not one of the site's stations";
    QTest::newRow("relay-off-without-secret") << "south" << secret << QByteArray() << "south" << false
                                              << "the relay is off";
    QTest::newRow("unreachable-station") << "" << secret << secret << "south" << false << "cannot be reached";
    QTest::newRow("wrong-secret") << "south" << QByteArray("another-station-secret-0123456789") << secret << "south"
                                  << false << "refused authentication";
    QTest::newRow("station-calls-itself-otherwise") << "east" << secret << secret << "south" << false
                                                    << "calls itself \"east\"";
    // The 200 ms limit given below is what the message reports as 0.2 s.
    QTest::newRow("silent-station") << "" << secret << secret << "south" << true << "did not answer within 0.2 s";
}

void tst_Relay::failsWithAReason()
{
    QFETCH(QString, serverName);
    QFETCH(QByteArray, serverSecret);
    QFETCH(QByteArray, controlSecret);
    QFETCH(QString, relayPath);
    QFETCH(bool, silentListener);
    QFETCH(QString, expected);

    QTcpServer listener;
    quint16 port = 0;
    if (!serverName.isEmpty()) {
        startServer(serverName, serverSecret);
        port = m_server->port();
    } else {
        // Silent: accepts and never says a word. Otherwise closed again, so the port refuses.
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        port = listener.serverPort();
        if (!silentListener)
            listener.close();
    }
    auto relay = control(port, controlSecret, 200);
    Answers answers;
    QVERIFY(relay->RelayPluginRequest(pluginId, "Echo", 1, BlockingRequestFlag, relayPath, answers.callback()));
    QCOMPARE(answers.list.size(), 0);
    QTRY_COMPARE(answers.list.size(), 1);
    const Answer& answer = answers.list.first();
    QVERIFY(!answer.success);
    QVERIFY(!answer.data.isValid());
    QCOMPARE(answer.code, QString("-1"));
    QVERIFY2(answer.message.contains(expected), qPrintable(answer.message));
    QVERIFY(answer.final);
    // No failing row may reach the plug-in.
    QCOMPARE(m_plugin.calls.load(), 0);
}

void tst_Relay::refusesWhatCannotBeSent_data()
{
    QTest::addColumn<int>("flag");
    QTest::addColumn<QVariant>("payload");
    QTest::addColumn<bool>("withCallback");
    QTest::newRow("no-callback") << BlockingRequestFlag << QVariant(1) << false;
    QTest::newRow("not-a-blocking-request") << 0 << QVariant(1) << true;
    // A QObject pointer has no stream operators, so canTravel fails on the list's second element.
    QTest::newRow("payload-cannot-travel")
        << BlockingRequestFlag << QVariant(QVariantList { 1, QVariant::fromValue<QObject*>(this) }) << true;
}

void tst_Relay::refusesWhatCannotBeSent()
{
    QFETCH(int, flag);
    QFETCH(QVariant, payload);
    QFETCH(bool, withCallback);

    startServer("south", secret);
    auto relay = control(m_server->port());
    Answers refused;
    // With or without a callback, the call returns false and takes nothing.
    QVERIFY(!relay->RelayPluginRequest(pluginId, "Echo", payload, flag, "south",
                                       withCallback ? refused.callback() : RelayReplyCallback()));
    // A refused request is never answered: by the time a later one is, nothing came for it.
    Answers accepted;
    QVERIFY(relay->RelayPluginRequest(pluginId, "Echo", 2, BlockingRequestFlag, "south", accepted.callback()));
    QTRY_COMPARE(accepted.list.size(), 1);
    QCOMPARE(refused.list.size(), 0);
    // Exactly one call, the accepted request's, so nothing of the refused one reached the server.
    QCOMPARE(m_plugin.calls.load(), 1);
}

void tst_Relay::ignoresAnAnswerPastTheTimeLimit()
{
    // A station that answers, but too late for the first request.
    QTcpServer listener;
    // A hand-driven station, so the test decides when replies go out.
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    // Long enough for the handshake, so the first request is out before its time is up.
    auto relay = control(listener.serverPort(), secret, 1000);
    Answers late;
    QVERIFY(relay->RelayPluginRequest(pluginId, "Echo", 1, BlockingRequestFlag, "south", late.callback()));

    QTRY_VERIFY(listener.hasPendingConnections());
    HandPeer station(listener.nextPendingConnection());
    answerHandshake(station, secret);
    // A failed QVERIFY inside the helper returns only from the helper, so the test has to stop
    // here itself.
    if (QTest::currentTestFailed())
        return;
    QByteArray content;
    QTRY_VERIFY(station.hasFrame());
    content = station.next();
    Request first;
    // The frame's content is the request followed by its tag, which is cut off before decoding.
    QVERIFY(decode(content.left(content.size() - MacSize), &first));

    // Waits out the 1000 ms limit of the first request.
    QTRY_COMPARE(late.list.size(), 1);
    QVERIFY(late.list.first().message.contains("did not answer within"));

    Answers timely;
    QVERIFY(relay->RelayPluginRequest(pluginId, "Echo", 2, BlockingRequestFlag, "south", timely.callback()));
    QTRY_VERIFY(station.hasFrame());
    content = station.next();
    Request second;
    QVERIFY(decode(content.left(content.size() - MacSize), &second));
    // The late answer goes first on the same connection, so it has been read when the second lands.
    station.sendSealed(encode(Reply { first.id, true, "0", "late", 1 }), 'S');
    station.sendSealed(encode(Reply { second.id, true, "0", "timely", 2 }), 'S');
    QTRY_COMPARE(timely.list.size(), 1);
    QCOMPARE(timely.list.first().message, QString("timely"));
    // Still one answer, the failure: the late reply found nothing pending under its id and was
    // dropped.
    QCOMPARE(late.list.size(), 1);
    QVERIFY(!late.list.first().success);
}

void tst_Relay::refusesAStationThatCannotProveItself()
{
    // Whoever answers at the station's address gets no request without proving the secret.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    auto relay = control(listener.serverPort());
    Answers answers;
    QVERIFY(relay->RelayPluginRequest(pluginId, "Echo", 1, BlockingRequestFlag, "south", answers.callback()));
    QTRY_VERIFY(listener.hasPendingConnections());
    HandPeer impostor(listener.nextPendingConnection());
    // The impostor passes the client's proof check but answers with a server proof under a guessed
    // secret.
    answerHandshake(impostor, "a-guessed-station-secret-000000");
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE(answers.list.size(), 1);
    QVERIFY(!answers.list.first().success);
    QVERIFY2(answers.list.first().message.contains("failed authentication"), qPrintable(answers.list.first().message));
    // The client closes the connection itself after the failed proof.
    QTRY_COMPARE(impostor.socket->state(), QAbstractSocket::UnconnectedState);
    // Nothing followed the handshake, so the request never reached the impostor.
    QVERIFY(!impostor.hasFrame());
}

void tst_Relay::disconnectsAPeerThatFails_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("callsExpected");
    QTest::newRow("wrong-secret") << "wrong-secret" << 0;
    QTest::newRow("oversized-frame-before-handshake") << "oversized-frame" << 0;
    QTest::newRow("proof-without-hello") << "proof-without-hello" << 0;
    QTest::newRow("forged-request-after-handshake") << "forged-request" << 0;
    // Only the replay row expects a call: the first copy is served before the second is rejected.
    QTest::newRow("replayed-request") << "replayed-request" << 1;
}

void tst_Relay::disconnectsAPeerThatFails()
{
    QFETCH(QString, fault);
    QFETCH(int, callsExpected);

    startServer("south", secret);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server->port());
    QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
    HandPeer peer(&socket);

    if (fault == "oversized-frame") {
        // The length prefix announces 1048576 bytes, well over MaxHandshakeFrame, before any
        // handshake; the server need not wait for the body.
        socket.write(QByteArray::fromHex("00100000") + QByteArray(64, 'x'));
    } else if (fault == "proof-without-hello") {
        peer.send(encodeProof(MessageType::Proof, QByteArray(MacSize, 'p')));
    } else {
        const QByteArray ownNonce = nonce();
        // The server answers this Hello with a Challenge, whatever name it gives.
        peer.send(encode(Hello { Version, "intruder", ownNonce }));
        QByteArray content;
        QTRY_VERIFY(peer.hasFrame());
        content = peer.next();
        Challenge challenge;
        QVERIFY(decode(content, &challenge));
        // Built in the same client-first order that the server uses.
        const QByteArray handshake = transcript("intruder", challenge.station, ownNonce, challenge.nonce);
        const QByteArray usedSecret = fault == "wrong-secret" ? QByteArray("not-the-station-secret-0123") : secret;
        peer.send(encodeProof(MessageType::Proof, clientProof(usedSecret, handshake)));
        if (fault != "wrong-secret") {
            QTRY_VERIFY(peer.hasFrame());
            // The Accept frame is taken off the queue without being checked.
            content = peer.next();
            peer.key = sessionKey(secret, handshake);
            const QByteArray request = encode(Request { 1, pluginId, "Echo", BlockingRequestFlag, 1 });
            if (fault == "forged-request") {
                // A tag of zeros fails the server's check on the first sealed frame.
                peer.send(request + QByteArray(MacSize, '\0'));
            } else {
                const QByteArray sealed = request + frameMac(peer.key, 'C', 0, request);
                peer.send(sealed);
                // The second copy still carries sequence 0 where the server now expects 1, so it
                // is rejected after the first copy was served.
                peer.send(sealed);
            }
        }
    }
    // Every fault ends with the server dropping the connection.
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(m_plugin.calls.load(), callsExpected);
    if (fault == "wrong-secret") {
        // Nothing after the challenge: no acceptance that would tell a guesser anything.
        QVERIFY(!peer.hasFrame());
    }
}

// Runs without a GUI application, which is enough for the sockets and the event loop.
QTEST_GUILESS_MAIN(tst_Relay)
#include "tst_relay.moc"
