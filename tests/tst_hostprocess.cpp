// The host program end to end: the demo, serving until a signal, and its command line.

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Every host these tests keep running gets this environment: KORBLOG_LEVEL 5 so that the log file
// holds the "L5" lines the tests look for, and KORBLOG_STDERR 0. The rest of the caller's
// environment is inherited.
QProcessEnvironment hostEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORBLOG_LEVEL", "5");
    env.insert("KORBLOG_STDERR", "0");
    env.remove("PUBLIC");
    // As on a server: no display, so the host brings its own for the heatmap pages.
    env.remove("DISPLAY");
    // Removed along with DISPLAY, so that no platform choice inherited from the caller reaches the
    // host.
    env.remove("QT_QPA_PLATFORM");
    return env;
}

// An unopenable or missing log gives an empty array, so the later contains() checks fail with an
// empty message instead of the read failing.
QByteArray readLog(const QString& dataDir)
{
    QFile file(dataDir + "/logs/pluginserver.log");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_HostProcess : public QObject
{
    Q_OBJECT

private slots:
    void demoDeliversReports();
    void demoRefusesAFolderInUse();
    void runServesUntilSignalled_data();
    void runServesUntilSignalled();
    void commandLine_data();
    void commandLine();
};

// The demo runs to its end without further input, so the test waits up to a minute for it to exit.
// On a non-zero exit, stdout and stderr are both shown.
void tst_HostProcess::demoDeliversReports()
{
    QTemporaryDir dir;
    const QString dataDir = dir.path() + "/data";
    QProcess host;
    host.setProcessEnvironment(hostEnvironment());
    host.start(PLUGINSERVER_PATH, { "demo", "--data", dataDir });
    QVERIFY(host.waitForFinished(60000));
    const QByteArray output = host.readAllStandardOutput();
    QVERIFY2(host.exitCode() == 0, output + host.readAllStandardError());
    QVERIFY2(output.contains("loaded PluginQuorvexSrv (5A1C7E3B90D24F6A8B3E1D07C4F2A965) from plugins/"
                             "libPluginQuorvexSrv.so: started"),
             output);

    QVERIFY2(output.contains("demo finished: every report was delivered"), output);
    // The ledger printed at the end: the three runs, each delivered.
    const QByteArray ledger = output.mid(output.indexOf("the run ledger"));
    QCOMPARE(ledger.count("  send-now  "), 3);
    QCOMPARE(ledger.count("  delivered  "), 3);
    const QDir exported(dataDir + "/public/Documents/ORMALUX Inc/TEZA/Reports/Demo store");
    QCOMPARE(exported.entryList({ "*.csv" }).size(), 7); // a day's four files, a week's three
    QVERIFY(exported.entryList({ "*.png" }).size() >= 2);
    const QDir heatmaps(dataDir + "/public/Documents/ORMALUX Inc/TEZA/Reports/Demo store heatmaps");
    QCOMPARE(heatmaps.entryList({ "*_heatmap.png" }).size(), 2);
    // The outbox holds as many mails as the ledger has delivered runs: three.
    QCOMPARE(QDir(dataDir + "/outbox").entryList({ "*.eml" }).size(), 3);
    // The work folder is empty again once everything is delivered.
    QVERIFY(QDir(dataDir + "/public/Downloads").isEmpty());

    const QByteArray log = readLog(dataDir);
    QVERIFY2(log.contains("[QuorvexSrv] L5 PluginQuorvexSrv::InitialPluginBase, Leave"), log);
    QVERIFY2(log.contains("[QuorvexSrv] L5 PluginQuorvexSrv::~PluginQuorvexSrv, Leave"), log);
    // The public folders of the reports are made under the data folder.
    QVERIFY(QFileInfo(dataDir + "/public/Downloads").isDir());
}

// The demo wants an empty or new data folder. A single empty file is enough for it to refuse with
// exit code 2 and "not empty" on stderr.
void tst_HostProcess::demoRefusesAFolderInUse()
{
    QTemporaryDir dir;
    QFile existing(dir.path() + "/something");
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.close();
    QProcess host;
    host.start(PLUGINSERVER_PATH, { "demo", "--data", dir.path() });
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitCode(), 2);
    QVERIFY(host.readAllStandardError().contains("not empty"));
}

// Each row starts its own host and stops it with that signal, so both SIGTERM and SIGINT are
// checked to end it cleanly.
void tst_HostProcess::runServesUntilSignalled_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void tst_HostProcess::runServesUntilSignalled()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QProcess host;
    host.setProcessEnvironment(hostEnvironment());
    // "--port 0" works as it does in the package test, so that another host already on this
    // machine cannot stand in the way.
    host.start(PLUGINSERVER_PATH, { "run", "--data", dir.path(), "--port", "0" });
    QByteArray output;
    // Each retry adds the newly readable stdout to output, because readAllStandardOutput drains
    // what it returns. A line split across two reads is still found.
    QTRY_VERIFY_WITH_TIMEOUT((output += host.readAllStandardOutput()).contains("serving data folder"), 30000);

    // A second host on the same folder is refused while the first one serves.
    QProcess second;
    // Exit code 1 here, unlike the usage errors' 2, marks a refusal because the data folder is
    // held by the first host.
    second.start(PLUGINSERVER_PATH, { "run", "--data", dir.path(), "--port", "0" });
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("in use by another pluginserver"));

    ::kill(pid_t(host.processId()), signalNumber);
    QVERIFY(host.waitForFinished(30000));
    // A normal exit with code 0 means the host handled the signal and did not die of it. The
    // plugin's destructor line in the log shows the plugin was torn down on the way out.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    QVERIFY(readLog(dir.path()).contains("PluginQuorvexSrv::~PluginQuorvexSrv, Leave"));
}

// Rows give the arguments, the expected exit code and a text expected on stdout or stderr. Help
// exits 0, and every usage error exits 2.
void tst_HostProcess::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("help") << QStringList { "--help" } << 0 << QByteArray("request NAME [JSON | @FILE]");
    QTest::newRow("help-command") << QStringList { "help" } << 0 << QByteArray("--data DIR");
    QTest::newRow("no-command") << QStringList {} << 2 << QByteArray("Usage: pluginserver");
    QTest::newRow("unknown-command") << QStringList { "fly" } << 2 << QByteArray("unknown command fly");
    QTest::newRow("unknown-option") << QStringList { "run", "--fast" } << 2 << QByteArray("unknown option --fast");
    QTest::newRow("data-without-folder") << QStringList { "run", "--data" } << 2 << QByteArray("--data needs a folder");
}

void tst_HostProcess::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, expected);
    QProcess host;
    host.start(PLUGINSERVER_PATH, arguments);
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitCode(), exitCode);
    // Both streams are joined, so the check does not depend on which one the host writes its text
    // to.
    const QByteArray output = host.readAllStandardOutput() + host.readAllStandardError();
    QVERIFY2(output.contains(expected), output);
}

// The test itself needs no GUI application; only the hosts it starts draw anything.
QTEST_GUILESS_MAIN(tst_HostProcess)
#include "tst_hostprocess.moc"
