// Heatmap report runs: which cameras are asked for, how snapshots join into one delivery, and
// how many draw at once.

#include "fixtures/FakeMailman.h"
#include "BasicScheduledTask.h"
#include "HeatmapSnapshotGenerator.h"
#include "IFrameworkTools.h"
#include "IHeatmapCanvas.h"
#include "IHeatmapDataProvider.h"
#include "IHeatmapDrawingEngine.h"
#include "IPluginSettings.h"
#include "IRunRecorder.h"
#include "PluginQuorvexSrv.h"
#include "ReportConfigManager.h"
#include "ReportRun.h"
#include "ScheduleClock.h"
#include "VCAScheduledTaskRunner.h"
#include "VCAExportCollector.h"
#include "VCAMailman.h"

#include "LogCapture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

// Runs the plug-in against in-memory replacements for its collaborators and checks each run's
// camera queries, its single mail and reply, and its data window. FakeCollector supplies two
// areas, and FakeProvider keeps every data request until the test calls answer(). Each answer lets
// the plug-in build a HeatmapSnapshotGenerator through TestPlugin, up to the drawing limit.
// finish() then ends a generator by emitting snapshotIsDone. Each test follows the same order:
// init() starts a plug-in, addSubscription() stores config "h", start() or a schedule begins the
// run, and answers and finishes drive it to its end.
LOG_CAPTURE_FROM_PROGRAM_START

namespace {

// The host's settings of the plug-in, as a test sets them.
class Settings : public IPluginSettings
{
public:
    // Read only through GetPluginSetting; startPlugin replaces the whole map, so no setting
    // carries over from the previous test.
    QVariantMap values;
    QVariant GetPluginSetting(const QString& pluginId, const QString& key) const override
    {
        // Any other plug-in id gets an invalid QVariant, so only this plug-in's own lookups see
        // the test values.
        return pluginId == PluginQuorvexCommon::PluginId ? values.value(key) : QVariant();
    }
};

// Keeps the data window of the last run started.
class WindowRecorder : public IRunRecorder
{
public:
    // Overwritten by every RunStarted, so with two runs only the later window remains;
    // overMidnightFrameSentNow resets both by assigning a fresh WindowRecorder.
    QDateTime windowStart;
    QDateTime windowEnd;
    QString RunStarted(const QString&, const QString&, const QString&, const QString&, const QDateTime& start,
                       const QDateTime& end) override
    {
        windowStart = start;
        windowEnd = end;
        // Every run gets the same id; the other recorder calls ignore their arguments, so the id
        // is never checked.
        return QStringLiteral("run-1");
    }
    void FileMade(const QString&, const QString&) override {}
    void ItemMissing(const QString&, const QString&) override {}
    void FileExported(const QString&, const QString&, const QString&, const QString&) override {}
    void MailHandingOver(const QString&) override {}
    void RunEnded(const QString&, bool) override {}
};

// Shared by all tests for the whole run. The recorder stays null unless a test sets it. Every
// other factory returns null, and InitialPluginBase is still expected to succeed with them.
class Tools : public IFrameworkTools
{
public:
    Settings settings;
    IRunRecorder* recorder = nullptr;
    IRunRecorder* GetRunRecorder() override { return recorder; }
    IPluginSettings* GetPluginSettings() override { return &settings; }
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return nullptr; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return nullptr; }
    ISerializationStorer* GetSerializationStorer() override { return nullptr; }
    ITezaTunnelClient* GetTunnelClient() override { return nullptr; }
    IRelayControl* GetRelayControl() override { return nullptr; }
};

// Two areas; the hall's cameras c1 and c2, the shop's c2 and c3. Counting queries are kept
// and answered with no report.
class FakeCollector : public VCAExportCollector
{
public:
    // One entry per counting query: the date range and the time-of-day window.
    // overMidnightFrameSentNow rebuilds the run's window from these.
    struct Query
    {
        QDate startDate, endDate;
        QTime windowStart, windowEnd;
    };
    QList<Query> queries;

