// The host's own X server: it takes a free display, accepts connections on it and is gone
// after stop; a server that is missing, dies, stays silent or answers nonsense is reported
// and left running nowhere.

#include "PrivateDisplay.h"

#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A stand-in X server: records its process id, then does what the row asks.
QString fakeServer(const QTemporaryDir& dir, const QByteArray& behaviour)
{
    const QString path = dir.filePath("fake-x-server");
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return QString();
    // The script first writes the shell's own process id to "pid" in dir, then runs the row's
    // behaviour. Rows that use exec keep that id for the process they turn into, so a leftover
    // server can be found after a failed start.
    script.write("#!/bin/sh\necho $$ > \"" + QFile::encodeName(dir.filePath("pid")) + "\"\n" + behaviour + "\n");
    script.close();
    // Only the owner may read, write and run it; without the execute bit the display could not
    // start it.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

bool processExists(qint64 pid)
{
    // Looks for the process's folder under /proc, so this check needs a Linux /proc file system.
    return pid > 0 && QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

} // namespace

class tst_PrivateDisplay : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void servesUntilStopped();
    void failuresReported_data();
    void failuresReported();

private:
    QByteArray m_display;
};

// Each test starts with DISPLAY unset, so a value seen later can only come from PrivateDisplay;
// cleanup puts the old value back.
void tst_PrivateDisplay::init()
{
    m_display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
}

void tst_PrivateDisplay::cleanup()
{
    if (m_display.isEmpty())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", m_display);
}

void tst_PrivateDisplay::servesUntilStopped()
{
    PrivateDisplay display;
    QString error;
    QVERIFY2(display.start(&error), qPrintable(error));
    QVERIFY(display.display().startsWith(':'));
    QCOMPARE(qgetenv("DISPLAY"), display.display().toLatin1());
    const qint64 pid = display.processId();
    QVERIFY(processExists(pid));

    // The X server for display ":N" listens on the socket /tmp/.X11-unix/XN; connecting to it
    // shows the server accepts clients.
    const QString socketPath = "/tmp/.X11-unix/X" + display.display().mid(1);
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    QVERIFY2(socket.waitForConnected(5000), qPrintable(socket.errorString()));
    socket.abort();

    // A second one takes another display.
    PrivateDisplay second;
    QVERIFY2(second.start(&error), qPrintable(error));
    QVERIFY(second.display() != display.display());
    second.stop();

    display.stop();
    QVERIFY(!display.isRunning());
    // After stop, the process, the DISPLAY variable and the socket file must all be gone.
    QVERIFY(!processExists(pid));
    QVERIFY(qEnvironmentVariableIsEmpty("DISPLAY"));
    QVERIFY(!QFile::exists(socketPath));
}

void tst_PrivateDisplay::failuresReported_data()
{
    QTest::addColumn<QByteArray>("behaviour");
    QTest::addColumn<QString>("expected");
    // An empty behaviour writes no script; the program path then names a file that does not exist.
    QTest::newRow("missing-program") << QByteArray() << "was not found (Debian package xvfb)";
    QTest::newRow("dies-at-once") << QByteArray("echo 'no screens found' >&2; exit 1")
                                  << "exited with status 1 before it reported a display: no screens found";
    QTest::newRow("stays-silent") << QByteArray("exec sleep 60") << "reported no display within 1000 ms";
    // eval lets $2, the second argument the display passes, serve as a descriptor number. The
    // script writes a word there where a display number is expected.
    QTest::newRow("answers-nonsense") << QByteArray("eval \"echo banana >&$2\"; exec sleep 60")
                                      << "answered \"banana\" instead of a display number";
}

void tst_PrivateDisplay::failuresReported()
{
    QFETCH(QByteArray, behaviour);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString program = behaviour.isEmpty() ? dir.filePath("no-such-x-server") : fakeServer(dir, behaviour);
    PrivateDisplay display(program);
    QString error;
    // 1000 ms is the start timeout, which the stays-silent row's expected text names.
    QVERIFY(!display.start(&error, 1000));
    QVERIFY2(error.contains(expected), qPrintable(error));
    QVERIFY(!display.isRunning());
    QVERIFY(qEnvironmentVariableIsEmpty("DISPLAY"));
    QFile pidFile(dir.filePath("pid"));
    // The pid file exists only if the script ran, so the missing-program row skips this check.
    if (pidFile.open(QIODevice::ReadOnly))
        QVERIFY2(!processExists(pidFile.readAll().trimmed().toLongLong()), "the failed server is still running");
}

QTEST_GUILESS_MAIN(tst_PrivateDisplay)
#include "tst_privatedisplay.moc"
