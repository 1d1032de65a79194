// The plug-in object's start-up and plug-in entry: which components it creates or keeps,
// what a failed start leaves behind, and the instance the host gets.

#include "fixtures/FakeMailman.h"
#include "BasicScheduledTask.h"
#include "BlobStore.h"
#include "ChartGeneratorAdaptor.h"
#include "HeatmapDataProvider.h"
#include "IFrameworkTools.h"
#include "IResponser.h"
#include "ISerializationStorer.h"
#include "ITezaTunnelClient.h"
#include "LogCapture.h"
#include "PluginQuorvexCommon.h"
#include "PluginQuorvexSrv.h"
#include "QuorvexSrvLog.h"
#include "ReportConfigManager.h"
#include "VCACSVGenerator.h"
#include "VCAExportCollector.h"
#include "VCAMailman.h"
#include "VCAScheduledTaskRunner.h"

#include <QDataStream>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QtTest>

// The plug-in's modules register their log modules while the program starts.
LOG_CAPTURE_FROM_PROGRAM_START

namespace {

// Bytes stored as they are, as the host keeps whatever a plug-in writes.
class RawBytes : public IRawDataObject
{
public:
    explicit RawBytes(const QByteArray& bytes) : bytes(bytes) {}
    void ReadDataFromDataStream(QDataStream&) override {}
    // Writes the bytes with no length prefix, so the blob stored is exactly the bytes given, which
    // lets a test place any byte sequence under the plug-in's key.
    void WriteDataToDataStream(QDataStream& stream) const override { stream.writeRawData(bytes.constData(), bytes.size()); }
    QByteArray bytes;
};

// Keeps blobs in memory and records who asked for what.
class MemoryStore : public ISerializationStorer
{
public:
    QMap<QString, QByteArray> blobs;
    // Every object handed to RetrieveFromSerialData, in call order, so a test can check which
    // object the plug-in read its list into and that no other store was asked.
    QList<IRawDataObject*> retrievedInto;

    bool RetrieveFromSerialData(const QString& pluginId, const QString& key, IRawDataObject* object) override
    {
        // Recorded before the lookup, so a lookup that finds nothing still counts as a request.
        retrievedInto.append(object);
        const QString name = pluginId + '/' + key;
        // A missing name returns false without touching the object, which is the same answer as a
        // store that has nothing yet.
        if (!blobs.contains(name))
            return false;
        QDataStream stream(blobs.value(name));
        object->ReadDataFromDataStream(stream);
        // Success needs the stream to stay Ok after the object has read itself, so a read that
        // runs past the end of a short blob reports failure.
        return stream.status() == QDataStream::Ok;
    }
    bool StoreAsSerialData(const QString& pluginId, const QString& key, IRawDataObject* object) override
    {
        QByteArray blob;
        QDataStream stream(&blob, QIODevice::WriteOnly);
        object->WriteDataToDataStream(stream);
        // Any earlier blob under the same pluginId/key name is replaced, and storing never fails.
        blobs.insert(pluginId + '/' + key, blob);
        return true;
    }
};

// A tunnel that takes no requests: start-up only needs one to exist.
class ClosedTunnel : public ITezaTunnelClient
{
public:
    // Returns itself so the client id is a non-null pointer for as long as the tools live.
    void* GetOwnClientId() override { return this; }
    // Every request is refused.
    bool InsertTunnelRequest(const QString&, void*, int, const QString&, const TunnelRequest&) override { return false; }
};

class Tools : public IFrameworkTools
{
public:
    // Each test points this at its own store before start-up; it stays null otherwise.
    ISerializationStorer* store = nullptr;
    // Held by value, so the pointer GetTunnelClient returns stays valid while the Tools object
    // lives.
    ClosedTunnel tunnel;
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return nullptr; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return nullptr; }
    ISerializationStorer* GetSerializationStorer() override { return store; }
    ITezaTunnelClient* GetTunnelClient() override { return &tunnel; }
    IRelayControl* GetRelayControl() override { return nullptr; }
};

class FakeCollector : public VCAExportCollector
{
public:
    // The value Init returns; false makes the plug-in's start-up fail.
    explicit FakeCollector(bool result) : result(result) {}
    bool Init(IFrameworkTools*, const QString& pluginId, const QString& name) override
    {
        // Records the call count and the arguments, so tests can check that the plug-in passes its
        // own id and the request name it answers.
        ++initCalls;
        initPluginId = pluginId;
        initRequestName = name;
        return result;
    }
    bool result;
    int initCalls = 0;
    QString initPluginId, initRequestName;
};

