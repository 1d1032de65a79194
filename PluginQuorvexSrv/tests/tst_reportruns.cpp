// Report runs from collected data to delivered files: what each run writes, exports, mails,
// deletes and answers, also when runs overlap.

#include "fixtures/FakeMailman.h"
#include "AreaReport.h"
#include "AreaReportForRendering.h"
#include "ChartGeneratorAdaptor.h"
#include "IFrameworkTools.h"
#include "ISerializationStorer.h"
#include "PluginQuorvexSrv.h"
#include "ReportConfig.h"
#include "ReportConfigManager.h"
#include "ReportRun.h"
#include "VCAExportCollector.h"
#include "VCAMailman.h"

#include "LogCapture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Drives the report plug-in through whole runs, with fakes for the data collector, the chart
// program and the mailman, and checks the files each run leaves under PUBLIC, the mails it hands
// over and the codes it answers. Before each test, init points PUBLIC at one temporary folder,
// clears its Downloads and export folders, and starts a fresh plug-in with fresh fakes; cleanup
// deletes the plug-in. Subscriptions go in through the config manager, with defaults that a test
// overrides key by key. Runs start either through the invoke calls or through a request. The test
// answers mails by hand through the fake mailman, so it decides when, and in which order, each
// delivery ends.
LOG_CAPTURE_FROM_PROGRAM_START

namespace {

// Gives the plug-in no framework services: every getter returns nullptr.
class Tools : public IFrameworkTools
{
public:
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return nullptr; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return nullptr; }
    ISerializationStorer* GetSerializationStorer() override { return nullptr; }
    ITezaTunnelClient* GetTunnelClient() override { return nullptr; }
    IRelayControl* GetRelayControl() override { return nullptr; }
};

// Answers every query at once with one area (named after the first area asked for) whose day
// has three hourly slices.
class FakeCollector : public VCAExportCollector
{
public:
    // The arguments of one call to QueryReport; the unnamed int argument is not kept.
    struct Query
    {
        QDate startDate, endDate;
        QStringList areaIds;
        int intervalMinutes;
        QTime windowStart, windowEnd;
    };
    QList<Query> queries;
    // Ids start at 1 and only grow, so an id such as 99 is never issued unless 99 queries were
    // made.
    qint64 nextId = 1;
    // Queries that GetReport has not answered yet; GetReport removes the entry, so each id is
    // answered at most once.
    QMap<qint64, QDate> dates;
    QMap<qint64, QString> names;

    bool Init(IFrameworkTools*, const QString&, const QString&) override { return true; }
    // Calls the callback before returning, so the whole run reaches the mailman before
    // invokeGenerateReport returns; the tests check the mails at once because of this. With no
    // area ids the area is named "Entrance".
    void QueryReport(const QDate& startDate, const QDate& endDate, QStringList areaIds,
                     std::function<void(qint64)> callback, int, int intervalMinutes, const QTime& windowStart,
                     const QTime& windowEnd) override
    {
        queries.append({ startDate, endDate, areaIds, intervalMinutes, windowStart, windowEnd });
        const qint64 id = nextId++;
        dates.insert(id, startDate);
        names.insert(id, areaIds.value(0, "Entrance"));
        callback(id);
    }
    // Fails for an id that was never issued or was already answered. Each of the three series gets
    // slices at 9, 10 and 11 o'clock on the query's start date, with values 9, 10 and 11, so its
    // sumOfAll is 30.
    bool GetReport(qint64 queryId, QList<AreaReport>& reports, bool) override
    {
        if (!dates.contains(queryId))
            return false;
        AreaReport report;
        report.areaName = names.take(queryId);
        for (auto* series : { &report.sumListIn, &report.sumListOut, &report.sumListStay }) {
            for (int h = 9; h < 12; ++h) {
                series->dtList << QDateTime(dates.value(queryId), QTime(h, 0));
                series->sumList << h;
                series->sumOfAll += h;
            }
        }
        reports = { report };
        dates.remove(queryId);
        return true;
    }
};