    bool Init(IFrameworkTools*, const QString&, const QString&) override { return true; }
    // The camera list, callback and the two ints are dropped and the callback is never called, so
    // a counting run only records its query here.
    void QueryReport(const QDate& startDate, const QDate& endDate, QStringList, std::function<void(qint64)>, int, int,
                     const QTime& windowStart, const QTime& windowEnd) override
    {
        queries.append({ startDate, endDate, windowStart, windowEnd });
    }
    bool QueryAreaInfo(QList<AreaInfo>& areas) override
    {
        // Hall is listed before Shop; the "all-areas" row expects its cameras in this order.
        areas << area("hall") << area("shop");
        return true;
    }
    bool QueryAreaInfoById(const QString& id, AreaInfo& info) override
    {
        // Unknown ids such as "nowhere" are refused; the "named-areas" row shows such an id is
        // skipped rather than ending the run.
        if (id != "hall" && id != "shop")
            return false;
        info = area(id);
        return true;
    }

private:
    static AreaInfo area(const QString& id)
    {
        AreaInfo info;
        info.areaID = id;
        // The display name "Cam c1" plus the id gives the "Cam c1(c1)" text the fault rows look
        // for in the log.
        info.areaName = id == "hall" ? "Hall" : "Shop";
        for (const QString& cam : id == "hall" ? QStringList { "c1", "c2" } : QStringList { "c2", "c3" })
            info.ruleInfoOfCamList.append(RuleInfoOfCam { cam, "Cam " + cam, { "Door" } });
        return info;
    }
};

// c1 and c2 record heatmaps; data requests are kept until the test answers them.
class FakeProvider : public IHeatmapDataProvider
{
public:
    // Parallel lists: index i pairs the i-th request with its callback, in the order the plug-in
    // asked for cameras.
    QList<QVariantMap> queries;
    QList<HeatmapDataCallback> callbacks;
    // Every single-item query is refused; only GetAllData is accepted and held.
    bool GetCameraFOV(const QString&, HeatmapDataCallback) override { return false; }
    bool GetCameraHeight(const QString&, HeatmapDataCallback) override { return false; }
    bool GetCameraMatrix(const QString&, HeatmapDataCallback) override { return false; }
    bool GetTranslationToMaster(const QString&, HeatmapDataCallback) override { return false; }
    bool GetHeatmapData(const QVariantMap&, HeatmapDataCallback) override { return false; }
    bool GetCameraSnapshot(const QString&, HeatmapDataCallback) override { return false; }
    bool GetIsHeatmap(const QString&, HeatmapDataCallback) override { return false; }
    bool GetAllData(const QVariantMap& query, HeatmapDataCallback callback) override
    {
        queries << query;
        callbacks << callback;
        return true;
    }
    // c3 is not a heatmap camera, so the shop contributes only c2 and a whole-site run asks three
    // times: c1, c2, c2.
    bool IsHeatmapCamera(const QString& camId) override { return camId == "c1" || camId == "c2"; }
    // Calls the i-th held callback with the camera id taken from its own query. With ok false the
    // callback gets an empty map, which the "data" fault row uses as a refused read.
    void answer(int i, bool ok = true)
    {
        const QVariantMap data { { "fov", QVariantMap { { "Width", 640 }, { "Height", 480 } } } };
        callbacks[i](ok, queries[i]["camId"].toString(), ok ? data : QVariantMap());
    }
};

// Never ready and never draws, so a generator on it never finishes alone: only finish(), a page
// failure or the one-second snapshot timeout ends it.
class IdleEngine : public IHeatmapDrawingEngine
{
public:
    bool IsReady() const override { return false; }
    bool Draw(HeatmapSnapshotGeneratorCommon::HeatmapType, int, int, const QVariant&, const QVariant&, const QVariant&,
              int) override
    {
        return false;
    }
};

// A page that did not load: it says so once the generator listens.
class BrokenPageEngine : public IdleEngine
{
public:
    BrokenPageEngine()
    {
        // Deferred to the event loop so the signal is emitted after the generator has connected to
        // it; emitting inside the constructor would reach no receiver.
        QTimer::singleShot(0, this, [this] { emit pageFailed("the page heatmap_report.html did not load"); });
    }
};

class BlankCanvas : public IHeatmapCanvas
{
public:
    void SetInfo(const SnapshotInfo&) override {}
    // Returns a null pixmap; the files the run delivers come from finish(), not from drawing.
    QPixmap Compose() override { return QPixmap(); }
};

// Generators that draw nothing; the test ends them. The first `failing` creations throw, the
// next `brokenPages` get a page that did not load.
class TestPlugin : public PluginQuorvexSrv
{
public:
    // QPointer entries turn null when a generator is deleted, which the QTRY_VERIFY checks rely
    // on. Creations that throw add no entry, so an index here counts only the generators that were
    // built.
    QList<QPointer<HeatmapSnapshotGenerator>> generators;
    int failing = 0;
    int brokenPages = 0;

protected:
    HeatmapSnapshotGenerator* CreateSnapshotGenerator() override
    {
        // The counter drops before throwing, so failing = 1 makes exactly the next creation throw
        // and the one after succeed.
        if (failing > 0) {
            --failing;
            throw std::runtime_error("no browser");
        }
        QSharedPointer<IdleEngine> engine =
            brokenPages > 0 ? QSharedPointer<BrokenPageEngine>::create() : QSharedPointer<IdleEngine>::create();
        // Clamped at zero, so with brokenPages = 0 every creation gets an IdleEngine.
        brokenPages = qMax(0, brokenPages - 1);
        auto generator = new HeatmapSnapshotGenerator(engine, QSharedPointer<BlankCanvas>::create());
        generators << generator;
        return generator;
    }
};