class RecordingResponser : public IResponser
{
public:
    int calls = 0;
    // Any reply of either kind raises the count, so a count of zero means nothing was written.
    void SetResult(const QString&, const QString&) override { ++calls; }
    void SetData(const QVariant&) override { ++calls; }
};

QVariantMap subscription(const QString& id, bool daily, bool weekly, bool frequently)
{
    // The three flags decide how many schedules a subscription gets; for example, daily and weekly
    // both true give two.
    return { { "ExportConfigId", id },
             { "ReportName", "Report " + id },
             { "DailyReport", daily },
             { "DailyReportTime", QTime(6, 0) },
             { "WeeklyReport", weekly },
             { "WeeklyReportDay", 1 },
             { "FrequentlyReport", frequently },
             { "ActionFrequency", 60 } };
}

// A store holding three subscriptions with four schedules between them.
void storeSubscriptions(MemoryStore& store)
{
    // Schedules: "a" has daily and weekly (2), "b" has frequently (1), and "c" has daily (1), so
    // there are four in all.
    ReportConfigManager manager;
    manager.AddConfig(subscription("a", true, true, false));
    manager.AddConfig(subscription("b", false, false, true));
    manager.AddConfig(subscription("c", true, false, false));
    // Stored under the plug-in's own id and key through the store interface, so start-up finds the
    // list where it looks for it.
    store.StoreAsSerialData(PluginQuorvexCommon::PluginId, PluginQuorvexCommon::SerialKey, &manager);
}

} // namespace

class tst_PluginLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startsWithStoredSubscriptions();
    void unreadableStoreStillStarts();
    void onlyAStoreThatCannotBeReadIsAFailure_data();
    void onlyAStoreThatCannotBeReadIsAFailure();
    void injectedComponentsAreKept();
    void runnerAndStoreAreAlwaysNew();
    void collectorInitFailureLeavesRunnerStopped();
    void nullToolsFailCleanly();
    void eventSubscriptionsWriteNoReply();
    void pluginEntry();

private:
    LogCapture m_log;
    bool m_logAvailable = false;
    // These read the plug-in's members directly, so tests can see which runner and which store
    // start-up settled on.
    static QSharedPointer<VCAScheduledTaskRunner> runner(PluginQuorvexSrv& plugin) { return plugin.m_spTaskRunner; }
    static ISerializationStorer* store(PluginQuorvexSrv& plugin) { return plugin.m_pSerializationStorer; }
};

void tst_PluginLifecycle::initTestCase()
{
    // Without a capture folder, no test that checks log lines can run, so the whole run stops
    // here.
    QVERIFY2(m_log.start(), "cannot make a folder for the log");
    // This is checked once; the log-checking test skips each row when it is false.
    m_logAvailable = QuorvexSrvLog().isAvailable();
}

void tst_PluginLifecycle::startsWithStoredSubscriptions()
{
    MemoryStore memory;
    storeSubscriptions(memory);
    Tools tools;
    tools.store = &memory;
    PluginQuorvexSrv plugin;
    // A collector whose Init succeeds, so start-up does not depend on a real export collector.
    plugin.setVCAExportCollector(QSharedPointer<FakeCollector>::create(true));
    QVERIFY(plugin.InitialPluginBase(&tools));

    const auto tasks = runner(plugin)->GetTaskList();
    QStringList ids;
    for (const auto& task : tasks)
        ids << task->GetID();
    // One task per schedule kind, in subscription order.
    QCOMPARE(ids, (QStringList { "a", "a", "b", "c" }));
    // A successful start leaves the runner running.
    QVERIFY(runner(plugin)->isRunning());
}

void tst_PluginLifecycle::unreadableStoreStillStarts()
{
    MemoryStore memory;
    // Written straight into the map, bypassing StoreAsSerialData, so the plug-in reads exactly
    // these bytes.
    memory.blobs.insert(QString(PluginQuorvexCommon::PluginId) + '/' + PluginQuorvexCommon::SerialKey,
                        QByteArray("\x06\x00\x00\x00\x05", 5)); // five records announced, none there
    Tools tools;
    tools.store = &memory;
    PluginQuorvexSrv plugin;
    plugin.setVCAExportCollector(QSharedPointer<FakeCollector>::create(true));
    // An unreadable list does not fail start-up: the runner starts with no tasks.
    QVERIFY(plugin.InitialPluginBase(&tools));
    QVERIFY(runner(plugin)->GetTaskList().isEmpty());
    QVERIFY(runner(plugin)->isRunning());
}