// Writes one chart image per call and, like a program that printed a stray separator, an
// empty path after it; or, when failing, only says the program failed.
class FakeChart : public ChartGeneratorAdaptor
{
public:
    // One entry per chart call, holding the slice length the plug-in asked for.
    QList<int> intervals;
    bool failing = false;
    void GenerateDailyChart(const QList<AreaReportForRendering>&, const QDate& date, const QTime&, const QTime&,
                            const QString& folder, HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format, int interval,
                            ChartCallback done) override
    {
        intervals << interval;
        // A failing run hands back one empty path and false, and writes no file.
        if (failing)
            return done({ QString() }, false);
        done({ write(folder, date.toString("yyyyMMdd"), format), QString() }, true);
    }
    void GenerateDaysChart(const QList<AreaReportForRendering>&, const QDate& start, const QDate& end, const QTime&,
                           const QTime&, const QString& folder, HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format,
                           int interval, ChartCallback done) override
    {
        intervals << interval;
        done({ write(folder, start.toString("yyyyMMdd") + '-' + end.toString("yyyyMMdd"), format), QString() }, true);
    }

private:
    // Creates an empty file, which the QFile destructor closes. Only SNAPSHOT_JPG gives ".jpg";
    // any other format gives ".png".
    static QString write(const QString& folder, const QString& period, HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format)
    {
        const QString path = folder + "/chart_" + period
            + (format == HeatmapSnapshotGeneratorCommon::SNAPSHOT_JPG ? ".jpg" : ".png");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        return path;
    }
};

// One recorded answer of the plug-in; the message and data of the answer are dropped.
struct Reply
{
    bool final;
    QString code;
};

} // namespace

class tst_ReportRuns : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void initTestCase();
    void overlappingRunsKeepTheirOwnFiles();
    void chartsComeFirst_data();
    void chartsComeFirst();
    void failedChartsLeaveTheOtherFiles();
    void staleRunFoldersGoAtStart();
    void refusedMailKeepsFiles();
    void exportWithoutMail();
    void exportFolderIsOneFolderBelowThePath_data();
    void exportFolderIsOneFolderBelowThePath();
    void neitherExportNorMail();
    void sentNowDeliveringNothingFails_data();
    void sentNowDeliveringNothingFails();
    void subjects_data();
    void subjects();
    void queryWindowAndSlices_data();
    void queryWindowAndSlices();
    void refusals();

private:
    void startPlugin();
    void addSubscription(const QVariantMap& changes);
    ResponseCallback recorder(QList<Reply>& replies);
    // The names of the files anywhere under the work folder.
    QStringList workFiles() const
    {
        QStringList names;
        // Only file names are kept and sorted, so same-named files from two run folders both show
        // up in the list.
        QDirIterator it(m_public.path() + "/Downloads", QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            names << QFileInfo(it.next()).fileName();
        names.sort();
        return names;
    }

    LogCapture m_log;
    // One folder for the whole test object; init empties only its Downloads and export folders
    // between tests.
    QTemporaryDir m_public;
    Tools m_tools;
    QSharedPointer<FakeCollector> m_collector;
    QSharedPointer<FakeMailman> m_mailman;
    QSharedPointer<ReportConfigManager> m_manager;
    PluginQuorvexSrv* m_plugin = nullptr;
};

void tst_ReportRuns::initTestCase()
{
    QVERIFY(m_log.start());
}

void tst_ReportRuns::init()
{
    // PUBLIC must be set before the plug-in starts, because the work and default export folders
    // are expected below it.
    qputenv("PUBLIC", m_public.path().toLocal8Bit());
    QDir(m_public.path() + "/Downloads").removeRecursively();
    QDir(m_public.path() + "/export").removeRecursively();
    startPlugin();
}

void tst_ReportRuns::startPlugin()
{
    // New fakes for every start, so mails, answers and queries never carry over from an earlier
    // test or an earlier plug-in.
    m_collector = QSharedPointer<FakeCollector>::create();
    m_mailman = QSharedPointer<FakeMailman>::create();
    m_manager = QSharedPointer<ReportConfigManager>::create();
    m_plugin = new PluginQuorvexSrv;
    m_plugin->setVCAExportCollector(m_collector);
    m_plugin->setMailman(m_mailman);
    m_plugin->setReportConfigManager(m_manager);
    // The fakes must be set before InitialPluginBase; staleRunFoldersGoAtStart expects the startup
    // removal of old work folders to happen between the delete and this call.
    QVERIFY(m_plugin->InitialPluginBase(&m_tools));
}

