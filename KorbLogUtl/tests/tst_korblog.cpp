// The logging library through the client the plug-in modules use: what is written where, the
// level setting, and a missing or broken library.

#include "KorbLogClient.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <sys/stat.h>

namespace {

// Child mode: one module writes a line at each level and exits.
int emitLines()
{
    // Exits with 3 when the library could not be used, so the parent's exit code check catches a
    // library that failed to load.
    KorbLogClient log("TestModule");
    // Levels 1, 2, 3 and 5; the levels test expects level 5 only when KORBLOG_LEVEL asks for it.
    for (int level : { 1, 2, 3, 5 })
        KORB_LOG(log, level, "%s, line at level %d", "Emitter::emit", level);
    return log.isAvailable() ? 0 : 3;
}

// Child mode: one message that holds a line break.
int emitLineBreak()
{
    KorbLogClient log("TestModule");
    // The journalPriorities test expects this to come out as one journal entry, the break turned
    // into a space, yet as two lines in the log file.
    KORB_LOG(log, LogError, "%s, first half\nsecond half", "Emitter::emit");
    return 0;
}

// Child mode: count lines that differ only in their numbers, then one of another kind.
int emitFlood(int count)
{
    KorbLogClient log("TestModule");
    for (int i = 0; i < count; ++i)
        KORB_LOG(log, LogError, "%s, station at 127.0.0.1:%d failed authentication", "Flood::emit", 40000 + i);
    KORB_LOG(log, LogError, "%s, another kind of line", "Flood::emit");
    return 0;
}

// Child mode: count trace lines of 100 bytes each, numbered.
int emitTrace(int count)
{
    KorbLogClient log("TestModule");
    for (int i = 0; i < count; ++i)
        KORB_LOG(log, LogTrace, "%s, trace line %05d %s", "Trace::emit", i, QByteArray(44, 'x').constData());
    return 0;
}

// Points the child at the built library and a log directory, keeps the log off stderr, and drops
// level and rotation settings inherited from the shell so each test sets only what it needs.
QProcessEnvironment childEnvironment(const QString& logDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORBLOG_LIBRARY", KORBLOG_LIBRARY_PATH);
    env.insert("KORBLOG_DIR", logDir);
    env.insert("KORBLOG_STDERR", "0");
    env.remove("KORBLOG_LEVEL");
    env.remove("KORBLOG_ROTATE_BYTES");
    env.remove("KORBLOG_ROTATE_FILES");
    return env;
}

// Empty when the file cannot be opened; trimmed drops the last newline so split leaves no empty
// element at the end, though an empty file still gives one empty element.
QList<QByteArray> linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().trimmed().split('\n');
}

} // namespace

// Each test starts this same executable as a child in one of the emit modes of main, so the
// library is loaded afresh under that test's environment.
class tst_KorbLog : public QObject
{
    Q_OBJECT

private slots:
    void levels_data();
    void levels();
    void brokenLibrary_data();
    void brokenLibrary();
    void floodIsCounted_data();
    void floodIsCounted();
    void rotatesBySize();
    void fullFileGoesToStderr();
    void journalPriorities_data();
    void journalPriorities();
};

void tst_KorbLog::levels_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QList<int>>("written");
    // An empty setting means KORBLOG_LEVEL is removed, and by default levels 1 to 3 are written
    // but not 5.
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
    // Unlike childEnvironment, KORBLOG_STDERR is removed rather than set to "0", so stderr gets
    // its default treatment, which the last check counts.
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

    // The log file is expected as tst_korblog.log directly under KORBLOG_DIR.
    QFile file(dir.path() + "/logs/tst_korblog.log");
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), written.size());
    // A time stamp to the millisecond, the module in brackets, L and the level, then the message;
    // both captures must equal the level written.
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
    // Three ways for the library to be unusable: no file at all, and the two test libraries built
    // for this.
    QTest::newRow("missing") << QByteArray("/nonexistent/libKorbLogUtl.so");
    QTest::newRow("no-export") << QByteArray(NOEXPORT_LIBRARY_PATH);
    QTest::newRow("no-object") << QByteArray(NOOBJECT_LIBRARY_PATH);
}

void tst_KorbLog::brokenLibrary()
{
    QFETCH(QByteArray, library);
    // Set only around the constructor, so the checks that follow run with the variable gone and
    // later tests in this process never see it.
    qputenv("KORBLOG_LIBRARY", library);
    KorbLogClient log("Broken");
    qunsetenv("KORBLOG_LIBRARY");
    QVERIFY(!log.isAvailable());
    QVERIFY(!log.isEnabled(LogError, __FILE__, __LINE__));
    bool evaluated = false;
    // The comma expression records whether KORB_LOG evaluated its arguments; with no library they
    // must not be evaluated at all.
    KORB_LOG(log, LogError, "%s", (evaluated = true, "never"));
    QVERIFY(!evaluated);
}