// Only the result code of a run's reply is kept; the tests compare it with "0" or "-1".
struct Reply
{
    QString code;
};

} // namespace

class tst_HeatmapRuns : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once. init and cleanup run around every test function and every data row,
    // so each row gets a new plug-in.
    void initTestCase();
    void init();
    void cleanup();
    void camerasOfTheAreas_data();
    void camerasOfTheAreas();
    void noHeatmapCamera();
    void joinsOnceWhateverTheOrder_data();
    void joinsOnceWhateverTheOrder();
    void generatorThatCannotBeMadeCountsAsFailed();
    void noSnapshotMadeIsAFailure();
    void twoRunsKeepTheirOwnCounters();
    void drawsAtMostTheLimitAtOnce();
    void waitingSnapshotStartsWhenOneCannotBeBuilt();
    void queryRangeOfTheTimeFrame_data();
    void queryRangeOfTheTimeFrame();
    void faultsFailOneSnapshot_data();
    void faultsFailOneSnapshot();
    void overMidnightFrameSentNow_data();
    void overMidnightFrameSentNow();

private:
    void startPlugin(int drawingLimit);
    void addSubscription(const QStringList& areas, const QVariantMap& changes = {});
    void start(QList<Reply>* replies = nullptr);
    QString finish(int generator, bool success);

    LogCapture m_log;
    // Used as PUBLIC for every test in the run; snapshot file names repeat between tests, and
    // finish() reopens them for writing.
    QTemporaryDir m_public;
    Tools m_tools;
    QSharedPointer<FakeProvider> m_provider;
    QSharedPointer<FakeMailman> m_mailman;
    QSharedPointer<ReportConfigManager> m_manager;
    QSharedPointer<FakeCollector> m_collector;
    WindowRecorder m_recorder;
    // Owned here: deleted in cleanup, or by a test before it calls startPlugin again.
    TestPlugin* m_plugin = nullptr;
};

void tst_HeatmapRuns::initTestCase()
{
    // Started before any test so that log lines of every run are captured; the text accumulates
    // across tests.
    QVERIFY(m_log.start());
}

void tst_HeatmapRuns::init()
{
    // m_tools outlives each test, so a recorder set by overMidnightFrameSentNow would otherwise
    // stay attached to later plug-ins.
    m_tools.recorder = nullptr;
    startPlugin(2);
}

void tst_HeatmapRuns::startPlugin(int drawingLimit)
{
    // Set before the plug-in is initialised; the snapshot paths finish() writes sit under this
    // directory's Downloads folder.
    qputenv("PUBLIC", m_public.path().toLocal8Bit());
    // A timeout of 1 second lets the "slow" fault row end c1's snapshot quickly; the log line "not
    // done within 1 s" comes from this value.
    m_tools.settings.values = { { "heatmapDrawingLimit", drawingLimit }, { "heatmapSnapshotTimeoutSeconds", 1 } };
    QDir().mkpath(m_public.path() + "/Downloads");
    m_provider = QSharedPointer<FakeProvider>::create();
    m_mailman = QSharedPointer<FakeMailman>::create();
    m_mailman->answerAtOnce = true;
    m_manager = QSharedPointer<ReportConfigManager>::create();
    m_plugin = new TestPlugin;
    m_collector = QSharedPointer<FakeCollector>::create();
    // Every collaborator is injected before InitialPluginBase, so initialisation sees the
    // replacements.
    m_plugin->setVCAExportCollector(m_collector);
    m_plugin->setMailman(m_mailman);
    m_plugin->setReportConfigManager(m_manager);
    m_plugin->setHeatmapDataProvider(m_provider);
    QVERIFY(m_plugin->InitialPluginBase(&m_tools));
}

void tst_HeatmapRuns::cleanup()
{
    // Clearing the fixed clock keeps a time set by overMidnightFrameSentNow from reaching the next
    // test.
    delete m_plugin;
    ScheduleClock::ClearFixedDateTime();
}

void tst_HeatmapRuns::addSubscription(const QStringList& areas, const QVariantMap& changes)
{
    // Defaults to a heatmap report (type 1) for id "h" that sends mail and covers 08:00–20:00.
    // Entries in changes replace these keys or add new ones.
    QVariantMap config { { "ExportConfigId", "h" },         { "ReportType", 1 },
                         { "ReportName", "Heat" },          { "ExportAreaIds", areas },
                         { "SendMail", true },              { "SpecifyTimeFrame", true },
                         { "SpecifyStartTime", QTime(8, 0) }, { "SpecifyEndTime", QTime(20, 0) } };
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        config.insert(it.key(), it.value());
    m_manager->AddConfig(config);
}