void tst_ReportRuns::cleanup()
{
    delete m_plugin;
}

void tst_ReportRuns::addSubscription(const QVariantMap& changes)
{
    // By default: config "a" named "Lobby", CSV export and mail on, 60-minute slices, export path
    // PUBLIC/export. ExportFiles is not set, so nothing is exported unless a test turns it on.
    QVariantMap map { { "ExportConfigId", "a" },      { "ReportName", "Lobby" },
                      { "ExportCSV", true },          { "SendMail", true },
                      { "SenderMailAddr", "r@x.org" }, { "ReceiverMailAddrs", QStringList { "m@x.org" } },
                      { "ReportInterval", 60 },       { "ExportPath", m_public.path() + "/export" } };
    // insert replaces a default key, so the caller's value wins.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        map.insert(it.key(), it.value());
    m_manager->AddConfig(map);
}

ResponseCallback tst_ReportRuns::recorder(QList<Reply>& replies)
{
    // The lambda holds replies by reference, so the list must outlive every run that can still
    // answer; each test keeps it local for the whole test.
    return [&replies](bool final, const QString& code, const QString&, const QVariant&) { replies.append({ final, code }); };
}

// Two subscriptions over different areas, run for the same day: their files have the same
// names, yet each mail carries its own area, and each delivery deletes only its own files.
void tst_ReportRuns::overlappingRunsKeepTheirOwnFiles()
{
    addSubscription({ { "ExportConfigId", "a" }, { "ExportAreaIds", QStringList { "Entrance" } } });
    addSubscription({ { "ExportConfigId", "b" }, { "ExportAreaIds", QStringList { "Car park exit" } } });
    QList<Reply> replies;
    const QDateTime day(QDate(2024, 3, 5), QTime(0, 0));
    // Day runs (kind 0) for the same day, one for each config.
    m_plugin->invokeGenerateReport(day, day, "a", 0, recorder(replies));
    m_plugin->invokeGenerateReport(day, day, "b", 0, recorder(replies));
    // Without a chart generator, each mail carries the four CSV files In, Out, Remain and Summary,
    // in that order.
    QCOMPARE(m_mailman->mails.size(), 2);
    const QStringList aFiles = m_mailman->mails[0]["AttachedFiles"].toStringList();
    const QStringList bFiles = m_mailman->mails[1]["AttachedFiles"].toStringList();
    QCOMPARE(aFiles.size(), 4);
    QCOMPARE(QFileInfo(aFiles.first()).fileName(), QString("20240305_In.csv"));
    QCOMPARE(QFileInfo(bFiles.first()).fileName(), QString("20240305_In.csv"));
    // Same file names, yet each run writes to its own folder.
    QVERIFY(QFileInfo(aFiles.first()).path() != QFileInfo(bFiles.first()).path());
    const auto firstLine = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readLine()) : QString();
    };
    // The header line of the In file names the area, in quotes, that the run asked for.
    QVERIFY2(firstLine(aFiles.first()).contains("\"Entrance\""), qPrintable(firstLine(aFiles.first())));
    QVERIFY2(firstLine(bFiles.first()).contains("\"Car park exit\""), qPrintable(firstLine(bFiles.first())));

    // The second mail is answered first: only its files go, with their folder.
    m_mailman->answers[1](true, true);
    // Config a's four files are still there after config b's delivery ended.
    QCOMPARE(workFiles(), (QStringList { "20240305_In.csv", "20240305_Out.csv", "20240305_Remain.csv",
                                         "20240305_Summary.csv" }));
    QVERIFY(!QDir(QFileInfo(bFiles.first()).path()).exists());
    QVERIFY(firstLine(aFiles.first()).contains("\"Entrance\""));
    // A false first argument makes the run answer "-1"; its files and folder are deleted all the
    // same.
    m_mailman->answers[0](false, true);
    QVERIFY(workFiles().isEmpty());
    QVERIFY(!QDir(QFileInfo(aFiles.first()).path()).exists());
    QCOMPARE(replies.size(), 2);
    // Replies come in the order the mails were answered, so b's "0" comes first.
    QCOMPARE(replies[0].code, QString("0"));
    QCOMPARE(replies[1].code, QString("-1"));
}