void tst_PluginLifecycle::onlyAStoreThatCannotBeReadIsAFailure_data()
{
    // A null array stands for nothing stored; an empty but non-null one would still be written as
    // a blob.
    QTest::addColumn<QByteArray>("blob"); // null: nothing stored
    QTest::addColumn<bool>("failure");
    MemoryStore memory;
    storeSubscriptions(memory);
    QTest::newRow("nothing-stored-yet") << QByteArray() << false;
    // The store holds a single blob, so first() is the stored list of three subscriptions.
    QTest::newRow("three-subscriptions") << memory.blobs.first() << false;
    QTest::newRow("five-announced-none-there") << QByteArray("\x06\x00\x00\x00\x05", 5) << true;
}

// A new data folder holds no subscriptions: the start and every listing log no failure then, and
// still do for a stored list that cannot be read.
void tst_PluginLifecycle::onlyAStoreThatCannotBeReadIsAFailure()
{
    QFETCH(QByteArray, blob);
    QFETCH(bool, failure);
    if (!m_logAvailable)
        QSKIP("the logging library was not found; the log lines cannot be checked");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Writes into the temporary folder, which is removed when dir goes out of scope.
    BlobStore blobs(dir.path());
    if (!blob.isNull()) {
        RawBytes bytes(blob);
        QVERIFY(blobs.StoreAsSerialData(PluginQuorvexCommon::PluginId, PluginQuorvexCommon::SerialKey, &bytes));
    }
    Tools tools;
    tools.store = &blobs;
    // Only the text logged after this offset belongs to this row.
    const int logBefore = m_log.text().size();
    PluginQuorvexSrv plugin;
    plugin.setVCAExportCollector(QSharedPointer<FakeCollector>::create(true));
    QVERIFY(plugin.InitialPluginBase(&tools));
    QString code;
    // The callback keeps the reply code; every row expects "0", including the one whose stored
    // list cannot be read.
    plugin.Request("LoadExportConfig", QVariantMap(), RequestSenderInfo(),
                   [&code](bool, const QString& replyCode, const QString&, const QVariant&) { code = replyCode; });
    QCOMPARE(code, QString("0"));
    const QString log = m_log.text().mid(logBefore);
    // Both failure lines must appear for the unreadable row and be absent for the other two.
    QVERIFY2(log.contains("Retrieve from serial data failed") == failure, qPrintable(log));
    QVERIFY2(log.contains("RetrieveFromSerialData fail") == failure, qPrintable(log));
}

void tst_PluginLifecycle::injectedComponentsAreKept()
{
    auto collector = QSharedPointer<FakeCollector>::create(true);
    auto mailman = QSharedPointer<FakeMailman>::create();
    auto manager = QSharedPointer<ReportConfigManager>::create();
    auto provider = QSharedPointer<HeatmapDataProvider>::create(nullptr, nullptr, QSharedPointer<ISimpleHTTPClient>());
    auto chart = QSharedPointer<ChartGeneratorAdaptor>::create();
    auto csv = QSharedPointer<VCACSVGenerator>::create();
    // Weak references watch each component's lifetime without keeping it alive.
    const QWeakPointer<VCAExportCollector> collectorRef = collector;
    const QWeakPointer<IMailman> mailmanRef = mailman;
    const QWeakPointer<IReportConfigManager> managerRef = manager;
    const QWeakPointer<IHeatmapDataProvider> providerRef = provider;
    const QWeakPointer<ChartGeneratorAdaptor> chartRef = chart;
    const QWeakPointer<ICSVGenerator> csvRef = csv;

    MemoryStore memory;
    Tools tools;
    tools.store = &memory;
    PluginQuorvexSrv plugin;
    plugin.setVCAExportCollector(collector);
    plugin.setMailman(mailman);
    plugin.setReportConfigManager(manager);
    plugin.setHeatmapDataProvider(provider);
    plugin.setChartGenerator(chart);
    plugin.setCSVGenerator(csv);
    QVERIFY(plugin.InitialPluginBase(&tools));

    QCOMPARE(collector->initCalls, 1);
    QCOMPARE(collector->initPluginId, QString(PluginQuorvexCommon::PluginId));
    QCOMPARE(collector->initRequestName, QString("QueryReportOfArea"));
    QCOMPARE(mailman->initCalls, 1);
    // The stored list is read into the injected manager exactly once, and into no other object.
    QCOMPARE(memory.retrievedInto, QList<IRawDataObject*> { manager.data() });

    // The plug-in alone keeps them alive now.
    collector.reset();
    mailman.reset();
    manager.reset();
    provider.reset();
    chart.reset();
    csv.reset();
    // All weak references are still valid after the test dropped its strong ones, so the plug-in
    // holds a strong reference to each component.
    QVERIFY(collectorRef && mailmanRef && managerRef && providerRef && chartRef && csvRef);
}

