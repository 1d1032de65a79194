// Report runs of a running host whose drawing page or chart program is broken: the run ends with
// what could be made and a logged reason, the host keeps serving while it waits, and the next run
// after a repair works without a restart. Also what a host killed during a run leaves behind.

#include "fixtures/RunningHost.h"

#include "DemoHeatmap.h"
#include "SiteConfig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestHosts;

namespace {

// One heatmap camera and one counting camera; short time limits (the snapshot's leaves a loaded
// machine time to draw the real page).
const char siteFile[] = R"({
  "station": "shop",
  "areas": [
    {"id": "floor", "name": "Shop floor", "cameras": [
      {"id": "hm-1", "name": "Floor west", "rules": ["Door"], "heatmap": true},
      {"id": "door-1", "name": "Front door", "rules": ["Door"]}]}
  ],
  "reports": {"heatmapSnapshotTimeoutSeconds": 10, "chartTimeoutSeconds": 3}
})";

// Subscription "heat" (ReportType 1) over area floor, exporting files to exportDir without mail;
// the heatmap test counts the PNGs it leaves in exportDir/"Floor heat".
QJsonObject heatmapSubscription(const QString& exportDir)
{
    return QJsonObject { { "ExportConfigId", "heat" }, { "ReportType", 1 },       { "ReportName", "Floor heat" },
                         { "ExportAreaIds", QJsonArray { "floor" } }, { "SendMail", false },
                         { "ExportFiles", true },     { "ExportPath", exportDir }, { "ChartFormat", 1 } };
}

// Subscription "count" with chart and CSV export; the hanging-chart tests expect four CSV files in
// exportDir/"Floor counts" and no charts.
QJsonObject countingSubscription(const QString& exportDir)
{
    return QJsonObject { { "ExportConfigId", "count" }, { "ReportType", 0 },        { "ReportName", "Floor counts" },
                         { "ExportAreaIds", QJsonArray { "floor" } }, { "SendMail", false },
                         { "ExportFiles", true },      { "ExportPath", exportDir }, { "ExportChart", true },
                         { "ExportCSV", true },        { "ReportInterval", 60 } };
}

// The body of a SendReportNow request for subscription id with ScheduleType 0.
QJsonObject today(const QString& id)
{
    return QJsonObject { { "ExportConfigId", id }, { "ScheduleType", 0 } };
}

} // namespace

class tst_ReportFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void brokenPageFailsTheSnapshotUntilRepaired_data();
    void brokenPageFailsTheSnapshotUntilRepaired();
    void hangingChartProgramDoesNotHoldTheHost();
    void workFoldersOfAKilledHostGoAtTheNextStart();

private:
    bool startHost(RunningHost& host, const QStringList& ownFolders, const QProcessEnvironment& env);
    // Starts the host with a chart program that never ends and a counting report under way,
    // its work files written; the report's reply, or null on failure.
    QNetworkReply* startReportWithHangingChartProgram(RunningHost& host);

    // Recreated in init before every test function and data row, so data, export folder and
    // install root start empty each time.
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_dataDir;
    QString m_exportDir;
    QString m_root; // the test's own install root
};

void tst_ReportFaults::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_dataDir = m_dir->filePath("data");
    m_exportDir = m_dir->filePath("export");
    m_root = m_dir->filePath("root");
    QVERIFY(writeFile(m_dir->filePath("site.json"), siteFile));
}