void tst_ReportRuns::chartsComeFirst_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("chartFormat");
    QTest::addColumn<QStringList>("attached");
    // A day run attaches the Summary file, while a week run does not; in both, the chart path
    // comes before the CSV files.
    QTest::newRow("day-jpeg") << 0 << 0
                              << QStringList { "chart_20240305.jpg", "20240305_In.csv", "20240305_Out.csv",
                                               "20240305_Remain.csv", "20240305_Summary.csv" };
    QTest::newRow("week-png") << 1 << 1
                              << QStringList { "chart_20240305-20240311.png", "20240305_20240311_In.csv",
                                               "20240305_20240311_Out.csv", "20240305_20240311_Remain.csv" };
}

void tst_ReportRuns::chartsComeFirst()
{
    QFETCH(int, kind);
    QFETCH(int, chartFormat);
    QFETCH(QStringList, attached);
    auto chart = QSharedPointer<FakeChart>::create();
    m_plugin->setChartGenerator(chart);
    addSubscription({ { "ExportChart", true }, { "ChartFormat", chartFormat } });
    const QDateTime start(QDate(2024, 3, 5), QTime(0, 0));
    // Kind 0 covers one day; kind 1 covers the seven days from 5 to 11 March.
    m_plugin->invokeGenerateReport(start, start.addDays(kind == 0 ? 0 : 6), "a", kind, ResponseCallback());
    QCOMPARE(m_mailman->mails.size(), 1);
    QStringList names;
    for (const QString& path : m_mailman->mails[0]["AttachedFiles"].toStringList())
        names << QFileInfo(path).fileName();
    QCOMPARE(names, attached);
    // The chart's slice length is the subscription's 60 minutes for a day, and 30 minutes for a
    // week.
    QCOMPARE(chart->intervals, QList<int> { kind == 0 ? 60 : 30 });
}

// A chart program that failed leaves the run without charts: the CSV files still go out, and
// the run says it is partial.
void tst_ReportRuns::failedChartsLeaveTheOtherFiles()
{
    auto chart = QSharedPointer<FakeChart>::create();
    chart->failing = true;
    m_plugin->setChartGenerator(chart);
    addSubscription({ { "ExportChart", true } });
    QList<Reply> replies;
    const QDateTime day(QDate(2024, 3, 5), QTime(0, 0));
    m_plugin->invokeGenerateReport(day, day, "a", 0, recorder(replies));
    QCOMPARE(m_mailman->mails.size(), 1);
    QStringList names;
    for (const QString& path : m_mailman->mails[0]["AttachedFiles"].toStringList())
        names << QFileInfo(path).fileName();
    // Only the four CSV files are attached; the empty path from the failing chart is not.
    QCOMPARE(names, (QStringList { "20240305_In.csv", "20240305_Out.csv", "20240305_Remain.csv", "20240305_Summary.csv" }));
    m_mailman->answers[0](true, true);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].code, QString("0"));
    QVERIFY2(m_log.text().contains("the report of config a is partial; not made: charts"), qPrintable(m_log.text()));
}

// Work folders that a killed host left behind go when the plug-in starts; other files of the
// public downloads folder stay.
void tst_ReportRuns::staleRunFoldersGoAtStart()
{
    addSubscription({});
    m_mailman->accept = false; // the files stay, as after a host killed before delivery
    const QDateTime day(QDate(2024, 3, 5), QTime(0, 0));
    m_plugin->invokeGenerateReport(day, day, "a", 0, ResponseCallback());
    // With the mail refused, the run's four CSV files stay in its work folder.
    QCOMPARE(workFiles().size(), 4);
    QFile own(m_public.path() + "/Downloads/notes.txt");
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.close();

    // Restarting the plug-in on the same PUBLIC folder is what triggers the removal of the
    // leftover run folder.
    delete m_plugin;
    startPlugin();
    // The loose file in Downloads survives; only the run's folder went.
    QCOMPARE(workFiles(), QStringList { "notes.txt" });
    QVERIFY2(m_log.text().contains("removed 1 work folders of runs that did not finish"), qPrintable(m_log.text()));
}