void tst_PluginLifecycle::runnerAndStoreAreAlwaysNew()
{
    MemoryStore injected, fromHost;
    storeSubscriptions(fromHost);
    Tools tools;
    tools.store = &fromHost;
    PluginQuorvexSrv plugin;
    plugin.setVCAExportCollector(QSharedPointer<FakeCollector>::create(true));
    // The injected store is ignored at start-up; the store the host's tools return is the one
    // used.
    plugin.setSerializationStore(&injected);
    QVERIFY(plugin.InitialPluginBase(&tools));
    QCOMPARE(store(plugin), &fromHost);
    QVERIFY(injected.retrievedInto.isEmpty());

    const QWeakPointer<VCAScheduledTaskRunner> firstRunner = runner(plugin);
    QVERIFY(plugin.InitialPluginBase(&tools));
    // A second start builds a new runner, and the old one has no owner left.
    QVERIFY(!firstRunner); // replaced and released
    // Four tasks, not eight: the list is loaded again into a fresh runner rather than added to the
    // old one.
    QCOMPARE(runner(plugin)->GetTaskList().size(), 4); // the tasks of the reloaded list, not twice
}

void tst_PluginLifecycle::collectorInitFailureLeavesRunnerStopped()
{
    MemoryStore memory;
    storeSubscriptions(memory);
    Tools tools;
    tools.store = &memory;
    auto collector = QSharedPointer<FakeCollector>::create(false);
    auto mailman = QSharedPointer<FakeMailman>::create();
    PluginQuorvexSrv plugin;
    plugin.setVCAExportCollector(collector);
    plugin.setMailman(mailman);
    QVERIFY(!plugin.InitialPluginBase(&tools));
    QCOMPARE(collector->initCalls, 1);
    // The mailman is never initialized, because the collector's failure ends start-up first.
    QCOMPARE(mailman->initCalls, 0);
    // The tasks are already loaded when the collector fails, but the runner is not started.
    QCOMPARE(runner(plugin)->GetTaskList().size(), 4);
    QVERIFY(!runner(plugin)->isRunning());
}

void tst_PluginLifecycle::nullToolsFailCleanly()
{
    PluginQuorvexSrv plugin;
    // Null tools make start-up return false rather than crash.
    QVERIFY(!plugin.InitialPluginBase(nullptr));
}

void tst_PluginLifecycle::eventSubscriptionsWriteNoReply()
{
    PluginQuorvexSrv plugin;
    RecordingResponser responser;
    // Neither subscribing nor unsubscribing writes a result or data to the responser.
    plugin.SubscribeEventBlock("event", "subscriber", QVariantMap { { "a", 1 } }, RequestSenderInfo(), responser);
    plugin.UnsubscribeEventBlock("event", QVariant(), responser);
    QCOMPARE(responser.calls, 0);
}

void tst_PluginLifecycle::pluginEntry()
{
    QPluginLoader loader(PLUGIN_PATH);
    const QJsonObject metaData = loader.metaData();
    // The metadata is read from the file without creating the plug-in object.
    QCOMPARE(metaData.value("IID").toString(), QString("com.ORMALUX.PluginServer.PluginInterface"));
    QCOMPARE(metaData.value("className").toString(), QString("PluginQuorvexSrv"));
    QCOMPARE(metaData.value("MetaData").toObject().value("PluginID").toString(),
             QString("5A1C7E3B90D24F6A8B3E1D07C4F2A965"));

    QLibrary library(PLUGIN_PATH);
    using InstanceFn = QObject* (*)();
    // Resolving the symbol loads the library; the function returns the plug-in's root object.
    auto instance = reinterpret_cast<InstanceFn>(library.resolve("qt_plugin_instance"));
    QVERIFY2(instance, qPrintable(library.errorString()));
    QObject* first = instance();
    QVERIFY(first);
    // While the instance is alive, each call returns the same object.
    QCOMPARE(instance(), first);
    // qt_metacast answers for both the interface id and the class name, and null for anything
    // else.
    QVERIFY(first->qt_metacast("com.ORMALUX.PluginServer.PluginInterface"));
    QVERIFY(first->qt_metacast("PluginQuorvexSrv"));
    QVERIFY(!first->qt_metacast("SomethingElse"));
    QVERIFY(qobject_cast<IPluginObjectBase*>(first));

    // A destroyed instance is made anew on the next call.
    delete first;
    // Deleting the instance clears the pointer the entry function keeps, so the next call makes a
    // new object.
    QObject* second = instance();
    QVERIFY(second);
    delete second;
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_PluginLifecycle)
#include "tst_pluginlifecycle.moc"
