// A report run on a full file system: a small tmpfs the test mounts (as root) holds the export
// folder, and in one case the data folder too (work folder, outbox, run ledger, log). Nothing a
// reader finds there may be cut short or empty, the run ends with the cause, and its record
// reaches the ledger once the disk has room again.

#include "fixtures/RunningHost.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace TestHosts;

namespace {

const char kNoSpace[] = "No space left on device";

QByteArray siteFile()
{
    return R"({
  "station": "full",
  "areas": [{"id": "l1", "name": "Lobby", "cameras": [{"id": "c1", "name": "Door", "rules": ["Door"]}]}],
  "reports": {"chartTimeoutSeconds": 60}
}
)";
}

QJsonObject subscription(const QString& exportDir)
{
    return QJsonObject { { "ExportConfigId", "lobby" },
                         { "ReportType", 0 },
                         { "ReportName", "Lobby" },
                         { "ExportAreaIds", QJsonArray { "l1" } },
                         { "SendMail", true },
                         { "SenderMailAddr", "desk@example.com" },
                         { "ReceiverMailAddrs", QJsonArray { "a@example.com" } },
                         { "ExportFiles", true },
                         { "ExportPath", exportDir },
                         { "ExportChart", true },
                         { "ChartFormat", 1 },
                         { "ExportCSV", true },
                         { "ReportInterval", 60 } };
}

const QJsonObject sendToday { { "ExportConfigId", "lobby" }, { "ScheduleType", 0 } };

// Every file under folder with its content, by its path below it.
QMap<QString, QByteArray> contentsUnder(const QString& folder)
{
    QMap<QString, QByteArray> contents;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        contents.insert(QDir(folder).relativeFilePath(path), readFile(path));
    }
    return contents;
}

// Writes path until the file system is full, down to its last byte; false when it never was.
bool fillUp(const QString& path)
{
    QFile filler(path);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    bool full = false;
    for (const int chunk : { 1 << 20, 1 << 12, 1 }) {
        const QByteArray bytes(chunk, 'x');
        while (filler.write(bytes) == bytes.size()) { }
        full = filler.error() != QFileDevice::NoError && filler.errorString().contains(kNoSpace);
        filler.unsetError();
    }
    return full;
}

// "kind what ok|failed" of each target, sorted; an export file by its kind (csv, png).
QStringList targetsOf(const QJsonObject& run)
{
    QStringList targets;
    for (const QJsonValue& value : run["targets"].toArray()) {
        const QJsonObject target = value.toObject();
        const QString what = target["kind"].toString() == "export" ? target["file"].toString().section('.', -1)
                                                                   : target["target"].toString();
        targets << QStringLiteral("%1 %2 %3").arg(target["kind"].toString(), what, target["ok"].toBool() ? "ok" : "failed");
    }
    targets.removeDuplicates();
    targets.sort();
    return targets;
}

// Log lines for a failure message: those of the mail XML are too long to read there.
QByteArray readable(const QByteArray& lines)
{
    QByteArray kept;
    for (const QByteArray& line : lines.split('\n')) {
        if (line.size() < 1000)
            kept += line + '\n';
    }
    return kept;
}

} // namespace

class tst_FullDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void reportOnAFullDisk_data();
    void reportOnAFullDisk();

private:
    // GET path of the client API of the host serving m_dataDir.
    QJsonObject getJson(const QString& path);

    QScopedPointer<QTemporaryDir> m_dir;
    QString m_disk;
    bool m_mounted = false;
    QString m_dataDir;
    QNetworkAccessManager m_network;
};

void tst_FullDisk::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("mounting the small file system these tests fill needs root (run the tests as root to include them)");
}

void tst_FullDisk::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_disk = m_dir->filePath("disk");
    QVERIFY(QDir().mkpath(m_disk));
    QProcess mount;
    mount.start("mount", { "-t", "tmpfs", "-o", "size=48m,mode=0700", "tmpfs", m_disk });
    if (!mount.waitForFinished(30000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        QSKIP(qPrintable("cannot mount a tmpfs: " + mount.readAllStandardError().trimmed()));
    m_mounted = true;
}

void tst_FullDisk::cleanup()
{
    if (!m_mounted)
        return;
    QProcess umount;
    umount.start("umount", { m_disk });
    if (!umount.waitForFinished(30000) || umount.exitCode() != 0) {
        qWarning("umount %s: %s; detached instead", qPrintable(m_disk), umount.readAllStandardError().constData());
        QProcess::execute("umount", { "-l", m_disk });
    }
    m_mounted = false;
}

QJsonObject tst_FullDisk::getJson(const QString& path)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(ApiAccess::readPort(m_dataDir)).arg(path)));
    request.setRawHeader("Authorization", "Bearer " + ApiAccess::readToken(m_dataDir));
    request.setTransferTimeout(30000);
    QNetworkReply* reply = m_network.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(40000);
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return QJsonDocument::fromJson(body).object();
}

void tst_FullDisk::reportOnAFullDisk_data()
{
    QTest::addColumn<bool>("dataOnFullDisk"); // else only the export folder is on it
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("outcome");
    // What was not made, each item's beginning; an item about files names the cause.
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QStringList>("targets");

    QTest::newRow("export-folder-full") << false << "0" << "partial" << QStringList()
                                        << QStringList { "export csv failed", "export png failed",
                                                         "mail a@example.com ok" };
    // Nothing can be made: no file to export, and the mail cannot be written into the outbox.
    QTest::newRow("data-and-export-full") << true << "-1" << "failed"
                                          << QStringList { "charts", "CSV files (0 of 4 written: cannot write" }
                                          << QStringList { "mail a@example.com failed" };
}