void tst_ReportRuns::refusedMailKeepsFiles()
{
    addSubscription({});
    m_mailman->accept = false;
    QList<Reply> replies;
    const QDateTime day(QDate(2024, 3, 5), QTime(0, 0));
    m_plugin->invokeGenerateReport(day, day, "a", 0, recorder(replies));
    QCOMPARE(replies.size(), 1);
    // A refused mail makes the run answer "-1", and its work files are kept.
    QCOMPARE(replies[0].code, QString("-1"));
    QCOMPARE(workFiles().size(), 4);
}

void tst_ReportRuns::exportWithoutMail()
{
    addSubscription({ { "SendMail", false }, { "ExportFiles", true } });
    QList<Reply> replies;
    const QDateTime day(QDate(2024, 3, 5), QTime(0, 0));
    // A file of the same name already sits in the export folder, so the run has to overwrite it.
    QFile stale(m_public.path() + "/export/Lobby/20240305_In.csv");
    QVERIFY(QDir().mkpath(m_public.path() + "/export/Lobby") && stale.open(QIODevice::WriteOnly));
    stale.write("an older report");
    stale.close();
    m_plugin->invokeGenerateReport(day, day, "a", 0, recorder(replies));
    QTRY_COMPARE(replies.size(), 1); // the export copies are made on a worker
    QCOMPARE(replies[0].code, QString("0"));
    // The work folder is emptied once the export copies are made.
    QVERIFY(workFiles().isEmpty());
    const QDir exported(m_public.path() + "/export/Lobby");
    QCOMPARE(exported.entryList(QDir::Files).size(), 4);
    QVERIFY(stale.open(QIODevice::ReadOnly));
    // The old content is gone. With no ExportAreaIds, the fake collector names the area
    // "Entrance", which shows up in the header.
    QVERIFY(stale.readAll().startsWith("\"In\",\"Entrance\",\"Total\""));
}

void tst_ReportRuns::exportFolderIsOneFolderBelowThePath_data()
{
    QTest::addColumn<QString>("reportName");
    QTest::addColumn<QString>("exportPath"); // "@" stands for the test's export folder
    QTest::addColumn<QString>("folder");     // where the files land, below PUBLIC
    const QString defaultPath = "Documents/ORMALUX Inc/TEZA/Reports/";
    QTest::newRow("plain") << "Lobby" << "@" << "export/Lobby";
    // Each "." and "/" becomes "_": the four "../" give twelve underscores, then "srv", "_", "x".
    QTest::newRow("climbs-out") << "../../../../srv/x" << "@" << "export/____________srv_x";
    QTest::newRow("absolute-name") << "/rootname" << "@" << "export/_rootname";
    QTest::newRow("dot-dot-alone") << ".." << "@" << "export/__";
    QTest::newRow("hidden") << ".lobby" << "@" << "export/_lobby";
    QTest::newRow("new-line") << "Lobby\nEast" << "@" << "export/Lobby_East";
    // An empty export path falls back to the default Documents reports folder below PUBLIC.
    QTest::newRow("empty-path-default-folder") << "rootname" << "" << defaultPath + "rootname";
    // With an empty name, no subfolder is made, and the files land in the export path itself.
    QTest::newRow("empty-name-into-the-path-itself") << "" << "@" << "export";
    // A 300-character name is cut to 100 characters.
    QTest::newRow("long-name-bounded") << QString(300, QChar(0x00e9)) << "@" << "export/" + QString(100, QChar(0x00e9));
}

// The report name is a name, not a path: its files stay one folder below the export path.
void tst_ReportRuns::exportFolderIsOneFolderBelowThePath()
{
    QFETCH(QString, reportName);
    QFETCH(QString, exportPath);
    QFETCH(QString, folder);
    // init does not clear Documents, so files from an earlier default-path row are removed here.
    QDir(m_public.path() + "/Documents").removeRecursively();
    addSubscription({ { "SendMail", false },
                      { "ExportFiles", true },
                      { "ReportName", reportName },
                      { "ExportPath", exportPath == "@" ? m_public.path() + "/export" : exportPath } });
    QList<Reply> replies;
    const QDateTime day(QDate(2024, 3, 5), QTime(0, 0));
    m_plugin->invokeGenerateReport(day, day, "a", 0, recorder(replies));
    QTRY_COMPARE(replies.size(), 1); // the export copies are made on a worker
    QCOMPARE(replies[0].code, QString("0"));
    QStringList landed;
    // Gathers the folder of every CSV file anywhere under PUBLIC, so a stray copy outside the
    // expected folder would add a second entry.
    QDirIterator it(m_public.path(), { "*.csv" }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        landed << QFileInfo(it.next()).absolutePath();
    landed.removeDuplicates();
    // Exactly one folder may hold CSV files, and it must be the expected one.
    QCOMPARE(landed, QStringList { m_public.path() + "/" + folder });
}

void tst_ReportRuns::neitherExportNorMail()
{
    addSubscription({ { "SendMail", false } });
    QList<Reply> replies;
    const QDateTime day(QDate(2024, 3, 5), QTime(0, 0));
    m_plugin->invokeGenerateReport(day, day, "a", 0, recorder(replies));
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].code, QString("0"));
    QVERIFY(workFiles().isEmpty());
    QVERIFY(!QDir(m_public.path() + "/export").exists());
}