void tst_HeatmapRuns::start(QList<Reply>* replies)
{
    // Both ends are midnight of 5 March 2024; with the default frame the data query runs from
    // 08:00 to 20:00 that day, as camerasOfTheAreas checks.
    const QDateTime day(QDate(2024, 3, 5), QTime(0, 0));
    // Only the code is kept, and only when a list was given; the other reply values are ignored.
    m_plugin->invokeGenerateReport(day, day, "h", 0, [replies](bool, const QString& code, const QString&, const QVariant&) {
        if (replies)
            replies->append({ code });
    });
}

// Ends a generator as if it had saved its picture (or failed to) and returns the file.
QString tst_HeatmapRuns::finish(int generator, bool success)
{
    // The file name follows the generator index. Its folder is created first so that a successful
    // finish leaves an empty but existing file at the reported path.
    const QString path = m_public.path() + QString("/Downloads/ReportRuns/snapshot%1.png").arg(generator);
    QDir().mkpath(QFileInfo(path).path());
    if (success) {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
    }
    // A failed snapshot reports an empty path, so the run has no file to attach for it.
    emit m_plugin->generators[generator]->snapshotIsDone(success, success ? path : QString());
    return path;
}

void tst_HeatmapRuns::camerasOfTheAreas_data()
{
    QTest::addColumn<QStringList>("areas");
    QTest::addColumn<QStringList>("cameras");
    // An empty area list means every area. c2 appears twice because both areas hold it, and c3 is
    // absent because it records no heatmap. Only the part after '/' is compared.
    QTest::newRow("all-areas") << QStringList() << QStringList { "Hall/c1", "Hall/c2", "Shop/c2" };
    // The cameras follow the order of the given ids, shop first, and "nowhere" adds nothing.
    QTest::newRow("named-areas") << QStringList { "shop", "nowhere", "hall" } << QStringList { "Shop/c2", "Hall/c1", "Hall/c2" };
}

void tst_HeatmapRuns::camerasOfTheAreas()
{
    QFETCH(QStringList, areas);
    QFETCH(QStringList, cameras);
    addSubscription(areas);
    start();
    QStringList asked;
    for (const QVariantMap& query : m_provider->queries)
        asked << query["camId"].toString();
    QStringList expectedIds;
    for (const QString& camera : cameras)
        expectedIds << camera.section('/', 1);
    QCOMPARE(asked, expectedIds);
    const QVariantMap first = m_provider->queries.first();
    QCOMPARE(first["startTimeStamp"].toLongLong(), QDateTime(QDate(2024, 3, 5), QTime(8, 0)).toSecsSinceEpoch());
    QCOMPARE(first["endTimeStamp"].toLongLong(), QDateTime(QDate(2024, 3, 5), QTime(20, 0)).toSecsSinceEpoch());
}

void tst_HeatmapRuns::noHeatmapCamera()
{
    QList<Reply> replies;
    // No time frame and no mail. The only area is unknown, so no camera is found: the run replies
    // "-1" without a single data query.
    m_manager->AddConfig(QVariantMap { { "ExportConfigId", "h" }, { "ReportType", 1 }, { "ExportAreaIds", QStringList { "nowhere" } } });
    start(&replies);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].code, QString("-1"));
    QVERIFY(m_provider->queries.isEmpty());
}

void tst_HeatmapRuns::joinsOnceWhateverTheOrder_data()
{
    // The order in which FakeProvider answers the three requests and in which finish() ends the
    // generators.
    QTest::addColumn<QList<int>>("order");
    QTest::newRow("in-order") << QList<int> { 0, 1, 2 };
    QTest::newRow("reversed") << QList<int> { 2, 1, 0 };
    QTest::newRow("middle-first") << QList<int> { 1, 2, 0 };
}

void tst_HeatmapRuns::joinsOnceWhateverTheOrder()
{
    QFETCH(QList<int>, order);
    delete m_plugin;
    // A limit of 8 lets all three generators be built as soon as their data arrives, so none
    // waits.
    startPlugin(8);
    addSubscription({});
    QList<Reply> replies;
    start(&replies);
    for (int i : order)
        m_provider->answer(i);
    QCOMPARE(m_plugin->generators.size(), 3);
    QStringList attached;
    for (int i = 0; i < 3; ++i) {
        const bool success = order[i] != 1; // the second camera's snapshot fails
        const QString path = finish(order[i], success);
        if (success)
            attached << path;
        // The mail goes out only after the third snapshot ends, whichever order they end in. It
        // lists the two successful files in the order they were finished.
        QCOMPARE(m_mailman->mails.size(), i == 2 ? 1 : 0);
    }
    QCOMPARE(m_mailman->mails[0]["AttachedFiles"].toStringList(), attached);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].code, QString("0"));
    // Deletion happens through the event loop, so the check is retried until the QPointer reads
    // null.
    QTRY_VERIFY(m_plugin->generators[0].isNull()); // deleted once ended
}