void tst_KorbLog::floodIsCounted_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("written");
    QTest::addColumn<QString>("counted"); // empty: no count line
    QTest::newRow("few-all-written") << 10 << 10 << QString();
    // Of 1020 lines only 10 are written, and one count line stands for the other 1020 - 10 = 1010.
    QTest::newRow("flood-counted") << 1020 << 10 << "1010 more lines like this one were left out";
}

void tst_KorbLog::floodIsCounted()
{
    QFETCH(int, lines);
    QFETCH(int, written);
    QFETCH(QString, counted);

    QTemporaryDir dir;
    QProcess child;
    child.setProcessEnvironment(childEnvironment(dir.path()));
    child.start(QCoreApplication::applicationFilePath(), { "--flood", QString::number(lines) });
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);

    const QList<QByteArray> logged = linesOf(dir.path() + "/tst_korblog.log");
    const auto containing = [&logged](const char* text) {
        return int(std::count_if(logged.begin(), logged.end(),
                                 [text](const QByteArray& line) { return line.contains(text); }));
    };
    // The count line quotes the last left-out line and so also holds "failed authentication";
    // subtracting it leaves only the lines written in full.
    QCOMPARE(containing("failed authentication") - containing("left out"), written);
    // A line of another kind is not held back by the flood.
    QCOMPARE(containing("another kind of line"), 1);
    int countLines = 0;
    for (const QByteArray& line : logged) {
        if (!line.contains("left out"))
            continue;
        ++countLines;
        // A count line in a row that expects none fails here through the empty counted.
        QVERIFY2(!counted.isEmpty() && line.contains(counted.toUtf8()), line.constData());
        // The count names the kind of line it stands for.
        QVERIFY2(line.contains("127.0.0.1:41019 failed authentication"), line.constData());
    }
    // Exactly one count line for a flood, none for a few lines.
    QCOMPARE(countLines, counted.isEmpty() ? 0 : 1);
}

void tst_KorbLog::rotatesBySize()
{
    QTemporaryDir dir;
    QProcessEnvironment env = childEnvironment(dir.path());
    env.insert("KORBLOG_LEVEL", "5");
    env.insert("KORBLOG_ROTATE_BYTES", "20000");
    // With three files allowed in all, the base file, .1 and .2 must exist and .3 must not.
    env.insert("KORBLOG_ROTATE_FILES", "3");
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), { "--trace", "1000" }); // about 140 kB
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);

    const QString base = dir.path() + "/tst_korblog.log";
    QVERIFY(!QFile::exists(base + ".3"));
    int previous = -1;
    int kept = 0;
    // Read oldest first, so the numbers must rise across the files in this order.
    for (const QString& path : { base + ".2", base + ".1", base }) {
        QVERIFY2(QFile::exists(path), qPrintable(path));
        // Each file stays under the 20000-byte limit, with 200 bytes of room for the line that
        // crosses it.
        QVERIFY2(QFileInfo(path).size() < 20000 + 200, qPrintable(path));
        // Oldest file first, each line once and in order.
        for (const QByteArray& line : linesOf(path)) {
            // 11 is the length of "trace line ", after which come the five digits.
            const int number = line.mid(line.indexOf("trace line ") + 11, 5).toInt();
            // The first line read sets the start; after that each number is one more than the
            // last, so a gap or repeat anywhere across the files fails.
            QCOMPARE(number, previous < 0 ? number : previous + 1);
            previous = number;
            ++kept;
        }
    }
    QCOMPARE(previous, 999);
    // The last line, 999, must be kept, while lines that rotated out of the oldest file are gone,
    // so fewer than 1000 but more than 250 remain.
    QVERIFY(kept > 250 && kept < 1000);
}

