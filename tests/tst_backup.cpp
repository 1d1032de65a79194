// `pluginserver backup` of a running host's data folder during a burst of runs, and `restore`
// into a new folder: the restored host lists the same subscriptions and runs, and runs reports.
// A damaged archive and a folder that is not empty are refused before anything is written; the
// progress shows on a terminal only.

#include "fixtures/RunningHost.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace TestHosts;

namespace {

struct Finished
{
    int status = -1;
    QString output; // standard output, then standard error
};

// The program with arguments, within two minutes.
Finished runProgram(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessEnvironment(hostEnvironment());
    process.start(program, arguments);
    Finished finished;
    if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit)
        finished.status = process.exitCode();
    else
        process.kill();
    process.waitForFinished(30000);
    finished.output = QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    return finished;
}

Finished pluginserver(const QStringList& arguments)
{
    return runProgram(QStringLiteral(PLUGINSERVER_PATH), arguments);
}

QJsonObject subscription(const QString& id, const QString& exportDir)
{
    return QJsonObject { { "ExportConfigId", id },   { "ReportType", 0 },           { "ReportName", id },
                         { "ExportAreaIds", QJsonArray { "l1" } }, { "ExportFiles", true },
                         { "ExportPath", exportDir }, { "ExportCSV", true },        { "ReportInterval", 60 } };
}

// The ids of the stored subscriptions, sorted.
QStringList subscriptionIds(RunningHost& host, QString* error)
{
    QStringList ids;
    const QJsonObject reply = host.request("LoadExportConfig", QJsonObject(), error);
    for (const QJsonValue& config : reply["payload"].toObject()["ExportConfigList"].toArray())
        ids << config.toObject()["ExportConfigId"].toString();
    ids.sort();
    return ids;
}

// Every recorded run, as `pluginserver runs` prints it (its id last), sorted.
QStringList recordedRuns(const QString& dataDir)
{
    const Finished runs = pluginserver({ "runs", "--data", dataDir });
    QStringList lines = runs.output.split('\n', Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

QStringList runIds(const QStringList& runs)
{
    QStringList ids;
    for (const QString& run : runs)
        ids << run.section(' ', -1);
    return ids;
}

} // namespace

class tst_Backup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void backupDuringRunsRestoresWhole();
    void refusedBeforeWriting_data();
    void refusedBeforeWriting();
    void progressOnTerminalOnly_data();
    void progressOnTerminalOnly();

private:
    QTemporaryDir m_dir;
    RunningHost m_host;
    QString m_archive;
};

void tst_Backup::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    const QByteArray site = R"({"station": "lobbyhost",
  "areas": [{"id": "l1", "name": "Lobby", "cameras": [{"id": "c1", "name": "Door", "rules": ["Door"]}]}]})";
    QVERIFY(writeFile(m_dir.filePath("site.json"), site));
    QVERIFY(writeFile(m_dir.filePath("counts.csv"), doorCounts("c1", QDate::currentDate())));
    QString error;
    QVERIFY2(importCounts(m_dir.filePath("data"), m_dir.filePath("site.json"), m_dir.filePath("counts.csv"), &error),
             qPrintable(error));
    QVERIFY2(m_host.start(m_dir.filePath("data"), m_dir.filePath("site.json"), hostEnvironment(), &error),
             qPrintable(error));
    for (const char* id : { "lobby", "gate" }) {
        const QJsonObject added = m_host.request("AddReportConfig", subscription(id, m_dir.filePath("export")), &error);
        QCOMPARE(added["code"].toString(), QString("0"));
    }
    const QJsonObject sent =
        m_host.request("SendReportNow", QJsonObject { { "ExportConfigId", "lobby" }, { "ScheduleType", 0 } }, &error);
    QCOMPARE(sent["code"].toString(), QString("0"));
    m_archive = m_dir.filePath("backup.psdata");
}

void tst_Backup::backupDuringRunsRestoresWhole()
{
    QString error;
    const QStringList before = recordedRuns(m_dir.filePath("data"));
    // A burst of runs, under way while the backup reads the folder.
    QList<QNetworkReply*> burst;
    for (int i = 0; i < 6; ++i)
        burst << m_host.post("SendReportNow",
                             QJsonObject { { "ExportConfigId", i % 2 ? "lobby" : "gate" }, { "ScheduleType", 0 } });
    QTest::qWait(200);
    const Finished backup = pluginserver({ "backup", "--data", m_dir.filePath("data"), m_archive });
    QVERIFY2(backup.status == 0, qPrintable(backup.output));
    for (QNetworkReply* reply : burst) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(reply->isFinished() || finished.wait(150000));
        QCOMPARE(RunningHost::finalReply("SendReportNow", reply, &error)["code"].toString(), QString("0"));
    }
    // It holds the client API's token: only its owner may read it.
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(m_archive).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0600));

    const Finished restore = pluginserver({ "restore", m_archive, "--data", m_dir.filePath("restored") });
    QVERIFY2(restore.status == 0, qPrintable(restore.output));
    // The runs that ended before the backup are there as they were, and no run the original does
    // not have (those of the burst as far as they had come).
    const QStringList restoredRuns = recordedRuns(m_dir.filePath("restored"));
    const QStringList originalIds = runIds(recordedRuns(m_dir.filePath("data")));
    for (const QString& run : before)
        QVERIFY2(restoredRuns.contains(run), qPrintable(run + "\nnot in\n" + restoredRuns.join('\n')));
    for (const QString& id : runIds(restoredRuns))
        QVERIFY2(originalIds.contains(id), qPrintable(id + "\nnot in\n" + originalIds.join('\n')));

    RunningHost restored;
    QVERIFY2(restored.start(m_dir.filePath("restored"), m_dir.filePath("site.json"), hostEnvironment(), &error),
             qPrintable(error));
    QCOMPARE(subscriptionIds(restored, &error), subscriptionIds(m_host, &error));
    QCOMPARE(subscriptionIds(restored, &error), QStringList({ "gate", "lobby" }));
    const QJsonObject reply =
        restored.request("SendReportNow", QJsonObject { { "ExportConfigId", "gate" }, { "ScheduleType", 0 } }, &error);
    QVERIFY2(reply["code"].toString() == "0", qPrintable(error + restored.log()));
    QCOMPARE(recordedRuns(m_dir.filePath("restored")).size(), restoredRuns.size() + 1);
    QVERIFY(restored.stop());
}