void tst_HeatmapRuns::generatorThatCannotBeMadeCountsAsFailed()
{
    addSubscription({ "hall" });
    // Hall has c1 and c2. The first answer's generator throws, the second builds as generator 0,
    // and the run still mails that one file.
    m_plugin->failing = 1;
    QList<Reply> replies;
    start(&replies);
    m_provider->answer(0); // its generator cannot be made
    m_provider->answer(1);
    QCOMPARE(m_plugin->generators.size(), 1);
    const QString path = finish(0, true);
    QCOMPARE(m_mailman->mails.size(), 1);
    QCOMPARE(m_mailman->mails[0]["AttachedFiles"].toStringList(), QStringList { path });
    QCOMPARE(replies.size(), 1);
}

void tst_HeatmapRuns::noSnapshotMadeIsAFailure()
{
    addSubscription({ "hall" });
    // The only generator built then fails, so no file exists: the run sends no mail and replies
    // "-1".
    m_plugin->failing = 1;
    QList<Reply> replies;
    start(&replies);
    m_provider->answer(0);
    m_provider->answer(1);
    finish(0, false);
    QVERIFY(m_mailman->mails.isEmpty());
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].code, QString("-1"));
}

void tst_HeatmapRuns::twoRunsKeepTheirOwnCounters()
{
    addSubscription({ "hall" });
    QList<Reply> first, second;
    start(&first);
    // Both runs ask for c1 and c2, giving four requests. With limit 2, generators 0 and 1 belong
    // to the first run, and the second run's two wait for a free slot.
    start(&second); // a second run before the first has its snapshots
    for (int i = 0; i < 4; ++i)
        m_provider->answer(i);
    QCOMPARE(m_plugin->generators.size(), 2); // the limit is 2: the other two wait
    finish(0, true);
    finish(1, true);
    // Ending the first run's two snapshots completes that run alone and lets the second run's
    // waiting pair be built, bringing the list to 4.
    QCOMPARE(first.size(), 1);
    QCOMPARE(second.size(), 0);
    QCOMPARE(m_plugin->generators.size(), 4);
    finish(2, true);
    finish(3, true);
    QCOMPARE(second.size(), 1);
    QCOMPARE(m_mailman->mails.size(), 2);
    QCOMPARE(m_mailman->mails[0]["AttachedFiles"].toStringList().size(), 2);
    QCOMPARE(m_mailman->mails[1]["AttachedFiles"].toStringList().size(), 2);
}

void tst_HeatmapRuns::drawsAtMostTheLimitAtOnce()
{
    addSubscription({});
    start();
    for (int i = 0; i < 3; ++i)
        m_provider->answer(i);
    QCOMPARE(m_plugin->generators.size(), 2);
    // A failed snapshot frees its slot as well: the third camera's generator is built at once.
    finish(1, false);
    QCOMPARE(m_plugin->generators.size(), 3); // the waiting one starts when one ends
}

void tst_HeatmapRuns::waitingSnapshotStartsWhenOneCannotBeBuilt()
{
    addSubscription({});
    QList<Reply> replies;
    start(&replies);
    for (int i = 0; i < 3; ++i)
        m_provider->answer(i);
    QCOMPARE(m_plugin->generators.size(), 2);
    // Set after the first two are built, so only the waiting third camera's creation throws.
    m_plugin->failing = 1; // the first waiting one cannot be built
    finish(0, true);
    // The freed slot went to a creation that threw, so no generator was added. The run still ends
    // with one made snapshot and replies "0" once generator 1 ends.
    QCOMPARE(m_plugin->generators.size(), 2);
    finish(1, true);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].code, QString("0"));
    // With a slot free and one that could not start, nothing is left waiting.
    delete m_plugin;
    // Second case, limit 1: three cameras wait behind generator 0. When it ends, the second
    // creation throws and the third is built in the same freed slot.
    startPlugin(1);
    addSubscription({});
    start();
    for (int i = 0; i < 3; ++i)
        m_provider->answer(i);
    QCOMPARE(m_plugin->generators.size(), 1);
    m_plugin->failing = 1;
    finish(0, true);
    QCOMPARE(m_plugin->generators.size(), 2); // the third started though the second could not
}