// A log file that takes no line (a full disk, here the device that is always full): every line
// goes to stderr all the same, though KORBLOG_STDERR keeps the log off it, after one line saying why.
void tst_KorbLog::fullFileGoesToStderr()
{
    if (!QFileInfo::exists("/dev/full"))
        QSKIP("this system has no /dev/full");
    QTemporaryDir dir;
    const QString path = dir.path() + "/tst_korblog.log";
    // A link to /dev/full makes every write to the log file fail with "No space left on device".
    QVERIFY(QFile::link("/dev/full", path));
    QProcess child;
    child.setProcessEnvironment(childEnvironment(dir.path()));
    child.start(QCoreApplication::applicationFilePath(), { "--emit" });
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);

    const QList<QByteArray> lines = child.readAllStandardError().trimmed().split('\n');
    // The notice plus levels 1 to 3; level 5 is not written at the default level.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], "KorbLogUtl: cannot write " + path.toLocal8Bit()
                           + " (No space left on device); its lines go to standard error");
    // The notice takes index 0, so each level's line sits at the index equal to its level.
    for (int level : { 1, 2, 3 })
        QVERIFY2(lines[level].endsWith("[TestModule] L" + QByteArray::number(level)
                                       + " Emitter::emit, line at level " + QByteArray::number(level)),
                 lines[level].constData());
}

void tst_KorbLog::journalPriorities_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("streamIsStderr"); // JOURNAL_STREAM names stderr, or another file
    QTest::addColumn<QList<QByteArray>>("expected"); // empty: the plain lines with time stamps
    // No time stamps on the journal stream, and the priority follows the level: L1 gives <4>, L2
    // gives <3>, L3 gives <6>.
    QTest::newRow("stderr-is-journal")
        << "--emit" << true
        << QList<QByteArray> { "<4>[TestModule] L1 Emitter::emit, line at level 1",
                               "<3>[TestModule] L2 Emitter::emit, line at level 2",
                               "<6>[TestModule] L3 Emitter::emit, line at level 3" };
    // When JOURNAL_STREAM names another file, stderr keeps the plain lines with time stamps.
    QTest::newRow("journal-is-another-stream") << "--emit" << false << QList<QByteArray>();
    QTest::newRow("line-break-in-message")
        << "--line-break" << true
        << QList<QByteArray> { "<3>[TestModule] L2 Emitter::emit, first half second half" };
}

// Under the service manager, stderr lines carry the journal's priority and stay one entry each;
// the log file keeps its lines as always.
void tst_KorbLog::journalPriorities()
{
    QFETCH(QString, mode);
    QFETCH(bool, streamIsStderr);
    QFETCH(QList<QByteArray>, expected);

    QTemporaryDir dir;
    const QString stderrPath = dir.path() + "/stderr";
    const QString otherPath = dir.path() + "/other";
    for (const QString& path : { stderrPath, otherPath }) {
        QFile file(path);
        // Both files are created empty so that stat finds them and stderr is written into one of
        // them.
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    }
    struct stat status {};
    // The device and inode of the file JOURNAL_STREAM will name: stderr's own file or the other
    // one.
    QCOMPARE(::stat(QFile::encodeName(streamIsStderr ? stderrPath : otherPath).constData(), &status), 0);
    QProcessEnvironment env = childEnvironment(dir.path() + "/logs");
    // Turns stderr output on, so the child writes there at all.
    env.insert("KORBLOG_STDERR", "1");
    // The form is device, colon, inode, both as decimal numbers.
    env.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(quint64(status.st_dev)).arg(quint64(status.st_ino)));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setStandardErrorFile(stderrPath);
    child.start(QCoreApplication::applicationFilePath(), { mode });
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);

    const QList<QByteArray> lines = linesOf(stderrPath);
    if (expected.isEmpty()) {
        QCOMPARE(lines.size(), 3);
        for (const QByteArray& line : lines)
            QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[TestModule\] L\d )")
                         .match(QString::fromLocal8Bit(line))
                         .hasMatch(),
                     line.constData());
    } else {
        QCOMPARE(lines, expected);
    }
    // The line-break message keeps its break in the file, so --line-break leaves two lines there
    // and --emit three.
    QCOMPARE(linesOf(dir.path() + "/logs/tst_korblog.log").size(), mode == "--emit" ? 3 : 2);
}

// The emit modes are checked before QCoreApplication exists, so a child only emits and exits;
// --flood and --trace need a count, and atoi turns a non-number into 0, which emits no repeated
// lines.
int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--line-break") == 0)
        return emitLineBreak();
    if (argc > 1 && qstrcmp(argv[1], "--emit") == 0)
        return emitLines();
    if (argc > 2 && qstrcmp(argv[1], "--flood") == 0)
        return emitFlood(atoi(argv[2]));
    if (argc > 2 && qstrcmp(argv[1], "--trace") == 0)
        return emitTrace(atoi(argv[2]));
    QCoreApplication app(argc, argv);
    tst_KorbLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_korblog.moc"