void tst_ReportRuns::sentNowDeliveringNothingFails_data()
{
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<bool>("chartFails");
    QTest::addColumn<QString>("code");
    // "@" stands for a regular file where the export folder would be.
    QTest::newRow("exported") << QVariantMap {} << false << "0";
    // The export path lies below a regular file, so the folder cannot be made.
    QTest::newRow("export-folder-cannot-be-made") << QVariantMap { { "ExportPath", "@/reports" } } << false << "-1";
    // CSV export is off and the chart fails, so the run has no file to export.
    QTest::newRow("no-file-made") << QVariantMap { { "ExportCSV", false }, { "ExportChart", true } } << true << "-1";
}

// A report sent now whose export was its whole delivery, and which exported nothing, says it
// failed rather than answer success.
void tst_ReportRuns::sentNowDeliveringNothingFails()
{
    QFETCH(QVariantMap, changes);
    QFETCH(bool, chartFails);
    QFETCH(QString, code);
    // Made for every row, even though only the row whose path holds "@" uses it; it is removed at
    // the end of the test.
    const QString blocker = m_public.path() + "/not-a-folder";
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    auto chart = QSharedPointer<FakeChart>::create();
    chart->failing = chartFails;
    m_plugin->setChartGenerator(chart);
    changes.insert("SendMail", false);
    changes.insert("ExportFiles", true);
    if (changes.contains("ExportPath"))
        changes.insert("ExportPath", changes.value("ExportPath").toString().replace('@', blocker));
    addSubscription(changes);
    QList<Reply> replies;
    // Starts the run through the request path rather than through the invoke calls; ScheduleType 0
    // asks for a day report.
    m_plugin->Request("SendReportNow", QVariantMap { { "ExportConfigId", "a" }, { "ScheduleType", 0 } },
                      RequestSenderInfo(), recorder(replies));
    QTRY_COMPARE(replies.size(), 1);
    QCOMPARE(replies[0].code, code);
    if (code != "0")
        QVERIFY2(m_log.text().contains("the report of config a delivered nothing: no file was exported"),
                 qPrintable(m_log.text()));
    // Whether the export succeeded or not, the work folder is left empty.
    QVERIFY(workFiles().isEmpty());
    QFile::remove(blocker);
}

void tst_ReportRuns::subjects_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QDateTime>("end");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("subject");
    QTest::newRow("one-day") << "Lobby" << QDateTime(QDate(2024, 3, 5), QTime(0, 0))
                             << QDateTime(QDate(2024, 3, 5), QTime(14, 0)) << 0 << "Lobby(2024/03/05 00:00:00)";
    QTest::newRow("week") << "Lobby" << QDateTime(QDate(2024, 3, 4), QTime(0, 0))
                          << QDateTime(QDate(2024, 3, 10), QTime(0, 0)) << 1 << "Lobby(2024/03/04 - 2024/03/10)";
    QTest::newRow("percent-in-name") << "Up 5%2" << QDateTime(QDate(2024, 3, 5), QTime(8, 0))
                                     << QDateTime(QDate(2024, 3, 5), QTime(8, 0)) << 0 << "Up 5%2(2024/03/05 08:00:00)";
}