void tst_HeatmapRuns::queryRangeOfTheTimeFrame_data()
{
    QTest::addColumn<QVariantMap>("frame");
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    const QDate day(2024, 3, 5);
    QTest::newRow("day-frame") << QVariantMap {} << QDateTime(day, QTime(8, 0)) << QDateTime(day, QTime(20, 0));
    // An end before the start wraps to the next day: 22:00 on the 5th to 06:00 on the 6th.
    QTest::newRow("over-midnight") << QVariantMap { { "SpecifyStartTime", QTime(22, 0) }, { "SpecifyEndTime", QTime(6, 0) } }
                                   << QDateTime(day, QTime(22, 0)) << QDateTime(day.addDays(1), QTime(6, 0));
    // Without a time frame the query covers the whole day, ending at 23:59:59.
    QTest::newRow("whole-day") << QVariantMap { { "SpecifyTimeFrame", false } } << QDateTime(day, QTime(0, 0))
                               << QDateTime(day, QTime(23, 59, 59));
}

void tst_HeatmapRuns::queryRangeOfTheTimeFrame()
{
    QFETCH(QVariantMap, frame);
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    addSubscription({ "hall" }, frame);
    start();
    // Hall has two heatmap cameras, c1 and c2, so there are two queries; only the first one's
    // range is checked.
    QCOMPARE(m_provider->queries.size(), 2);
    QCOMPARE(m_provider->queries[0]["startTimeStamp"].toLongLong(), from.toSecsSinceEpoch());
    QCOMPARE(m_provider->queries[0]["endTimeStamp"].toLongLong(), to.toSecsSinceEpoch());
}

// Camera c1's snapshot meets a fault, c2's is made: the run delivers c2's, answers "0", and
// the log names c1 and why.
void tst_HeatmapRuns::faultsFailOneSnapshot_data()
{
    // "slow" injects nothing: the idle engine never answers and the one-second timeout ends c1.
    // "page", "build" and "data" use BrokenPageEngine, a throwing creation and a refused data
    // answer.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("logged");
    QTest::newRow("page-missing") << "page" << "camera Cam c1(c1) failed: the page heatmap_report.html did not load";
    QTest::newRow("page-never-answers") << "slow" << "camera Cam c1(c1) failed: not done within 1 s";
    QTest::newRow("generator-not-built") << "build" << "Create heatmap snapshot generator failed:no browser";
    QTest::newRow("data-query-refused") << "data" << "the heatmap data of camera Cam c1(c1) could not be read";
}

void tst_HeatmapRuns::faultsFailOneSnapshot()
{
    QFETCH(QString, fault);
    QFETCH(QString, logged);
    addSubscription({ "hall" });
    m_plugin->failing = fault == "build" ? 1 : 0;
    m_plugin->brokenPages = fault == "page" ? 1 : 0;
    const QString missing = "not made: the heatmap snapshot of camera Cam c1(c1)";
    // The log keeps text from earlier tests, so the check counts only the one extra "not made"
    // line this run adds.
    const int missingBefore = m_log.text().count(missing);
    QList<Reply> replies;
    start(&replies);
    m_provider->answer(0, fault != "data");
    m_provider->answer(1);
    // c2's generator is the last one made; c1's, if made, ends by itself.
    const QString path = finish(m_plugin->generators.size() - 1, true);
    // Ten seconds leaves room for the one-second snapshot timeout that ends c1 in the "slow" row.
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 1, 10000);
    QCOMPARE(replies[0].code, QString("0"));
    QCOMPARE(m_mailman->mails.size(), 1);
    QCOMPARE(m_mailman->mails[0]["AttachedFiles"].toStringList(), QStringList { path });
    QVERIFY2(m_log.text().contains(logged), qPrintable(m_log.text()));
    QCOMPARE(m_log.text().count(missing), missingBefore + 1);
    // Its slot and page are free again.
    QTRY_VERIFY(std::all_of(m_plugin->generators.cbegin(), m_plugin->generators.cend(),
                            [](const QPointer<HeatmapSnapshotGenerator>& g) { return g.isNull(); }));
}

// How a row's run starts.
enum RunBy { SentNow, DailyAt0100, Every60Minutes, SentNowWeekOnTuesday };