bool tst_ReportFaults::startHost(RunningHost& host, const QStringList& ownFolders, const QProcessEnvironment& env)
{
    QString error;
    // If m_root already holds a pluginserver program it is used as it is and ownFolders is not
    // consulted, so files the test placed in the root (a broken page, a replaced chart program)
    // survive; otherwise makeInstallRoot builds the root.
    const QString program = QFile::exists(m_root + "/pluginserver") ? m_root + "/pluginserver"
                                                                     : makeInstallRoot(m_root, ownFolders, &error);
    // Either failure prints the error and returns false, so the caller's QVERIFY fails.
    if (program.isEmpty() || !host.start(m_dataDir, m_dir->filePath("site.json"), env, &error, program)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

QNetworkReply* tst_ReportFaults::startReportWithHangingChartProgram(RunningHost& host)
{
    QString error;
    // The root is made first, with its own PluginServer folder, so the chart program can be
    // replaced before any host starts.
    if (makeInstallRoot(m_root, { "PluginServer" }, &error).isEmpty()) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    const QString chartProgram = m_root + "/PluginServer/ChartSnapshotRenderer";
    // The script sleeps for 60 s, far past the 3 s chartTimeoutSeconds in siteFile, so the host
    // has to stop it. The owner permissions include execute, without which it could not run.
    if (!writeFile(chartProgram, "#!/bin/sh\nexec sleep 60\n")
        || !QFile::setPermissions(chartProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        || !startHost(host, {}, hostEnvironment()))
        return nullptr;
    const QJsonObject added = host.request("AddReportConfig", countingSubscription(m_exportDir), &error);
    if (added.value("code").toString() != "0") {
        qWarning("the subscription was refused: %s", qPrintable(error));
        return nullptr;
    }
    // post does not wait for the answer, so the run is still going while the loop watches for its
    // work files under ReportRuns, polling every 50 ms and giving up after 10 s with the host's
    // log.
    QNetworkReply* report = host.post("SendReportNow", today("count"));
    QElapsedTimer waited;
    waited.start();
    while (filesUnder(m_dataDir + "/public/Downloads/ReportRuns").isEmpty()) {
        if (waited.elapsed() > 10000) {
            qWarning("no work files within 10 s:\n%s", host.log().constData());
            return nullptr;
        }
        QTest::qWait(50);
    }
    return report;
}

void tst_ReportFaults::brokenPageFailsTheSnapshotUntilRepaired_data()
{
    QTest::addColumn<QByteArray>("page"); // empty: no page at all
    QTest::addColumn<QString>("logged");
    // The logged reasons differ per row: a missing page "did not load", a page that never finishes
    // hits the 10 s heatmapSnapshotTimeoutSeconds of siteFile.
    QTest::newRow("page-missing") << QByteArray() << "did not load";
    QTest::newRow("page-never-answers") << QByteArray("<!DOCTYPE html><html><body>drawing nothing</body></html>")
                                        << "not done within 10 s";
}

void tst_ReportFaults::brokenPageFailsTheSnapshotUntilRepaired()
{
    QFETCH(QByteArray, page);
    QFETCH(QString, logged);
    SiteConfig site;
    QString error;
    // The site file is loaded here as well, to seed heatmap data for the cameras of its first area
    // from yesterday to tomorrow, so today's runs have data to draw.
    QVERIFY2(SiteConfig::load(m_dir->filePath("site.json"), &site, &error), qPrintable(error));
    const QDate day = QDate::currentDate();
    QVERIFY2(DemoHeatmap::seed(m_dataDir, site.areas.first().cameras, day.addDays(-1), day.addDays(1), &error),
             qPrintable(error));
    QVERIFY(!makeInstallRoot(m_root, { "heatmapdrawing" }, &error).isEmpty());
    const QString pagePath = m_root + "/heatmapdrawing/heatmap_report.html";
    // The good page is kept in memory so the repair step can restore it.
    const QByteArray goodPage = readFile(pagePath);
    QVERIFY(!goodPage.isEmpty());
    QVERIFY(QFile::remove(pagePath));
    if (!page.isEmpty())
        QVERIFY(writeFile(pagePath, page));

    RunningHost host;
    QVERIFY(startHost(host, {}, headless()));
    QCOMPARE(host.request("AddReportConfig", heatmapSubscription(m_exportDir), &error).value("code").toString(),
             QString("0"));
    // More runs than drawing slots would be held by snapshots that never end.
    for (int run = 0; run < 5; ++run) {
        // Every run must answer "-1" while the page is broken.
        const QJsonObject reply = host.request("SendReportNow", today("heat"), &error);
        QVERIFY2(reply.value("code").toString() == "-1", qPrintable(error + host.log()));
    }
    // The failure line must name the camera by name and id, and the text after "failed:" up to the
    // end of that line must contain the row's reason.
    const QRegularExpression failure("the heatmap snapshot of camera Floor west\\(hm-1\\) failed: [^\n]*" + logged);
    QVERIFY2(QString::fromUtf8(host.log()).contains(failure), host.log().right(1500));

    // The page is restored while the same host keeps running; the next run must answer "0" and
    // export exactly one heatmap PNG, so no restart is needed.
    QFile::remove(pagePath);
    QVERIFY(writeFile(pagePath, goodPage));
    const QJsonObject reply = host.request("SendReportNow", today("heat"), &error);
    QVERIFY2(reply.value("code").toString() == "0", qPrintable(error + host.log()));
    QCOMPARE(QDir(m_exportDir + "/Floor heat").entryList({ "*_heatmap.png" }, QDir::Files).size(), 1);
    QVERIFY(host.stop());
}

// The chart program never ends: other requests are answered meanwhile, and after the time limit
// the run delivers its CSV files without charts and says why.
void tst_ReportFaults::hangingChartProgramDoesNotHoldTheHost()
{
    QString error;
    RunningHost host;
    QNetworkReply* report = startReportWithHangingChartProgram(host);
    QVERIFY(report);
    // Answered while the report's reply is still open, so the hanging chart program does not block
    // other requests; the check after it confirms the report had not ended first.
    const QJsonObject listed = host.request("LoadExportConfig", QJsonObject { { "MacAddrs", QJsonArray() } }, &error);
    QVERIFY2(listed.value("code").toString() == "0", qPrintable(error));
    QVERIFY2(!report->isFinished(), "the report ended before the chart program's time limit");

    QSignalSpy finished(report, &QNetworkReply::finished);
    // The report may have finished before the spy existed, so isFinished is tested before waiting.
    QVERIFY(report->isFinished() || finished.wait(30000));
    const QJsonObject reply = RunningHost::finalReply("SendReportNow", report, &error);
    QVERIFY2(reply.value("code").toString() == "0", qPrintable(error + host.log()));
    const QStringList exported = QDir(m_exportDir + "/Floor counts").entryList(QDir::Files, QDir::Name);
    // Four files, every one a CSV: the run still answers "0" and delivers everything but the
    // charts.
    QCOMPARE(exported.size(), 4);
    for (const QString& name : exported)
        QVERIFY2(name.endsWith(".csv"), qPrintable(name));
    QVERIFY2(host.log().contains("the chart program ./PluginServer/ChartSnapshotRenderer ran longer than 3 s and was stopped"),
             host.log());
    QVERIFY2(host.log().contains("the report of config count is partial; not made: charts"), host.log());
    // Nothing is left under Downloads once the run is over, work files included.
    QVERIFY(filesUnder(m_dataDir + "/public/Downloads").isEmpty());
    QVERIFY(host.stop());
}

void tst_ReportFaults::workFoldersOfAKilledHostGoAtTheNextStart()
{
    {
        RunningHost host;
        QVERIFY(startReportWithHangingChartProgram(host));
        host.kill();
    }
    QVERIFY(!filesUnder(m_dataDir + "/public/Downloads/ReportRuns").isEmpty());
    RunningHost host;
    QVERIFY(startHost(host, {}, hostEnvironment()));
    QVERIFY(filesUnder(m_dataDir + "/public/Downloads").isEmpty());
    QVERIFY2(host.log().contains("removed 1 work folders of runs that did not finish"), host.log());
    QVERIFY(host.stop());
}

QTEST_GUILESS_MAIN(tst_ReportFaults)
#include "tst_reportfaults.moc"