void tst_ReportRuns::subjects()
{
    QFETCH(QString, name);
    QFETCH(QDateTime, start);
    QFETCH(QDateTime, end);
    QFETCH(int, kind);
    QFETCH(QString, subject);
    addSubscription({ { "ReportName", name } });
    m_plugin->invokeGenerateReport(start, end, "a", kind, ResponseCallback());
    QCOMPARE(m_mailman->mails.size(), 1);
    QCOMPARE(m_mailman->mails[0]["Subject"].toString(), subject);
    // ReportDate is the day the run happens, not the report's own date.
    QCOMPARE(m_mailman->mails[0]["ReportDate"].toString(), QDate::currentDate().toString("yyyy/MM/dd"));
    QCOMPARE(m_mailman->mails[0]["FromAddress"].toString(), QString("r@x.org"));
    QCOMPARE(m_mailman->mails[0]["ToAddresses"].toStringList(), QStringList { "m@x.org" });
}

void tst_ReportRuns::queryWindowAndSlices_data()
{
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QTime>("windowStart");
    QTest::addColumn<QTime>("windowEnd");
    QTest::newRow("whole-day") << QVariantMap {} << 0 << 60 << QTime(0, 0) << QTime(23, 59, 59, 999);
    QTest::newRow("frame-ending-at-midnight")
        << QVariantMap { { "SpecifyTimeFrame", true }, { "SpecifyStartTime", QTime(8, 0) }, { "SpecifyEndTime", QTime(0, 0) } }
        << 0 << 60 << QTime(8, 0) << QTime(23, 59, 59);
    QTest::newRow("weekly-uses-half-hours") << QVariantMap { { "ReportInterval", 15 } } << 1 << 30 << QTime(0, 0)
                                            << QTime(23, 59, 59, 999);
    QTest::newRow("daily-uses-its-interval") << QVariantMap { { "ReportInterval", 15 } } << 0 << 15 << QTime(0, 0)
                                             << QTime(23, 59, 59, 999);
}

void tst_ReportRuns::queryWindowAndSlices()
{
    QFETCH(QVariantMap, changes);
    QFETCH(int, kind);
    QFETCH(int, interval);
    QFETCH(QTime, windowStart);
    QFETCH(QTime, windowEnd);
    changes.insert("ExportAreaIds", QStringList { "x", "y" });
    addSubscription(changes);
    const QDateTime start(QDate(2024, 3, 4), QTime(0, 0));
    // Both kinds span the same seven days, so the query's end date is checked against start plus
    // six days.
    m_plugin->invokeGenerateReport(start, start.addDays(6), "a", kind, ResponseCallback());
    // A run makes a single query that covers all of its areas.
    QCOMPARE(m_collector->queries.size(), 1);
    const FakeCollector::Query& query = m_collector->queries.first();
    QCOMPARE(query.startDate, start.date());
    QCOMPARE(query.endDate, start.date().addDays(6));
    QCOMPARE(query.areaIds, (QStringList { "x", "y" }));
    QCOMPARE(query.intervalMinutes, interval);
    QCOMPARE(query.windowStart, windowStart);
    QCOMPARE(query.windowEnd, windowEnd);
}

void tst_ReportRuns::refusals()
{
    addSubscription({});
    QList<Reply> replies;
    const QDateTime day(QDate(2024, 3, 5), QTime(10, 0));
    // A run whose end comes before its start.
    m_plugin->invokeGenerateReport(day, day.addDays(-1), "a", 0, recorder(replies)); // ends the day before
    m_plugin->invokeGenerateReport(day, day, "gone", 0, recorder(replies));          // no such subscription
    // Asks for the result of a query id the fake collector never issued, so its GetReport fails.
    m_plugin->invokeHandleQueryReport(99, day, day, "a", 0, recorder(replies));       // no such query
    addSubscription({ { "ExportConfigId", "t" }, { "ReportType", 7 } });
    m_plugin->invokeGenerateReport(day, day, "t", 0, recorder(replies));             // neither counting nor heatmap
    // Each of the four refused runs answers exactly once.
    QCOMPARE(replies.size(), 4);
    for (const Reply& reply : replies)
        QCOMPARE(reply.code, QString("-1"));
    // No refused run reaches the collector or the mailman.
    QVERIFY(m_collector->queries.isEmpty());
    QVERIFY(m_mailman->mails.isEmpty());
}

QTEST_GUILESS_MAIN(tst_ReportRuns)
#include "tst_reportruns.moc"