void tst_Backup::refusedBeforeWriting_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");

    // Wherever the byte or the cut falls (a path, a size, a file's bytes), it is found.
    QTest::newRow("byte-changed") << "flip" << "is damaged";
    QTest::newRow("cut-short") << "truncate" << "is damaged";
    QTest::newRow("not-an-archive") << "replace" << "is not a pluginserver backup";
    QTest::newRow("folder-not-empty") << "occupied" << "is not empty";
}

void tst_Backup::refusedBeforeWriting()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    if (!QFile::exists(m_archive))
        QVERIFY(pluginserver({ "backup", "--data", m_dir.filePath("data"), m_archive }).status == 0);
    const QString archive = m_dir.filePath("damaged-" + damage);
    QFile::remove(archive);
    QVERIFY(QFile::copy(m_archive, archive));
    QFile file(archive);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const qint64 size = file.size();
    if (damage == "flip") {
        // A byte in the middle of the content: the form still holds, only the checksum tells.
        file.seek(size / 2);
        char byte = 0;
        file.getChar(&byte);
        file.seek(size / 2);
        file.putChar(char(byte ^ 0x20));
    } else if (damage == "truncate") {
        file.resize(size * 2 / 3);
    } else if (damage == "replace") {
        file.resize(0);
        file.write("just some text, not an archive\n");
    }
    file.close();
    const QString target = m_dir.filePath("target-" + damage);
    if (damage == "occupied")
        QVERIFY(QDir().mkpath(target) && writeFile(target + "/kept.txt", "already here"));

    const Finished restore = pluginserver({ "restore", archive, "--data", target });
    QCOMPARE(restore.status, 1);
    QVERIFY2(restore.output.contains(message), qPrintable(restore.output));
    // Nothing was written: no target, no half-made folder beside it; an occupied one as it was.
    if (damage == "occupied")
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "kept.txt" });
    else
        QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(QDir(m_dir.path()).entryList({ "target-*" }, QDir::AllEntries | QDir::Hidden).size(),
             damage == "occupied" ? 1 : 0);
}

void tst_Backup::progressOnTerminalOnly_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QString>("progress"); // a piece of the progress line

    for (const bool terminal : { true, false }) {
        const char* where = terminal ? "-terminal" : "-pipe";
        QTest::newRow(qPrintable(QString("import-counts") + where)) << "import-counts" << terminal << "rows/s";
        QTest::newRow(qPrintable(QString("backup") + where)) << "backup" << terminal << "MB/s";
        QTest::newRow(qPrintable(QString("restore") + where)) << "restore" << terminal << "MB/s";
    }
}

void tst_Backup::progressOnTerminalOnly()
{
    QFETCH(QString, command);
    QFETCH(bool, terminal);
    QFETCH(QString, progress);

    const QString tag = QTest::currentDataTag();
    QStringList arguments;
    if (command == "import-counts")
        arguments << "import-counts" << "--data" << m_dir.filePath(tag) << "--site" << m_dir.filePath("site.json")
                  << m_dir.filePath("counts.csv");
    else if (command == "backup")
        arguments << "backup" << "--data" << m_dir.filePath("data") << m_dir.filePath(tag + ".psdata");
    else
        arguments << "restore" << m_archive << "--data" << m_dir.filePath(tag);
    if (command == "restore" && !QFile::exists(m_archive))
        QVERIFY(pluginserver({ "backup", "--data", m_dir.filePath("data"), m_archive }).status == 0);

    Finished finished;
    if (terminal) {
        // script gives the command a terminal of its own and copies what it shows.
        QStringList quoted { QStringLiteral(PLUGINSERVER_PATH) };
        for (const QString& argument : arguments)
            quoted << "'" + argument + "'";
        finished = runProgram("script", { "-qefc", quoted.join(' '), "/dev/null" });
    } else {
        finished = pluginserver(arguments);
    }
    QVERIFY2(finished.status == 0, qPrintable(finished.output));
    QCOMPARE(finished.output.contains(progress), terminal);
    QCOMPARE(finished.output.contains("100%"), terminal);
}

QTEST_GUILESS_MAIN(tst_Backup)
#include "tst_backup.moc"