void tst_FullDisk::reportOnAFullDisk()
{
    QFETCH(bool, dataOnFullDisk);
    QFETCH(QString, code);
    QFETCH(QString, outcome);
    QFETCH(QStringList, missing);
    QFETCH(QStringList, targets);

    m_dataDir = dataOnFullDisk ? m_disk + "/data" : m_dir->filePath("data");
    const QString exportDir = m_disk + "/export";
    const QString outbox = m_dataDir + "/outbox";
    QVERIFY(writeFile(m_dir->filePath("counts.csv"), doorCounts("c1", QDate::currentDate())));
    QString error;
    QVERIFY(writeFile(m_dir->filePath("site.json"), siteFile()));
    QVERIFY2(importCounts(m_dataDir, m_dir->filePath("site.json"), m_dir->filePath("counts.csv"), &error),
             qPrintable(error));
    // Its log goes to the data folder only, so what reaches stderr is what the log file could not take.
    RunningHost host;
    QVERIFY2(host.start(m_dataDir, m_dir->filePath("site.json"), hostEnvironment(), &error), qPrintable(error));
    QCOMPARE(host.request("AddReportConfig", subscription(exportDir), &error).value("code").toString(), QString("0"));

    // A first run while there is room: the files the next run would replace, given contents of
    // their own so any change shows.
    QCOMPARE(host.request("SendReportNow", sendToday, &error).value("code").toString(), QString("0"));
    QMap<QString, QByteArray> exported = contentsUnder(exportDir);
    QCOMPARE(exported.size(), 5); // 4 CSV files and the chart of the one area
    for (auto it = exported.begin(); it != exported.end(); ++it) {
        it.value() = "the export of the run before, " + it.key().toUtf8() + "\n";
        QVERIFY(writeFile(exportDir + "/" + it.key(), it.value()));
    }
    const QMap<QString, QByteArray> mailsBefore = contentsUnder(outbox);

    const QString filler = m_disk + "/filler";
    QVERIFY(fillUp(filler));
    // Freed whatever happens, so the file system can be unmounted.
    const auto freeDisk = qScopeGuard([&filler] { QFile::remove(filler); });
    const QJsonObject reply = host.request("SendReportNow", sendToday, &error);
    QVERIFY2(reply.value("code").toString() == code,
             qPrintable(error + QJsonDocument(reply).toJson() + host.standardError() + host.log()));

    // No export file was replaced, cut or emptied, and no temporary file is left beside them.
    QCOMPARE(contentsUnder(exportDir), exported);
    // A full outbox holds the mail of the first run as it was, and no empty or cut one beside it.
    if (dataOnFullDisk)
        QCOMPARE(contentsUnder(outbox), mailsBefore);

    // Each fault has its log line with the cause: in the log file, or on stderr when that is full
    // too (a line too long for what room is left in the file's last block).
    QByteArrayList expected { kNoSpace };
    if (dataOnFullDisk)
        expected << "KorbLogUtl: cannot write " + m_dataDir.toUtf8() + "/logs/pluginserver.log (" + kNoSpace
                        + "); its lines go to standard error"
                 << "cannot write " + outbox.toUtf8() // the mail
                 << "is kept and written to the ledger again"; // the run the ledger could not take
    QByteArray lines;
    for (const QByteArray& line : qAsConst(expected))
        QTRY_VERIFY2_WITH_TIMEOUT((lines = host.log() + host.standardError()).contains(line),
                                  qPrintable(line + " is not among:\n" + readable(lines)), 10000);

    QFile::remove(filler);
    QJsonObject run;
    const auto recorded = [&] {
        const QJsonArray runs = getJson("/api/v1/runs?subscription=lobby").value("runs").toArray();
        run = runs.size() == 2 ? runs[0].toObject() : QJsonObject();
        return run["outcome"].toString() == outcome;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(recorded(), qPrintable(QJsonDocument(run).toJson() + host.standardError()), 30000);
    QStringList recordedMissing;
    for (const QJsonValue& item : run["missing"].toArray())
        recordedMissing << item.toString();
    QCOMPARE(recordedMissing.size(), missing.size());
    for (int i = 0; i < missing.size(); ++i) {
        QVERIFY2(recordedMissing[i].startsWith(missing[i]), qPrintable(recordedMissing[i]));
        if (missing[i] != "charts")
            QVERIFY2(recordedMissing[i].contains(kNoSpace), qPrintable(recordedMissing[i]));
    }
    QCOMPARE(targetsOf(run), targets);
    for (const QJsonValue& value : run["targets"].toArray()) {
        const QJsonObject target = value.toObject();
        if (!target["ok"].toBool())
            QVERIFY2(target["detail"].toString().contains(kNoSpace), qPrintable(target["detail"].toString()));
    }
    if (dataOnFullDisk) {
        // The log file takes lines again, and says how many went to stderr meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(host.log().contains("lines could not be written to this file (" + QByteArray(kNoSpace)
                                                     + ") and went to standard error"),
                                 10000);
    }

    // After a restart the run is as it ended, not interrupted.
    const QString runId = run["id"].toString();
    QVERIFY(host.stop());
    QVERIFY2(host.start(m_dataDir, m_dir->filePath("site.json"), hostEnvironment(), &error), qPrintable(error));
    QCOMPARE(getJson("/api/v1/runs/" + runId)["outcome"].toString(), outcome);
    QVERIFY(host.stop());
}

QTEST_MAIN(tst_FullDisk)
#include "tst_fulldisk.moc"
