// The logging library through the client the plug-in modules use: what is written where, the
// level setting, and a missing or broken library.

#include "KorbLogClient.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Child mode: one module writes a line at each level and exits.
int emitLines()
{
    KorbLogClient log("TestModule");
    for (int level : { 1, 2, 3, 5 })
        KORB_LOG(log, level, "%s, line at level %d", "Emitter::emit", level);
    return log.isAvailable() ? 0 : 3;
}

} // namespace

class tst_KorbLog : public QObject
{
    Q_OBJECT

private slots:
    void levels_data();
    void levels();
    void brokenLibrary_data();
    void brokenLibrary();
};

void tst_KorbLog::levels_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QList<int>>("written");
    QTest::newRow("default-skips-trace") << QByteArray() << QList<int> { 1, 2, 3 };
    QTest::newRow("trace-asked") << QByteArray("5") << QList<int> { 1, 2, 3, 5 };
    QTest::newRow("errors-only") << QByteArray("2") << QList<int> { 1, 2 };
}

void tst_KorbLog::levels()
{
    QFETCH(QByteArray, setting);
    QFETCH(QList<int>, written);

    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORBLOG_LIBRARY", KORBLOG_LIBRARY_PATH);
    env.insert("KORBLOG_DIR", dir.path() + "/logs");
    env.remove("KORBLOG_STDERR");
    if (setting.isEmpty())
        env.remove("KORBLOG_LEVEL");
    else
        env.insert("KORBLOG_LEVEL", setting);
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), { "--emit" });
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);

    QFile file(dir.path() + "/logs/tst_korblog.log");
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), written.size());
    const QRegularExpression shape(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[TestModule\] L(\d) Emitter::emit, line at level (\d)$)");
    for (int i = 0; i < lines.size(); ++i) {
        const auto match = shape.match(QString::fromLocal8Bit(lines[i]));
        QVERIFY2(match.hasMatch(), lines[i].constData());
        QCOMPARE(match.captured(1).toInt(), written[i]);
        QCOMPARE(match.captured(2).toInt(), written[i]);
    }
    // The same lines go to stderr.
    QCOMPARE(child.readAllStandardError().trimmed().split('\n').size(), written.size());
}

void tst_KorbLog::brokenLibrary_data()
{
    QTest::addColumn<QByteArray>("library");
    QTest::newRow("missing") << QByteArray("/nonexistent/libKorbLogUtl.so");
    QTest::newRow("no-export") << QByteArray(NOEXPORT_LIBRARY_PATH);
    QTest::newRow("no-object") << QByteArray(NOOBJECT_LIBRARY_PATH);
}

void tst_KorbLog::brokenLibrary()
{
    QFETCH(QByteArray, library);
    qputenv("KORBLOG_LIBRARY", library);
    KorbLogClient log("Broken");
    qunsetenv("KORBLOG_LIBRARY");
    QVERIFY(!log.isAvailable());
    QVERIFY(!log.isEnabled(LogError, __FILE__, __LINE__));
    bool evaluated = false;
    KORB_LOG(log, LogError, "%s", (evaluated = true, "never"));
    QVERIFY(!evaluated);
}

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--emit") == 0)
        return emitLines();
    QCoreApplication app(argc, argv);
    tst_KorbLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_korblog.moc"