// A report sent now, or by the every-N-minutes schedule, never covers a time frame still to
// come: before the frame begins it covers the latest occurrence that has begun, and a frame
// that runs past midnight stops at the moment of the run. A frame within one day that has begun
// and the daily schedule keep their window. The same for counting and heatmap reports.
void tst_HeatmapRuns::overMidnightFrameSentNow_data()
{
    QTest::addColumn<int>("reportType");
    QTest::addColumn<int>("runBy");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QTime>("frameStart");
    QTest::addColumn<QTime>("frameEnd");
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    const QDate day(2024, 3, 5);
    const QDate before = day.addDays(-1);
    // Every row is added twice, for counting (type 0) and heatmap (type 1) reports, with the same
    // expected window.
    for (int type : { 0, 1 }) {
        const char* name = type == 0 ? "counting" : "heatmap";
        // At 11:49 the 22:00–02:00 frame's latest begun occurrence, last night's, ended at 02:00
        // today, so it is kept whole.
        QTest::addRow("%s-11:49-last-night-whole", name)
            << type << int(SentNow) << QDateTime(day, QTime(11, 49)) << QTime(22, 0) << QTime(2, 0)
            << QDateTime(before, QTime(22, 0)) << QDateTime(day, QTime(2, 0));
        QTest::addRow("%s-23:10-tonight-cut-at-now", name)
            << type << int(SentNow) << QDateTime(day, QTime(23, 10)) << QTime(22, 0) << QTime(2, 0)
            << QDateTime(day, QTime(22, 0)) << QDateTime(day, QTime(23, 10));
        QTest::addRow("%s-01:00-last-night-cut-at-now", name)
            << type << int(SentNow) << QDateTime(day, QTime(1, 0)) << QTime(22, 0) << QTime(2, 0)
            << QDateTime(before, QTime(22, 0)) << QDateTime(day, QTime(1, 0));
        // At exactly 22:00 tonight's frame does not count as begun, so last night's whole frame is
        // used.
        QTest::addRow("%s-at-the-frame-start-last-night", name)
            << type << int(SentNow) << QDateTime(day, QTime(22, 0)) << QTime(22, 0) << QTime(2, 0)
            << QDateTime(before, QTime(22, 0)) << QDateTime(day, QTime(2, 0));
        // An end of 00:00 means the midnight that ends the frame's day. At 07:00 the 08:00 frame
        // has not begun, so the window is yesterday 08:00 to today 00:00.
        QTest::addRow("%s-ending-at-midnight-before-it-begins", name)
            << type << int(SentNow) << QDateTime(day, QTime(7, 0)) << QTime(8, 0) << QTime(0, 0)
            << QDateTime(before, QTime(8, 0)) << QDateTime(day, QTime(0, 0));
        QTest::addRow("%s-frame-within-one-day-kept", name)
            << type << int(SentNow) << QDateTime(day, QTime(11, 49)) << QTime(8, 0) << QTime(20, 0)
            << QDateTime(day, QTime(8, 0)) << QDateTime(day, QTime(20, 0));
        // The daily run at 01:02 falls inside last night's frame yet keeps the whole window up to
        // 02:00, unlike a send-now run.
        QTest::addRow("%s-scheduled-inside-the-frame-whole", name)
            << type << int(DailyAt0100) << QDateTime(day, QTime(1, 2, 1)) << QTime(22, 0) << QTime(2, 0)
            << QDateTime(before, QTime(22, 0)) << QDateTime(day, QTime(2, 0));
        QTest::addRow("%s-within-one-day-before-it-begins-yesterday", name)
            << type << int(SentNow) << QDateTime(day, QTime(11, 49)) << QTime(14, 0) << QTime(18, 0)
            << QDateTime(before, QTime(14, 0)) << QDateTime(before, QTime(18, 0));
        QTest::addRow("%s-within-one-day-at-its-start-yesterday", name)
            << type << int(SentNow) << QDateTime(day, QTime(14, 0)) << QTime(14, 0) << QTime(18, 0)
            << QDateTime(before, QTime(14, 0)) << QDateTime(before, QTime(18, 0));
        QTest::addRow("%s-within-one-day-begun-today", name)
            << type << int(SentNow) << QDateTime(day, QTime(15, 0)) << QTime(14, 0) << QTime(18, 0)
            << QDateTime(day, QTime(14, 0)) << QDateTime(day, QTime(18, 0));
        // 5 March is a Tuesday: the week ending today would end in a frame still to come.
        QTest::addRow("%s-week-on-its-day-before-it-begins-the-week-before", name)
            << type << int(SentNowWeekOnTuesday) << QDateTime(day, QTime(11, 49)) << QTime(14, 0) << QTime(18, 0)
            << QDateTime(day.addDays(-7), QTime(14, 0)) << QDateTime(before, QTime(18, 0));
        QTest::addRow("%s-every-60-within-one-day-before-it-begins-yesterday", name)
            << type << int(Every60Minutes) << QDateTime(day, QTime(11, 2, 1)) << QTime(14, 0) << QTime(18, 0)
            << QDateTime(before, QTime(14, 0)) << QDateTime(before, QTime(18, 0));
        QTest::addRow("%s-every-60-within-one-day-begun-today", name)
            << type << int(Every60Minutes) << QDateTime(day, QTime(15, 2, 1)) << QTime(14, 0) << QTime(18, 0)
            << QDateTime(day, QTime(14, 0)) << QDateTime(day, QTime(18, 0));
        // Every-60 runs cut a begun over-midnight frame at the run's own second: 01:02:01, not
        // 02:00.
        QTest::addRow("%s-every-60-01:02-last-night-cut-at-the-run", name)
            << type << int(Every60Minutes) << QDateTime(day, QTime(1, 2, 1)) << QTime(22, 0) << QTime(2, 0)
            << QDateTime(before, QTime(22, 0)) << QDateTime(day, QTime(1, 2, 1));
        QTest::addRow("%s-every-60-23:02-tonight-cut-at-the-run", name)
            << type << int(Every60Minutes) << QDateTime(day, QTime(23, 2, 1)) << QTime(22, 0) << QTime(2, 0)
            << QDateTime(day, QTime(22, 0)) << QDateTime(day, QTime(23, 2, 1));
        QTest::addRow("%s-every-60-00:02-last-night-cut-at-the-run", name)
            << type << int(Every60Minutes) << QDateTime(day, QTime(0, 2, 1)) << QTime(22, 0) << QTime(2, 0)
            << QDateTime(before, QTime(22, 0)) << QDateTime(day, QTime(0, 2, 1));
    }
}

