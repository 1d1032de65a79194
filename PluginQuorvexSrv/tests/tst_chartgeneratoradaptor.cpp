// The chart adaptor against a stand-in chart program placed where the real one is installed.

#include "ChartGeneratorAdaptor.h"

#include "AreaReportForRendering.h"
#include "LogCapture.h"

#include <QDataStream>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTime>
#include <QtTest>

#include <csignal>

using HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT;
using HeatmapSnapshotGeneratorCommon::SNAPSHOT_JPG;
using HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG;

namespace {

// Only the name and the three series are set; every other field keeps its default.
AreaReportForRendering area(const QString& name, const QList<qint64>& in, const QList<qint64>& out,
                            const QList<qint64>& stay)
{
    AreaReportForRendering report;
    report.areaName = name;
    report.sumListIn = in;
    report.sumListOut = out;
    report.sumListStay = stay;
    return report;
}

// Empty parts are skipped, so "" gives an empty series. "3,-1" gives {3, -1}, and a part that is
// not a number becomes 0.
QList<qint64> numbers(const QString& commaSeparated)
{
    QList<qint64> values;
    for (const QString& part : commaSeparated.split(QLatin1Char(','), Qt::SkipEmptyParts))
        values << part.toLongLong();
    return values;
}

// Table rows describe an area as "name|in|out|stay", the values separated by commas.
QList<AreaReportForRendering> areasFrom(const QStringList& descriptions)
{
    QList<AreaReportForRendering> areas;
    for (const QString& description : descriptions) {
        // value() yields an empty string for a missing field, so a bare "Hall" gives three empty
        // series.
        const QStringList fields = description.split(QLatin1Char('|'));
        areas << area(fields.value(0), numbers(fields.value(1)), numbers(fields.value(2)), numbers(fields.value(3)));
    }
    return areas;
}

// What one program run answered, and whether the call returned before the answer came.
struct ChartAnswer
{
    // The last answer's paths. complete is the callback's second argument, and calls counts how
    // many answers came.
    QStringList images;
    bool complete = false;
    int calls = 0;
    bool returnedFirst = false;
};

// Runs one generate call with a callback that records every answer. It waits up to 30 s for the
// first answer, then 50 ms more so that a duplicate shows up in calls.
ChartAnswer answerOf(const std::function<void(const ChartGeneratorAdaptor::ChartCallback&)>& generate)
{
    ChartAnswer answer;
    generate([&answer](const QStringList& images, bool complete) {
        answer.images = images;
        answer.complete = complete;
        ++answer.calls;
    });
    // True when the call returned before answering, so the answer came later through the event
    // loop.
    answer.returnedFirst = answer.calls == 0;
    (void)QTest::qWaitFor([&answer] { return answer.calls > 0; }, 30000);
    // A second answer would come from the event loop.
    QTest::qWait(50);
    return answer;
}

// A process that has not ended; one that ended and was not yet reaped counts as gone.
bool running(qint64 pid)
{
    // Linux only: a pid with no /proc entry counts as not running.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The name in the stat line is in parentheses and may hold ')' itself, so the state letter is
    // found two bytes after the last ')'; 'Z' is a zombie.
    const int afterName = line.lastIndexOf(')');
    return afterName >= 0 && line.mid(afterName + 2, 1) != "Z";
}

} // namespace

class tst_ChartGeneratorAdaptor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void commandLine_data();
    void commandLine();
    void dataFile_data();
    void dataFile();
    void output_data();
    void output();
    void programMissing();
    void programFaults_data();
    void programFaults();
    void stoppedWithItsAdaptor();
    void stopsWhatTheProgramStarted_data();
    void stopsWhatTheProgramStarted();

private:
    QStringList recordedArguments() const;
    QByteArray recordedData() const;

    LogCapture m_log;
    QTemporaryDir m_root;   // stands for the install root, the host's working directory
    QTemporaryDir m_record; // where the stand-in leaves what it saw
    // Reset by init for every test function and row.
    QString m_outputFolder;
    QString m_previousDir;
};

void tst_ChartGeneratorAdaptor::initTestCase()
{
    QVERIFY(m_log.start());
    QVERIFY(m_root.isValid() && m_record.isValid());
    QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("PluginServer")));
    QVERIFY(QFile::copy(QStringLiteral(FAKE_CHART_RENDERER),
                        m_root.filePath(QStringLiteral("PluginServer/ChartSnapshotRenderer"))));
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_root.path()));
    qputenv("FAKE_CHART_RECORD_DIR", QFile::encodeName(m_record.path()));
}