void tst_HeatmapRuns::overMidnightFrameSentNow()
{
    QFETCH(int, reportType);
    QFETCH(int, runBy);
    QFETCH(QDateTime, now);
    QFETCH(QTime, frameStart);
    QFETCH(QTime, frameEnd);
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    delete m_plugin;
    m_tools.recorder = &m_recorder;
    // The recorder is reset so the checks below see only this row's window.
    m_recorder = WindowRecorder();
    startPlugin(2);
    // Exactly one schedule kind is switched on for each row. WeeklyReportDay 2 matters only with
    // ScheduleType 1 in the week row.
    addSubscription({ "hall" }, { { "ReportType", reportType },
                                  { "SpecifyStartTime", frameStart },
                                  { "SpecifyEndTime", frameEnd },
                                  { "DailyReport", runBy == DailyAt0100 },
                                  { "DailyReportTime", QTime(1, 0) },
                                  { "FrequentlyReport", runBy == Every60Minutes },
                                  { "ActionFrequency", 60 },
                                  { "WeeklyReportDay", 2 } });
    if (runBy == DailyAt0100 || runBy == Every60Minutes) {
        // The task is added with the clock an hour early, then the clock is set to the row's time,
        // so Run() computes its window at "now".
        ScheduleClock::SetFixedDateTime(now.addSecs(-3600));
        m_plugin->AddConfigToTaskRunner(*m_manager->GetConfig("h"));
        ScheduleClock::SetFixedDateTime(now);
        // A single task is expected for the one config. Each Run() must report success.
        QCOMPARE(m_plugin->m_spTaskRunner->GetTaskList().size(), 1);
        for (const auto& task : m_plugin->m_spTaskRunner->GetTaskList())
            QVERIFY(task->Run());
    } else {
        ScheduleClock::SetFixedDateTime(now);
        // ScheduleType 0 sends the day report now; 1 is used only by the week row.
        m_plugin->Request("SendReportNow",
                          QVariantMap { { "ExportConfigId", "h" }, { "ScheduleType", runBy == SentNow ? 0 : 1 } },
                          RequestSenderInfo(), ResponseCallback());
    }

    // The window passed to RunStarted, held by WindowRecorder, must match the expected one for
    // both report types.
    QCOMPARE(m_recorder.windowStart, from);
    QCOMPARE(m_recorder.windowEnd, to);
    if (reportType == 0) {
        QCOMPARE(m_collector->queries.size(), 1);
        const FakeCollector::Query& query = m_collector->queries.first();
        // The query's window ends one second before its end, on the next day when it wraps.
        const QDate endDay = query.windowEnd < query.windowStart ? query.endDate.addDays(1) : query.endDate;
        QCOMPARE(QDateTime(query.startDate, query.windowStart), from);
        if (runBy != SentNowWeekOnTuesday)
            QCOMPARE(query.endDate, query.startDate);
        QCOMPARE(QDateTime(endDay, query.windowEnd).addSecs(1), to);
    } else {
        // Two heatmap cameras in the hall give two data queries; the first carries the window as
        // epoch seconds.
        QCOMPARE(m_provider->queries.size(), 2);
        QCOMPARE(m_provider->queries[0]["startTimeStamp"].toLongLong(), from.toSecsSinceEpoch());
        QCOMPARE(m_provider->queries[0]["endTimeStamp"].toLongLong(), to.toSecsSinceEpoch());
    }
}

// QTEST_MAIN supplies the application and event loop that the deferred page failure, the timeouts
// and the QTRY checks need.
QTEST_MAIN(tst_HeatmapRuns)
#include "tst_heatmapruns.moc"