void tst_ChartGeneratorAdaptor::init()
{
    qputenv("FAKE_CHART_OUTPUT", "");
    qunsetenv("FAKE_CHART_EXIT");
    qunsetenv("FAKE_CHART_SLEEP");
    QFile::remove(m_record.filePath(QStringLiteral("arguments")));
    QFile::remove(m_record.filePath(QStringLiteral("data")));
    // Missing parents too: the adaptor creates the folder before writing into it.
    m_outputFolder = m_root.filePath(QStringLiteral("public/Downloads"));
    // Removing the folder makes every run exercise the adaptor creating it.
    QDir(m_outputFolder).removeRecursively();
}

void tst_ChartGeneratorAdaptor::cleanupTestCase()
{
    QDir::setCurrent(m_previousDir);
}

QStringList tst_ChartGeneratorAdaptor::recordedArguments() const
{
    QFile file(m_record.filePath(QStringLiteral("arguments")));
    QStringList arguments;
    if (file.open(QIODevice::ReadOnly)) {
        QDataStream stream(&file);
        stream >> arguments;
    }
    return arguments;
}

QByteArray tst_ChartGeneratorAdaptor::recordedData() const
{
    QFile file(m_record.filePath(QStringLiteral("data")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no data file>");
}

// Dates go out as Julian day numbers (2022-01-01 is 2459581) and times as milliseconds since
// midnight: 08:30 gives 30600000, 18:00 gives 64800000 and a null time gives 0. The JPG format is
// sent as "1" and PNG as "0". The daily rows pass no last date because the daily call takes none.
void tst_ChartGeneratorAdaptor::commandLine_data()
{
    QTest::addColumn<bool>("days");
    QTest::addColumn<QDate>("first");
    QTest::addColumn<QDate>("last");
    QTest::addColumn<QTime>("start");
    QTest::addColumn<QTime>("end");
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("interval");
    // FOLDER and DATA stand for the output folder and the data file.
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("daily-new-year-from-0830")
        << false << QDate(2022, 1, 1) << QDate() << QTime(8, 30) << QTime(18, 0) << int(SNAPSHOT_JPG) << 30
        << QStringList { "--daily", "--renderingDataFilePath", "DATA", "--date", "2459581", "--startTime", "30600000",
                         "--endTime", "64800000", "--savePath", "FOLDER", "--format", "1", "--interval", "30" };
    QTest::newRow("daily-null-window")
        << false << QDate(2022, 1, 1) << QDate() << QTime() << QTime() << int(SNAPSHOT_PNG) << 5
        << QStringList { "--daily", "--renderingDataFilePath", "DATA", "--date", "2459581", "--startTime", "0",
                         "--endTime", "0", "--savePath", "FOLDER", "--format", "0", "--interval", "5" };
    QTest::newRow("days-across-new-year")
        << true << QDate(2021, 12, 30) << QDate(2022, 1, 2) << QTime(8, 30) << QTime(0, 0) << int(SNAPSHOT_PNG) << 30
        << QStringList { "--days", "--renderingDataFilePath", "DATA", "--startDate", "2459579", "--endDate", "2459582",
                         "--startTime", "30600000", "--endTime", "0", "--savePath", "FOLDER", "--format", "0",
                         "--interval", "30" };
    QTest::newRow("days-null-start")
        << true << QDate(2022, 1, 1) << QDate(2022, 1, 31) << QTime() << QTime(17, 59, 59, 999) << int(SNAPSHOT_JPG)
        << 60
        << QStringList { "--days", "--renderingDataFilePath", "DATA", "--startDate", "2459581", "--endDate", "2459611",
                         "--startTime", "0", "--endTime", "64799999", "--savePath", "FOLDER", "--format", "1",
                         "--interval", "60" };
}

void tst_ChartGeneratorAdaptor::commandLine()
{
    QFETCH(bool, days);
    QFETCH(QDate, first);
    QFETCH(QDate, last);
    QFETCH(QTime, start);
    QFETCH(QTime, end);
    QFETCH(int, format);
    QFETCH(int, interval);
    QFETCH(QStringList, expected);

    // The data file is "temp" in the output folder, given to the program after
    // --renderingDataFilePath.
    const QString dataFile = m_outputFolder + QDir::separator() + QStringLiteral("temp");
    expected.replaceInStrings(QRegularExpression(QStringLiteral("^DATA$")), dataFile);
    expected.replaceInStrings(QRegularExpression(QStringLiteral("^FOLDER$")), m_outputFolder);

    ChartGeneratorAdaptor adaptor;
    const QList<AreaReportForRendering> areas { area(QStringLiteral("Hall"), { 1 }, { 2 }, { 3 }) };
    answerOf([&](const ChartGeneratorAdaptor::ChartCallback& done) {
        if (days)
            adaptor.GenerateDaysChart(areas, first, last, start, end, m_outputFolder, ESNAPSHOT_FORMAT(format), interval,
                                      done);
        else
            adaptor.GenerateDailyChart(areas, first, start, end, m_outputFolder, ESNAPSHOT_FORMAT(format), interval, done);
    });

    QCOMPARE(recordedArguments(), expected);
    // The adaptor deletes its data file once the program is done.
    QVERIFY(!QFile::exists(dataFile));
}

// Each area gives a name line and then In, Out and Stay lines, every value followed by a space; an
// empty series gives an empty line. 9007199254740993 is too large for a double to hold exactly, so
// it checks that counts are written as integers.
void tst_ChartGeneratorAdaptor::dataFile_data()
{
    QTest::addColumn<QStringList>("areas");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("second-area-after-one-with-entries-only")
        << QStringList { "Hall|1,2||", "Yard|3,-1|4|5,6" } << QByteArray("Hall\n1 2 \n\n\nYard\n3 -1 \n4 \n5 6 \n");
    QTest::newRow("no-areas") << QStringList() << QByteArray("");
    QTest::newRow("name-in-utf8")
        << QStringList { QStringLiteral("Caf\u00e9 \u5165\u53e3|9007199254740993||0") }
        << QByteArray("Caf\xc3\xa9 \xe5\x85\xa5\xe5\x8f\xa3\n9007199254740993 \n\n0 \n");
}

void tst_ChartGeneratorAdaptor::dataFile()
{
    QFETCH(QStringList, areas);
    QFETCH(QByteArray, expected);

    // An earlier, longer file of the same name must not shine through.
    QVERIFY(QDir().mkpath(m_outputFolder));
    // A 4096-byte file under the data file's name. An exact match of the recorded data shows that
    // the file was rewritten from empty, not overwritten in part.
    QFile stale(m_outputFolder + QDir::separator() + QStringLiteral("temp"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write(QByteArray(4096, 'x'));
    stale.close();

    ChartGeneratorAdaptor adaptor;
    answerOf([&](const ChartGeneratorAdaptor::ChartCallback& done) {
        adaptor.GenerateDailyChart(areasFrom(areas), QDate(2022, 1, 1), QTime(), QTime(), m_outputFolder, SNAPSHOT_PNG,
                                   30, done);
    });
    QCOMPARE(recordedData(), expected);
    QVERIFY(!stale.exists());
}

void tst_ChartGeneratorAdaptor::output_data()
{
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("complete");

    QTest::newRow("two-paths") << QByteArray("/w/a.png|/w/b.png") << QStringList { "/w/a.png", "/w/b.png" } << true;
    QTest::newRow("trailing-line-break")
        << QByteArray("/w/a.png|/w/b.png\n") << QStringList { "/w/a.png", "/w/b.png\n" } << true;
    QTest::newRow("nothing") << QByteArray() << QStringList { "" } << false;
    QTest::newRow("empty-parts-kept") << QByteArray("|/w/a.png|") << QStringList { "", "/w/a.png", "" } << true;
    QTest::newRow("blanks-kept") << QByteArray(" /w/a b.png ") << QStringList { " /w/a b.png " } << true;
    QTest::newRow("utf8") << QByteArray("/w/Caf\xc3\xa9.jpg") << QStringList { QStringLiteral("/w/Caf\u00e9.jpg") }
                          << true;
}

void tst_ChartGeneratorAdaptor::output()
{
    QFETCH(QByteArray, printed);
    QFETCH(QStringList, expected);
    QFETCH(bool, complete);

    qputenv("FAKE_CHART_OUTPUT", printed);
    ChartGeneratorAdaptor adaptor;
    const QList<AreaReportForRendering> areas { area(QStringLiteral("Hall"), { 1 }, { 2 }, { 3 }) };
    const ChartAnswer daily = answerOf([&](const ChartGeneratorAdaptor::ChartCallback& done) {
        adaptor.GenerateDailyChart(areas, QDate(2022, 1, 1), QTime(), QTime(), m_outputFolder, SNAPSHOT_PNG, 30, done);
    });
    const ChartAnswer days = answerOf([&](const ChartGeneratorAdaptor::ChartCallback& done) {
        adaptor.GenerateDaysChart(areas, QDate(2022, 1, 1), QDate(2022, 1, 7), QTime(), QTime(), m_outputFolder,
                                  SNAPSHOT_JPG, 30, done);
    });
    // Both kinds of chart read the output the same way, and each answers exactly once.
    for (const ChartAnswer& answer : { daily, days }) {
        QCOMPARE(answer.calls, 1);
        QCOMPARE(answer.images, expected);
        QCOMPARE(answer.complete, complete);
    }
}

// From an empty working directory the program path does not exist. The adaptor answers once with
// {""}, logs the path, still creates the output folder and leaves no data file behind.
void tst_ChartGeneratorAdaptor::programMissing()
{
    QTemporaryDir elsewhere;
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    ChartGeneratorAdaptor adaptor;
    const ChartAnswer answer = answerOf([&](const ChartGeneratorAdaptor::ChartCallback& done) {
        adaptor.GenerateDaysChart({ area(QStringLiteral("Hall"), { 1 }, { 2 }, { 3 }) }, QDate(2022, 1, 1),
                                  QDate(2022, 1, 7), QTime(), QTime(), m_outputFolder, SNAPSHOT_PNG, 30, done);
    });
    // The working directory is restored before any check, because a failing check returns at once
    // and would leave the later tests in the wrong directory.
    QVERIFY(QDir::setCurrent(m_root.path()));

    QCOMPARE(answer.calls, 1);
    QCOMPARE(answer.images, QStringList { "" });
    QVERIFY(!answer.complete);
    QVERIFY2(m_log.text().contains("the chart program ./PluginServer/ChartSnapshotRenderer cannot be started"),
             qPrintable(m_log.text()));
    QVERIFY(!QFile::exists(m_record.filePath(QStringLiteral("arguments"))));
    QVERIFY(QDir(m_outputFolder).exists());
    QVERIFY(!QFile::exists(m_outputFolder + QDir::separator() + QStringLiteral("temp")));
}

// A program that fails in any way gives no charts, once, with a log line naming it and the cause;
// the adaptor does not wait for it inside the call.
void tst_ChartGeneratorAdaptor::programFaults_data()
{
    QTest::addColumn<QByteArray>("exitCode");
    QTest::addColumn<QByteArray>("sleepSeconds");
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QString>("logged");
    QTest::newRow("exits-1") << QByteArray("1") << QByteArray() << QByteArray("/w/a.png") << "exited with code 1";
    QTest::newRow("hangs") << QByteArray() << QByteArray("30") << QByteArray("/w/a.png")
                           << "ran longer than 1 s and was stopped";
    QTest::newRow("prints-nothing") << QByteArray() << QByteArray() << QByteArray() << "printed no image paths";
}

void tst_ChartGeneratorAdaptor::programFaults()
{
    QFETCH(QByteArray, exitCode);
    QFETCH(QByteArray, sleepSeconds);
    QFETCH(QByteArray, printed);
    QFETCH(QString, logged);
    qputenv("FAKE_CHART_EXIT", exitCode);
    qputenv("FAKE_CHART_SLEEP", sleepSeconds);
    qputenv("FAKE_CHART_OUTPUT", printed);
    ChartGeneratorAdaptor adaptor;
    adaptor.SetTimeLimit(1);
    const ChartAnswer answer = answerOf([&](const ChartGeneratorAdaptor::ChartCallback& done) {
        adaptor.GenerateDailyChart({ area(QStringLiteral("Hall"), { 1 }, { 2 }, { 3 }) }, QDate(2022, 1, 1), QTime(),
                                   QTime(), m_outputFolder, SNAPSHOT_PNG, 30, done);
    });
    // The call must not block on the program: the answer comes through the event loop.
    QVERIFY(answer.returnedFirst);
    QCOMPARE(answer.calls, 1);
    QVERIFY(!answer.complete);
    QVERIFY2(m_log.text().contains("the chart program ./PluginServer/ChartSnapshotRenderer " + logged),
             qPrintable(m_log.text()));
    QVERIFY(!QFile::exists(m_outputFolder + QDir::separator() + QStringLiteral("temp")));
}

// An adaptor that goes while its program runs stops the program and answers nobody.
void tst_ChartGeneratorAdaptor::stoppedWithItsAdaptor()
{
    qputenv("FAKE_CHART_SLEEP", "30");
    int calls = 0;
    QElapsedTimer clock;
    clock.start();
    {
        ChartGeneratorAdaptor adaptor;
        adaptor.GenerateDailyChart({ area(QStringLiteral("Hall"), { 1 }, { 2 }, { 3 }) }, QDate(2022, 1, 1), QTime(),
                                   QTime(), m_outputFolder, SNAPSHOT_PNG, 30,
                                   [&calls](const QStringList&, bool) { ++calls; });
        QTRY_VERIFY(QFile::exists(m_record.filePath(QStringLiteral("arguments"))));
    }
    // Under 20 s shows the destructor did not wait out the 30 s sleep.
    QVERIFY2(clock.elapsed() < 20000, "the adaptor waited for its program");
    // Gives a queued answer time to arrive before calls is checked.
    QTest::qWait(100);
    QCOMPARE(calls, 0);
    QVERIFY(!QFile::exists(m_outputFolder + QDir::separator() + QStringLiteral("temp")));
}

// A program stopped at the time limit or with its adaptor (the host stopping) takes what it
// started with it.
void tst_ChartGeneratorAdaptor::stopsWhatTheProgramStarted_data()
{
    QTest::addColumn<bool>("adaptorGoes");
    QTest::newRow("time-limit") << false;
    QTest::newRow("adaptor-goes") << true;
}

// The script starts a long sleep in the background and waits for it. It writes the child's pid to
// a temporary name and then moves it into place, so the reader never sees a half-written pid.
void tst_ChartGeneratorAdaptor::stopsWhatTheProgramStarted()
{
    QFETCH(bool, adaptorGoes);
    // A program that starts a helper of its own and waits for it.
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("PluginServer")));
    const QString childPidFile = root.filePath(QStringLiteral("child.pid"));
    QFile script(root.filePath(QStringLiteral("PluginServer/ChartSnapshotRenderer")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nsleep 300 &\necho $! > \"$FAKE_CHART_CHILD_PID_FILE.tmp\"\n"
                 "mv \"$FAKE_CHART_CHILD_PID_FILE.tmp\" \"$FAKE_CHART_CHILD_PID_FILE\"\nwait\n");
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    qputenv("FAKE_CHART_CHILD_PID_FILE", QFile::encodeName(childPidFile));
    QVERIFY(QDir::setCurrent(root.path()));

    int calls = 0;
    bool complete = true;
    qint64 child = 0;
    {
        ChartGeneratorAdaptor adaptor;
        // A 60 s limit in the adaptor-goes row ensures that only the destructor stops the program.
        adaptor.SetTimeLimit(adaptorGoes ? 60 : 1);
        adaptor.GenerateDailyChart({ area(QStringLiteral("Hall"), { 1 }, { 2 }, { 3 }) }, QDate(2022, 1, 1), QTime(),
                                   QTime(), m_outputFolder, SNAPSHOT_PNG, 30, [&](const QStringList&, bool done) {
                                       ++calls;
                                       complete = done;
                                   });
        QTRY_VERIFY(QFile::exists(childPidFile));
        QFile pidFile(childPidFile);
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        child = pidFile.readAll().trimmed().toLongLong();
        QVERIFY(child > 0);
        QVERIFY(running(child));
        if (!adaptorGoes)
            QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    }
    // The working directory leaves the local root before that QTemporaryDir is deleted at the end
    // of the function, and the other tests expect m_root.
    QVERIFY(QDir::setCurrent(m_root.path()));
    qunsetenv("FAKE_CHART_CHILD_PID_FILE");

    // The child gets 5 s to go. If it does not, it is killed, so a failing run does not leave a
    // 300 s sleep behind.
    const bool stillRunning = !QTest::qWaitFor([child] { return !running(child); }, 5000);
    if (stillRunning)
        ::kill(pid_t(child), SIGKILL);
    QVERIFY2(!stillRunning, "the program's child was left running");
    // At the time limit the answer comes once and incomplete; complete starts true, so the next
    // check proves that false was passed. An adaptor that goes answers nobody.
    QCOMPARE(calls, adaptorGoes ? 0 : 1);
    QVERIFY(!complete || adaptorGoes);
}

// Runs the tests under a QCoreApplication, whose event loop qWait, qWaitFor and the QTRY macros
// spin.
QTEST_GUILESS_MAIN(tst_ChartGeneratorAdaptor)
#include "tst_chartgeneratoradaptor.moc"
