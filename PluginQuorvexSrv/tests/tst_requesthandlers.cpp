// The clients' requests as the plug-in serves them: what each changes, stores and answers.

#include "fixtures/FakeMailman.h"
#include "BasicScheduledTask.h"
#include "IEventDatabaseControl.h"
#include "IFrameworkTools.h"
#include "IRunRecorder.h"
#include "IRelayControl.h"
#include "IResponser.h"
#include "ISerializationStorer.h"
#include "NoRelay.h"
#include "PluginQuorvexCommon.h"
#include "PluginQuorvexSrv.h"
#include "ReportConfigManager.h"
#include "ReportRun.h"
#include "ScheduleClock.h"
#include "VCAExportCollector.h"
#include "VCAMailman.h"
#include "VCAScheduledTaskRunner.h"
#include "fixtures/OlderBlobs.h"

#include <QDataStream>
#include <QNetworkInterface>
#include <QtTest>

#include <new>

namespace {

// Keeps serialised blobs in memory in place of the framework's store. The subscriptions' key maps
// to blob and every other key maps into others. Two switches make writes fail, and stores counts
// the main-blob writes that succeeded, so a test can prove a refused request wrote nothing.
class MemoryStore : public ISerializationStorer
{
public:
    // The subscriptions' blob; blobs under other keys (kept copies) are in others.
    QByteArray blob;
    QMap<QString, QByteArray> others;
    // When set, every store fails, whatever the key, and returns false before the object is asked
    // to write, so neither blob nor others changes.
    bool failStores = false;
    // When set, only keys other than PluginQuorvexCommon::SerialKey fail, so a kept copy can fail
    // while the subscriptions' blob could still be written.
    bool failOtherKeys = false;
    // Counts successful writes of the main blob only; writes under other keys are not counted.
    // Tests compare it before and after a request.
    int stores = 0;

    // The first argument is ignored. A missing key reads as an empty byte array, and the object is
    // still asked to read it. The result is false for an empty blob or a stream left in a non-Ok
    // state, so whatever a damaged blob yielded stays in the object while the read reports
    // failure.
    bool RetrieveFromSerialData(const QString&, const QString& key, IRawDataObject* object) override
    {
        const QByteArray stored = key == PluginQuorvexCommon::SerialKey ? blob : others.value(key);
        QDataStream stream(stored);
        object->ReadDataFromDataStream(stream);
        // Status is checked only after the object has read, so a blob cut short counts as failed
        // even when the part before the cut was read whole.
        return !stored.isEmpty() && stream.status() == QDataStream::Ok;
    }
    // Serialises into a fresh array first and swaps it in afterwards. A failing call therefore
    // leaves the previous bytes exactly as they were.
    bool StoreAsSerialData(const QString&, const QString& key, IRawDataObject* object) override
    {
        const bool mainBlob = key == PluginQuorvexCommon::SerialKey;
        if (failStores || (!mainBlob && failOtherKeys))
            return false;
        QByteArray written;
        QDataStream stream(&written, QIODevice::WriteOnly);
        object->WriteDataToDataStream(stream);
        // Only the main key counts towards stores; kept copies go into others under their own key,
        // and a repeated key replaces the earlier copy.
        if (mainBlob) {
            ++stores;
            blob = written;
        } else {
            others.insert(key, written);
        }
        return true;
    }
    // The subscriptions as a fresh reader of the blob sees them.
    QList<ReportConfig> stored() const
    {
        // A separate manager decodes the bytes, independent of the plug-in's manager in memory, so
        // what it returns is what a restart would find.
        ReportConfigManager manager;
        QDataStream stream(blob);
        manager.ReadDataFromDataStream(stream);
        return manager.GetReportConfigList();
    }
};

// Runs out of memory listing the subscriptions.
class ThrowingManager : public ReportConfigManager
{
public:
    // Throws on every listing, which lets throwingRequestIsAnswered check that an exception inside
    // a request still yields one answer.
    QList<QVariant> GetReportConfigMaps() override { throw std::bad_alloc(); }
};

// Every call answers two buckets, 3 and 4, from the range start on.
class CountingDatabase : public IEventDatabaseControl, public IEventDatabaseControlFactory
{
public:
    // The arguments of one QuerySumList call, kept so that tests can check the window, bucket size
    // and rule filter each query used.
    struct Call
    {
        RuleFilter filter;
        int mode;
        QDateTime start;
        QDateTime end;
        int interval;
    };
    // Appended once per query, in call order; the index of a call here is the number failingCall
    // compares with.
    QList<Call> calls;
    // -1 matches no call, because an index is never negative.
    int failingCall = -1; // the call that answers a failure, as a database that cannot be read

    // Acts as its own factory. The no-op deleter leaves the object to the test, which deletes it
    // in cleanup.
    bool GetEventDatabaseControl(QSharedPointer<IEventDatabaseControl>& control) override
    {
        // The test owns the database; the plug-in's reference must not delete it.
        control = QSharedPointer<IEventDatabaseControl>(this, [](IEventDatabaseControl*) {});
        return true;
    }
    // Records the call and always fills the same two buckets: sums 3 and 4 at start and start plus
    // intervalMinutes, with 7 in all. For a 120-minute interval the second time is start plus 7200
    // seconds. The result is filled even for the call that reports failure.
    bool QuerySumList(const QString&, const RuleFilter& filter, int mode, const QDateTime& start, const QDateTime& end,
                      int intervalMinutes, int, SumListResult& result, bool) override
    {
        calls << Call { filter, mode, start, end, intervalMinutes };
        result.sumList = { 3, 4 };
        result.dtList = { start, start.addSecs(60 * intervalMinutes) };
        result.sumOfAll = 7;
        // The call was appended above, so calls.size() - 1 is this call's index: the first call
        // has index 0, and that index fails when failingCall is 0.
        return calls.size() - 1 != failingCall;
    }
};

// Each call as a line: "started SUBSCRIPTION NAME TRIGGER WINDOW-VALID", "handing-over", "ended SUCCEEDED".
class RecordingRecorder : public IRunRecorder
{
public:
    QStringList calls;
    // The window of the latest RunStarted, so a test can check the exact bounds, which the text
    // line only marks as present or absent.
    QDateTime lastWindowStart;
    QDateTime lastWindowEnd;

    // Every run gets the same id, "run-1", so later lines such as "handing-over run-1" and "ended
    // run-1 true" can be compared as fixed text.
    QString RunStarted(const QString&, const QString& subscriptionId, const QString& subscriptionName,
                       const QString& trigger, const QDateTime& windowStart, const QDateTime& windowEnd) override
    {
        lastWindowStart = windowStart;
        lastWindowEnd = windowEnd;
        // "window" is written when either bound is valid, and "no-window" only when both are
        // invalid, as for a test mail.
        calls << QStringLiteral("started %1 %2 %3 %4")
                     .arg(subscriptionId, subscriptionName, trigger,
                          windowStart.isValid() || windowEnd.isValid() ? "window" : "no-window");
        return QStringLiteral("run-1");
    }
    void FileMade(const QString&, const QString& path) override { calls << "file " + path; }
    void ItemMissing(const QString&, const QString& item) override { calls << "missing " + item; }
    void FileExported(const QString&, const QString&, const QString& name, const QString&) override
    {
        calls << "exported " + name;
    }
    void MailHandingOver(const QString& runId) override { calls << "handing-over " + runId; }
    void RunEnded(const QString& runId, bool succeeded) override
    {
        calls << QStringLiteral("ended %1 %2").arg(runId, succeeded ? "true" : "false");
    }
};

// Hands the plug-in the test's collaborators through the framework interface. Local plug-in
// communication and the tunnel client are always null.
class Tools : public IFrameworkTools
{
public:
    // The four pointers are set in init, except recorder, which stays null unless a test sets it
    // and makes a new plug-in.
    ISerializationStorer* store = nullptr;
    IEventDatabaseControlFactory* factory = nullptr;
    IRelayControl* relay = nullptr;
    IRunRecorder* recorder = nullptr;
    IRunRecorder* GetRunRecorder() override { return recorder; }
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return factory; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return nullptr; }
    ISerializationStorer* GetSerializationStorer() override { return store; }
    ITezaTunnelClient* GetTunnelClient() override { return nullptr; }
    IRelayControl* GetRelayControl() override { return relay; }
};

// One invocation of a request's response callback, as collected by request() or by the tests that
// pass their own lambda.
struct Reply
{
    // False for an interim answer; for a test mail the first, non-final answer comes before the
    // final one.
    bool final;
    // The plug-in's result code as text: "0" for success, and "-1", "-8", "-9" and "-10" for the
    // refusals the tests expect.
    QString code;
    // The reply's name. Most answers repeat the request name; some are empty, and test-mail
    // refusals carry a message here.
    QString name;
    QVariant payload;
};

// Records a blocking request's answer. A result becomes "result CODE MESSAGE", so an empty message
// leaves a trailing space as in "result 0 ". Data becomes "data", with the value kept in data.
class RecordingResponser : public IResponser
{
public:
    QStringList calls;
    QVariant data;
    void SetResult(const QString& code, const QString& message) override { calls << "result " + code + " " + message; }
    void SetData(const QVariant& value) override
    {
        calls << "data";
        data = value;
    }
};

// Builds a subscription with id, name "Report " + id, daily time 06:00, frequency 60, weekday 3,
// monthly type 2 and monthly day 31. No schedule is on unless schedules says so, and an entry in
// schedules replaces a base key of the same name.
QVariantMap subscription(const QString& id, QVariantMap schedules)
{
    QVariantMap map { { "ExportConfigId", id }, { "ReportName", "Report " + id }, { "DailyReportTime", QTime(6, 0) },
                      { "ActionFrequency", 60 }, { "WeeklyReportDay", 3 }, { "MonthlyReportType", 2 },
                      { "MonthlyReportDay", 31 } };
    // Entries are inserted over the base map, so a test can override a base value such as
    // MonthlyReportType or WeeklyReportDay.
    for (auto it = schedules.cbegin(); it != schedules.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// A blob of the current format holding these subscriptions as they are, unchecked: what a data
// folder of an earlier version, which took every value, may hold.
QByteArray currentBlob(const QList<QVariantMap>& subscriptions)
{
    // AddConfig is given the maps directly, without the request handlers' checks, so values that a
    // request would refuse reach the blob.
    ReportConfigManager manager;
    for (const QVariantMap& map : subscriptions)
        manager.AddConfig(map);
    QByteArray blob;
    QDataStream out(&blob, QIODevice::WriteOnly);
    manager.WriteDataToDataStream(out);
    return blob;
}

// A listed value as a client gets it through JSON and sends it back: numbers as doubles, times
// as "hh:mm:ss" text (empty when there is none), lists as lists of texts.
QVariant asClientSends(const QVariant& value)
{
    // The type is compared as an int so that both QMetaType values and the variant's type share
    // one switch.
    switch (int(value.type())) {
    // 32- and 64-bit integers both arrive as doubles: 60 becomes 60.0.
    case QMetaType::Int:
    case QMetaType::LongLong:
        return value.toDouble();
    case QMetaType::QTime:
        // An invalid time is sent as an empty string and a valid one as "hh:mm:ss": 06:30:15
        // becomes "06:30:15".
        return value.toTime().isValid() ? value.toTime().toString("hh:mm:ss") : QString();
    // A string list turns into a variant list of strings, as a JSON array comes back.
    case QMetaType::QStringList: {
        QVariantList list;
        for (const QString& item : value.toStringList())
            list << item;
        return list;
    }
    // Nested maps are converted value by value through this same function.
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = asClientSends(it.value());
        return map;
    }
    // Bools, strings, doubles and variant lists pass unchanged; items inside a variant list are
    // not converted.
    default:
        return value;
    }
}

// Built from parts because a narrow string literal would end at the NUL; the result holds the NUL
// between "/srv/a" and "b".
QString pathWithNul()
{
    return QString("/srv/a") + QChar(0) + QString("b");
}

// Returns a copy of map in which each entry of changes replaces or adds its key.
QVariantMap changed(QVariantMap map, const QVariantMap& changes)
{
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

} // namespace

// Sends the plug-in's requests the way clients do and checks each answer, the stored blob and the
// scheduled tasks. Every test starts from the fresh plug-in, store and database that init makes.
class tst_RequestHandlers : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void unknownRequests();
    void withoutStore_data();
    void withoutStore();
    void addStoresAndSchedules();
    void addRefusesMissingData();
    void badValuesAreRefused_data();
    void badValuesAreRefused();
    void goodValuesOfEveryKind();
    void addRefusesDuplicateOrEmptyId();
    void listedSubscriptionUpdatesUnchanged_data();
    void listedSubscriptionUpdatesUnchanged();
    void valuesOfFeaturesThatAreOff_data();
    void valuesOfFeaturesThatAreOff();
    void storeFailure_data();
    void storeFailure();
    void damagedBlobIsKeptBeforeReplaced_data();
    void damagedBlobIsKeptBeforeReplaced();
    void olderBlobIsConvertedAtStart();
    void hugeStoredCountIsAFailedRead();
    void throwingRequestIsAnswered();
    void deletePerKind_data();
    void deletePerKind();
    void deleteUnknownId();
    void updateReplacesTasks();
    void updateUnknownId();
    void loadReportsSameSystem_data();
    void loadReportsSameSystem();
    void sendReportNowPeriod_data();
    void sendReportNowPeriod();
    void sendReportNowRefusals_data();
    void sendReportNowRefusals();
    void testMail();
    void testMailRefusals();
    void testMailIsRecorded_data();
    void testMailIsRecorded();
    void areaQueryParameters_data();
    void areaQueryParameters();
    void areaQueryOfUnreadableDatabaseFails_data();
    void areaQueryOfUnreadableDatabaseFails();
    void areaQueryReport();
    void areaQueryWithoutDays_data();
    void areaQueryWithoutDays();

private:
    // Sends one request and returns its only reply, or a non-final reply whose code reports how
    // many replies came.
    Reply request(const QString& name, const QVariant& params);
    // Replaces the plug-in with a new one that starts on the given blob.
    bool restartWith(const QByteArray& blob);
    // Lists the runner's tasks as "id:Kind".
    QStringList taskKinds() const;

    // Heap objects, one per test, made in init and deleted in cleanup after the plug-in.
    MemoryStore* m_store = nullptr;
    CountingDatabase* m_database = nullptr;
    // Kept for the test object's lifetime; init clears the recorder's lines but not its last
    // window.
    NoRelay m_relay;
    RecordingRecorder m_recorder;
    Tools m_tools;
    QSharedPointer<FakeMailman> m_mailman;
    PluginQuorvexSrv* m_plugin = nullptr;
};

// Every collaborator is set in m_tools before InitialPluginBase, which is where the plug-in takes
// them. The recorder starts null, so tests that check the run ledger set it and build the plug-in
// again.
void tst_RequestHandlers::init()
{
    m_store = new MemoryStore;
    m_tools.store = m_store;
    m_database = new CountingDatabase;
    m_tools.factory = m_database;
    m_tools.relay = &m_relay;
    m_tools.recorder = nullptr;
    m_recorder.calls.clear();
    m_mailman = QSharedPointer<FakeMailman>::create();
    m_plugin = new PluginQuorvexSrv;
    m_plugin->setMailman(m_mailman);
    // A failed start fails the test at once, before the test body runs.
    QVERIFY(m_plugin->InitialPluginBase(&m_tools));
}

// The plug-in goes first, while the store and database it was given still exist. The fixed clock
// is cleared so a time set by one test does not carry into the next.
void tst_RequestHandlers::cleanup()
{
    delete m_plugin;
    delete m_store;
    delete m_database;
    ScheduleClock::ClearFixedDateTime();
}

// Collects every callback the request makes, whether it comes at once or not.
Reply tst_RequestHandlers::request(const QString& name, const QVariant& params)
{
    QList<Reply> replies;
    m_plugin->Request(name, params, RequestSenderInfo(),
                      [&replies](bool final, const QString& code, const QString& replyName, const QVariant& payload) {
                          replies.append({ final, code, replyName, payload });
                      });
    // With zero or several replies the code reads, for example, "replies: 2", so a comparison of
    // code shows the count instead of passing by chance.
    return replies.size() == 1 ? replies.first() : Reply { false, "replies: " + QString::number(replies.size()), {}, {} };
}

// A new plug-in object on this blob, as after a restart.
bool tst_RequestHandlers::restartWith(const QByteArray& blob)
{
    // The old plug-in is deleted and the blob set before the new one starts, so its start-up read
    // sees exactly these bytes. Store, database, tools and mailman stay the same.
    delete m_plugin;
    m_store->blob = blob;
    m_plugin = new PluginQuorvexSrv;
    m_plugin->setMailman(m_mailman);
    return m_plugin->InitialPluginBase(&m_tools);
}

// "id:Kind" for each task in the runner, in order.
QStringList tst_RequestHandlers::taskKinds() const
{
    QStringList kinds;
    // Reads the runner's task list directly, in the runner's order.
    for (const auto& task : m_plugin->m_spTaskRunner->GetTaskList()) {
        QString kind = typeid(*task).name();
        // Removes a leading run of digits from the typeid name, so a name given as "11DailyReport"
        // compares as "DailyReport".
        kind.remove(QRegularExpression("^[0-9]+"));
        kinds << task->GetID() + ':' + kind;
    }
    return kinds;
}

void tst_RequestHandlers::unknownRequests()
{
    // The name differs from "LoadExportConfig" only in case, and it is answered as unknown with
    // -1, an empty name and a final reply.
    const Reply reply = request("loadexportconfig", QVariantMap());
    QCOMPARE(reply.code, QString("-1"));
    QCOMPARE(reply.name, QString());
    QVERIFY(reply.final);

    RecordingResponser responser;
    // An unknown blocking request leaves the responser untouched: no result and no data.
    m_plugin->RequestBlock("SomethingElse", QVariantList {}, RequestSenderInfo(), responser);
    QVERIFY(responser.calls.isEmpty());
}

void tst_RequestHandlers::withoutStore_data()
{
    QTest::addColumn<QString>("name");
    // The four requests that reach the store.
    for (const char* name : { "LoadExportConfig", "AddReportConfig", "DeleteReportConfig", "UpdateReportConfig" })
        QTest::newRow(name) << name;
}

void tst_RequestHandlers::withoutStore()
{
    QFETCH(QString, name);
    // Removes the store after start-up, so each request finds none and is expected to answer -9
    // under its own name.
    m_plugin->setSerializationStore(nullptr);
    const Reply reply = request(name, subscription("a", { { "DailyReport", true } }));
    QCOMPARE(reply.code, QString("-9"));
    QCOMPARE(reply.name, name);
}

void tst_RequestHandlers::addStoresAndSchedules()
{
    // Daily and monthly on: one task for each schedule that is on.
    const QVariantMap params = subscription("a", { { "DailyReport", true }, { "MonthlyReport", true } });
    const Reply reply = request("AddReportConfig", params);
    QCOMPARE(reply.code, QString("0"));
    QCOMPARE(reply.name, QString("AddReportConfig"));
    // The answer echoes the parameters unchanged.
    QCOMPARE(reply.payload.toMap(), params);
    // Tasks take the subscription id and the schedule kind, daily before monthly here.
    QCOMPARE(taskKinds(), (QStringList { "a:DailyReport", "a:MonthlyReport" }));
    QCOMPARE(m_store->stored().size(), 1);
    QCOMPARE(m_store->stored().first().getName(), QString("Report a"));
}

// An invalid variant and a plain string are both not maps; add and delete answer -8 to each, and
// the main blob is never written.
void tst_RequestHandlers::addRefusesMissingData()
{
    for (const QVariant& params : { QVariant(), QVariant(QString("not a map")) }) {
        QCOMPARE(request("AddReportConfig", params).code, QString("-8"));
        QCOMPARE(request("DeleteReportConfig", params).code, QString("-8"));
    }
    QCOMPARE(m_store->stores, 0);
}

void tst_RequestHandlers::badValuesAreRefused_data()
{
    // key is the entry the request is expected to name; value replaces it; reason is text the
    // refusal's reason must contain.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("reason");
    const QString notANumber = "must be a whole number";
    const QString notATime = "must be a time of day";
    QTest::newRow("id-number") << "ExportConfigId" << QVariant(5) << "must be a text";
    QTest::newRow("report-type-text") << "ReportType" << QVariant("0") << notANumber;
    QTest::newRow("report-type-2") << "ReportType" << QVariant(2) << "must be one of 0, 1";
    QTest::newRow("name-list") << "ReportName" << QVariant(QVariantList { "a" }) << "must be a text";
    QTest::newRow("areas-text") << "ExportAreaIds" << QVariant("area-1") << "must be a list";
    QTest::newRow("areas-numbers") << "ExportAreaIds" << QVariant(QVariantList { 1, 2 }) << "list of texts";
    QTest::newRow("send-mail-text") << "SendMail" << QVariant("yes") << "true or false";
    QTest::newRow("send-mail-2") << "SendMail" << QVariant(2) << "true or false";
    QTest::newRow("sender-not-address") << "SenderMailAddr" << QVariant("desk") << "mail address";
    QTest::newRow("receivers-text") << "ReceiverMailAddrs" << QVariant("a@example.com") << "must be a list";
    QTest::newRow("receiver-not-address")
        << "ReceiverMailAddrs" << QVariant(QStringList { "a@example.com", "b at example" }) << "\"b at example\"";
    QTest::newRow("receiver-two-in-one")
        << "ReceiverMailAddrs" << QVariant(QVariantList { "a@example.com;b@example.com" }) << "a mail address";
    QTest::newRow("export-path-relative") << "ExportPath" << QVariant("reports/x") << "absolute";
    const QString control = "must not hold a control character";
    QTest::newRow("export-path-nul") << "ExportPath" << QVariant(pathWithNul()) << control;
    QTest::newRow("export-path-newline") << "ExportPath" << QVariant("/srv/a\nb") << control;
    QTest::newRow("export-path-escape") << "ExportPath" << QVariant("/srv/\x1b[2Jx") << control;
    QTest::newRow("export-path-del") << "ExportPath" << QVariant("/srv/a\x7f") << control;
    QTest::newRow("export-path-c1") << "ExportPath" << QVariant(QString::fromUtf16(u"/srv/a\u0085b")) << control;
    QTest::newRow("chart-format-3") << "ChartFormat" << QVariant(3) << "must be one of 0, 1";
    QTest::newRow("start-time-number") << "SpecifyStartTime" << QVariant(600) << notATime;
    QTest::newRow("end-time-24") << "SpecifyEndTime" << QVariant("24:00:00") << notATime;
    QTest::newRow("daily-time-minutes-60") << "DailyReportTime" << QVariant("06:60:00") << notATime;
    QTest::newRow("frequency-0") << "ActionFrequency" << QVariant(0) << "must be 1 or more";
    QTest::newRow("frequency-fraction") << "ActionFrequency" << QVariant(1.5) << notANumber;
    // One more than the largest 32-bit int, so a value that would wrap to a negative int is
    // refused as not a whole number.
    QTest::newRow("frequency-wraps") << "ActionFrequency" << QVariant(qint64(2147483648LL)) << notANumber;
    // An invalid value stands for the key left out.
    QTest::newRow("weekday-missing") << "WeeklyReportDay" << QVariant() << "must be given while WeeklyReport is on";
    // With every schedule on in the test, a weekday outside 1 to 7 is checked.
    QTest::newRow("weekday-0") << "WeeklyReportDay" << QVariant(0) << "must be from 1 to 7";
    QTest::newRow("weekday-8") << "WeeklyReportDay" << QVariant(8) << "must be from 1 to 7";
    QTest::newRow("monthly-type-3") << "MonthlyReportType" << QVariant(3) << "must be one of 0, 1, 2";
    QTest::newRow("monthly-day-missing")
        << "MonthlyReportDay" << QVariant() << "must be given while MonthlyReport is on";
    QTest::newRow("monthly-day-0") << "MonthlyReportDay" << QVariant(0) << "from 1 to 31";
    QTest::newRow("monthly-day-32") << "MonthlyReportDay" << QVariant(32) << "from 1 to 31";
    QTest::newRow("interval-negative") << "ReportInterval" << QVariant(-30) << "must be 1 or more";
    QTest::newRow("interval-text") << "ReportInterval" << QVariant("60") << notANumber;
}

// Added or updated, nothing is stored or scheduled, and the answer names the key.
void tst_RequestHandlers::badValuesAreRefused()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, reason);
    // Subscription "a" exists first so that the update has a target; its state is then the
    // baseline that neither refused request may change.
    QCOMPARE(request("AddReportConfig", subscription("a", { { "WeeklyReport", true } })).code, QString("0"));
    const QVariantList before = m_plugin->m_spReportConfigManager->GetReportConfigMaps();
    const QStringList tasksBefore = taskKinds();
    const int storesBefore = m_store->stores;
    for (const char* name : { "AddReportConfig", "UpdateReportConfig" }) {
        // Every schedule and delivery on, so that each day, period, address and folder counts.
        QVariantMap params = subscription(QString(name) == "AddReportConfig" ? "b" : "a",
                                          { { "DailyReport", true }, { "FrequentlyReport", true },
                                            { "WeeklyReport", true }, { "MonthlyReport", true },
                                            { "SendMail", true }, { "ExportFiles", true } });
        // An invalid value in the row means the key is removed from the request.
        if (value.isValid())
            params.insert(key, value);
        else
            params.remove(key);
        const Reply reply = request(name, params);
        QCOMPARE(reply.code, QString("-8"));
        const QVariantMap payload = reply.payload.toMap();
        // The payload names the key in invalidKey and explains it in reason.
        QCOMPARE(payload.value("invalidKey").toString(), key);
        QVERIFY2(payload.value("reason").toString().contains(reason), qPrintable(payload.value("reason").toString()));
    }
    // Memory, tasks and the count of main-blob writes all match what they were before both refused
    // requests.
    QCOMPARE(m_plugin->m_spReportConfigManager->GetReportConfigMaps(), before);
    QCOMPARE(taskKinds(), tasksBefore);
    QCOMPARE(m_store->stores, storesBefore);
}

// Each kind of value in the forms clients send: JSON numbers arrive as doubles or 64-bit
// integers, times as text.
void tst_RequestHandlers::goodValuesOfEveryKind()
{
    // Doubles, 64-bit integers, 1 for a bool and text times are all taken. A name holding "../" is
    // accepted as a name, and weekday 13 is taken because the weekly schedule is off.
    const QVariantMap params { { "ExportConfigId", "a" },
                               { "ReportType", 1.0 },
                               { "ReportName", "../../srv/x" },
                               { "ExportAreaIds", QVariantList { "area-1" } },
                               { "SendMail", true },
                               { "SenderMailAddr", "desk@example.com" },
                               { "ReceiverMailAddrs", QStringList { "a@example.com", "b.c+d@mail.example.org" } },
                               { "ExportFiles", 1 },
                               { "ExportPath", "/srv/reports" },
                               { "ChartFormat", qint64(1) },
                               { "SpecifyTimeFrame", false },
                               { "SpecifyStartTime", "22:00:00" },
                               { "SpecifyEndTime", QTime(6, 0) },
                               { "DailyReport", true },
                               { "DailyReportTime", "23:59:59" },
                               { "WeeklyReportDay", 13 },
                               { "MonthlyReportType", 2 },
                               { "MonthlyReportDay", 31 },
                               { "ReportInterval", 15.0 } };
    QCOMPARE(request("AddReportConfig", params).code, QString("0"));
    const ReportConfig* stored = m_plugin->m_spReportConfigManager->GetConfig("a");
    QVERIFY(stored);
    // An interval sent as 15.0 is stored as the whole number 15.
    QCOMPARE(stored->getReportInterval(), 15);
    // Left out, the periods take the usual hour rather than 0.
    QCOMPARE(stored->getFrequency(), 60);
}

void tst_RequestHandlers::addRefusesDuplicateOrEmptyId()
{
    // The first add succeeds; the same id again and an empty id are both refused below.
    QCOMPARE(request("AddReportConfig", subscription("a", { { "DailyReport", true } })).code, QString("0"));
    for (const QString& id : { QString("a"), QString() }) {
        const Reply reply = request("AddReportConfig", subscription(id, { { "WeeklyReport", true } }));
        QCOMPARE(reply.code, QString("-8"));
        // Both refusals name ExportConfigId, and neither adds a record or a weekly task.
        QCOMPARE(reply.payload.toMap().value("invalidKey").toString(), QString("ExportConfigId"));
    }
    QCOMPARE(m_plugin->m_spReportConfigManager->GetReportConfigMaps().size(), 1);
    QCOMPARE(taskKinds(), QStringList { "a:DailyReport" });
}

void tst_RequestHandlers::listedSubscriptionUpdatesUnchanged_data()
{
    using namespace OlderBlobs;
    // blob holds the stored bytes from the OlderBlobs helpers or currentBlob; listed is the number
    // of entries LoadExportConfig is expected to show for it.
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<int>("listed");

    SingleConfig dailyV2;
    dailyV2.daily = true;
    dailyV2.chartFormat = 7;
    dailyV2.senderMailAddr = "Ops desk";
    dailyV2.exportPath = "reports";
    QTest::newRow("v2-daily-chart-7-sender-and-path-wrong") << singleConfigBlob(2, dailyV2) << 1;
    SingleConfig bothV2;
    bothV2.daily = true;
    bothV2.frequent = true;
    bothV2.frequency = 0;
    bothV2.receivers = QStringList { "ops desk", "" };
    bothV2.dailyTime = QTime();
    QTest::newRow("v2-every-0-minutes-and-daily-without-time") << singleConfigBlob(2, bothV2) << 2;

    // Values the current checks refuse: a sender that is not an address, a malformed receiver, a
    // relative path, chart format 7, a negative frequency and weekday 0.
    const QVariantMap old { { "ExportConfigId", "old" },
                            { "ReportName", "Old" },
                            { "ExportAreaIds", QStringList { "area-1" } },
                            { "SendMail", true },
                            { "SenderMailAddr", "desk" },
                            { "ReceiverMailAddrs", QStringList { "a@example.com", "b at example" } },
                            { "ExportFiles", true },
                            { "ExportPath", "relative/reports" },
                            { "ChartFormat", 7 },
                            { "SpecifyTimeFrame", true },
                            { "SpecifyStartTime", QTime(22, 0) },
                            { "SpecifyEndTime", QTime(6, 0) },
                            { "FrequentlyReport", true },
                            { "ActionFrequency", -5 },
                            { "DailyReport", true },
                            { "DailyReportTime", QTime(6, 30, 15) },
                            { "WeeklyReport", true },
                            { "WeeklyReportDay", 0 } };
    QTest::newRow("v3-weekly-day-0-every-minus-5-minutes") << listBlob(3, { old }) << 1;
    QTest::newRow("v4-weekly-day-9") << listBlob(4, { changed(old, { { "WeeklyReportDay", 9 } }) }) << 1;
    // Adds out-of-range report type, monthly type and monthly day; the second copy gets its own id
    // so both records are listed.
    const QVariantMap monthly = changed(old, { { "ReportType", 5 }, { "MonthlyReport", true },
                                               { "MonthlyReportType", 7 }, { "MonthlyReportDay", 40 } });
    QTest::newRow("v5-report-type-5-monthly-type-7-day-40")
        << listBlob(5, { monthly, changed(monthly, { { "ExportConfigId", "old-2" }, { "MonthlyReportType", 2 },
                                                     { "MonthlyReportDay", 0 } }) })
        << 2;
    // currentBlob writes unchecked, so interval 0, weekday 13 and a NUL in the path all reach the
    // stored record.
    QTest::newRow("v6-interval-0-weekly-day-13-nul-in-path")
        << currentBlob({ changed(monthly, { { "ReportInterval", 0 }, { "WeeklyReportDay", 13 },
                                            { "ExportPath", pathWithNul() } }) })
        << 1;
    // Added by a client: the days of the schedules that are off show as 0.
    QTest::newRow("v6-daily-only") << currentBlob({ { { "ExportConfigId", "a" }, { "DailyReport", true } } }) << 1;
}

// Every subscription "LoadExportConfig" lists, sent back as it is, is taken: whatever a stored
// subscription holds, its own listing is no change.
void tst_RequestHandlers::listedSubscriptionUpdatesUnchanged()
{
    QFETCH(QByteArray, blob);
    QFETCH(int, listed);
    // The plug-in starts on the blob as after a restart, and its start-up read must succeed.
    QVERIFY(restartWith(blob));
    const Reply load = request("LoadExportConfig", QVariantMap());
    QCOMPARE(load.code, QString("0"));
    const QVariantList before = load.payload.toMap().value("ExportConfigList").toList();
    QCOMPARE(before.size(), listed);
    const QStringList tasksBefore = taskKinds();
    // Each listed map goes back twice, as listed and as a client's JSON returns it, and every
    // update must be answered with 0.
    for (const QVariant& map : before) {
        for (const QVariant& sent : { map, asClientSends(map) }) {
            const Reply reply = request("UpdateReportConfig", sent);
            // On failure the message shows the code, the refused key and the reason.
            QVERIFY2(reply.code == "0",
                     qPrintable(reply.code + ' ' + reply.payload.toMap().value("invalidKey").toString() + ' '
                                + reply.payload.toMap().value("reason").toString()));
        }
    }
    // Neither the listing nor the tasks change after all the updates, so an update that sends back
    // a listing changes nothing.
    QCOMPARE(request("LoadExportConfig", QVariantMap()).payload.toMap().value("ExportConfigList").toList(), before);
    QCOMPARE(taskKinds(), tasksBefore);
}

void tst_RequestHandlers::valuesOfFeaturesThatAreOff_data()
{
    // An empty stored map means the request adds the subscription; otherwise it is stored first
    // and the request updates it.
    QTest::addColumn<QVariantMap>("stored"); // empty: the subscription is added
    QTest::addColumn<QVariantMap>("sent");
    QTest::addColumn<QString>("invalidKey"); // empty: taken

    // Mail, export and weekly are off, and each value that belongs to them is one the checks would
    // refuse if its feature were on.
    const QVariantMap off { { "ExportConfigId", "a" }, { "DailyReport", true },
                            { "SendMail", false }, { "SenderMailAddr", "desk" },
                            { "ReceiverMailAddrs", QStringList { "b at example" } },
                            { "ExportFiles", false }, { "ExportPath", "relative" },
                            { "WeeklyReport", false }, { "WeeklyReportDay", 0 } };
    // Every feature that owns a bad value is off, so the add is taken.
    QTest::newRow("added-mail-and-export-off") << QVariantMap() << off << "";
    // The path is refused for its NUL even with export off; the other bad values still pass.
    QTest::newRow("added-export-off-nul-in-path")
        << QVariantMap() << changed(off, { { "ExportPath", pathWithNul() } }) << "ExportPath";
    // Switching mail on brings the stored sender "desk" under the check; the test expects the
    // refusal to name SenderMailAddr.
    QTest::newRow("mail-switched-on-stored-sender")
        << off << changed(off, { { "SendMail", true }, { "ReceiverMailAddrs", QStringList() } }) << "SenderMailAddr";
    // With the sender emptied, the stored receiver list is what the refusal is expected to name.
    QTest::newRow("mail-switched-on-stored-receivers")
        << off << changed(off, { { "SendMail", true }, { "SenderMailAddr", "" } }) << "ReceiverMailAddrs";
    QTest::newRow("export-switched-on-stored-path") << off << changed(off, { { "ExportFiles", true } }) << "ExportPath";
    // The stored weekday 0 passed while weekly was off; once weekly is on it is checked and
    // refused.
    QTest::newRow("weekly-switched-on-stored-day-0")
        << off << changed(off, { { "WeeklyReport", true } }) << "WeeklyReportDay";
    // A stored chart format and interval the checks would refuse; unchanged they pass, and changed
    // they are checked.
    const QVariantMap old = changed(off, { { "ChartFormat", 7 }, { "ReportInterval", 0 } });
    QTest::newRow("stored-chart-7-kept") << old << changed(old, { { "ReportName", "renamed" } }) << "";
    QTest::newRow("stored-chart-7-changed-to-9") << old << changed(old, { { "ChartFormat", 9 } }) << "ChartFormat";
    QTest::newRow("stored-interval-0-changed-to-minus-1")
        << old << changed(old, { { "ReportInterval", -1 } }) << "ReportInterval";
}

// What only matters while its feature is on is checked once the feature is on, and a stored value
// is checked again once the request changes it.
void tst_RequestHandlers::valuesOfFeaturesThatAreOff()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QVariantMap, sent);
    QFETCH(QString, invalidKey);
    // The stored map reaches the blob unchecked, and the plug-in restarts on it.
    if (!stored.isEmpty())
        QVERIFY(restartWith(currentBlob({ stored })));
    const Reply reply = request(stored.isEmpty() ? "AddReportConfig" : "UpdateReportConfig", sent);
    // Compared before the code, so a failure shows which key was named.
    QCOMPARE(reply.payload.toMap().value("invalidKey").toString(), invalidKey);
    QCOMPARE(reply.code, QString(invalidKey.isEmpty() ? "0" : "-8"));
}

void tst_RequestHandlers::storeFailure_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariantMap>("params");
    // Each row is a write that the failing store will refuse.
    QTest::newRow("add") << "AddReportConfig" << subscription("b", { { "DailyReport", true } });
    QTest::newRow("update") << "UpdateReportConfig" << subscription("a", { { "DailyReport", true } });
    // ScheduleType 3 deletes the whole subscription, as deletePerKind shows.
    QTest::newRow("delete") << "DeleteReportConfig" << QVariantMap { { "ExportConfigId", "a" }, { "ScheduleType", 3 } };
}

void tst_RequestHandlers::storeFailure()
{
    QFETCH(QString, name);
    QFETCH(QVariantMap, params);
    // Subscription "a" exists before the store starts failing, so update and delete have a target.
    QCOMPARE(request("AddReportConfig", subscription("a", { { "WeeklyReport", true } })).code, QString("0"));
    const QStringList tasksBefore = taskKinds();
    m_store->failStores = true;
    const QVariantList mapsBefore = m_plugin->m_spReportConfigManager->GetReportConfigMaps();
    const Reply reply = request(name, params);
    QCOMPARE(reply.code, QString("-9"));
    QCOMPARE(reply.name, name);
    // What could not be stored is not made: memory and tasks are what a restart would find.
    QCOMPARE(m_plugin->m_spReportConfigManager->GetReportConfigMaps(), mapsBefore);
    QCOMPARE(taskKinds(), tasksBefore);
    // SendReportNow for "b" answers -1, which shows that the refused add left no "b" behind.
    QCOMPARE(request("SendReportNow", QVariantMap { { "ExportConfigId", "b" }, { "ScheduleType", 0 } }).code,
             QString("-1"));
}

void tst_RequestHandlers::damagedBlobIsKeptBeforeReplaced_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QStringList>("keptIds");

    // Two records, "a" and "b", written whole in the current format.
    ReportConfigManager two;
    two.AddConfig(subscription("a", { { "DailyReport", true } }));
    two.AddConfig(subscription("b", { { "WeeklyReport", true } }));
    QByteArray current;
    {
        QDataStream out(&current, QIODevice::WriteOnly);
        two.WriteDataToDataStream(out);
    }
    // Three bytes cut from the end: the test expects only "a", the record read whole, to survive.
    QTest::newRow("cut-by-three") << current.left(current.size() - 3) << QStringList { "a" };
    // The first byte is replaced and the rest kept; the test expects no record at all to be read.
    QTest::newRow("newer-version") << QByteArray(1, 7) + current.mid(1) << QStringList();
}

void tst_RequestHandlers::damagedBlobIsKeptBeforeReplaced()
{
    QFETCH(QByteArray, blob);
    QFETCH(QStringList, keptIds);

    // Restart on the damaged blob: the records read whole stay and get their tasks.
    delete m_plugin;
    m_store->blob = blob;
    m_plugin = new PluginQuorvexSrv;
    m_plugin->setMailman(m_mailman);
    QVERIFY(m_plugin->InitialPluginBase(&m_tools));
    // Starting up on a damaged blob must not rewrite it; the bytes are still those given.
    QCOMPARE(m_store->blob, blob);

    const Reply load = request("LoadExportConfig", QVariantMap());
    QCOMPARE(load.code, QString("0"));
    QStringList listed;
    for (const QVariant& map : load.payload.toMap().value("ExportConfigList").toList())
        listed << map.toMap().value("ExportConfigId").toString();
    QCOMPARE(listed, keptIds);

    // The damaged blob cannot be kept, so it is not replaced and nothing changes.
    m_store->failOtherKeys = true;
    QCOMPARE(request("AddReportConfig", subscription("c", { { "DailyReport", true } })).code, QString("-9"));
    QCOMPARE(m_store->blob, blob);
    QCOMPARE(m_plugin->m_spReportConfigManager->GetReportConfigList().size(), keptIds.size());

    m_store->failOtherKeys = false;
    // With copies allowed, the add succeeds and leaves exactly one copy, holding the damaged
    // bytes.
    QCOMPARE(request("AddReportConfig", subscription("c", { { "DailyReport", true } })).code, QString("0"));
    QCOMPARE(m_store->others.size(), 1);
    const QString backupKey = m_store->others.firstKey();
    // The key is the serial key followed by eight digits, a dash, nine digits and ".bak".
    QVERIFY2(QRegularExpression(QString(PluginQuorvexCommon::SerialKey) + "\\.\\d{8}-\\d{9}\\.bak")
                 .match(backupKey)
                 .hasMatch(),
             qPrintable(backupKey));
    QCOMPARE(m_store->others.first(), blob);
    QStringList stored;
    for (const ReportConfig& config : m_store->stored())
        stored << config.getID();
    // The rewritten blob holds the surviving records followed by the new one.
    QCOMPARE(stored, keptIds + QStringList { "c" });

    // The blob is whole now: the next store keeps nothing more.
    QCOMPARE(request("DeleteReportConfig", QVariantMap { { "ExportConfigId", "c" }, { "ScheduleType", 3 } }).code,
             QString("0"));
    QCOMPARE(m_store->others.size(), 1);
}

void tst_RequestHandlers::olderBlobIsConvertedAtStart()
{
    // A single configuration of the oldest list-less format, with a daily schedule.
    QByteArray old;
    {
        QDataStream out(&old, QIODevice::WriteOnly);
        // Bytes of the oldest format, written field by field exactly as the test gives them.
        out << qint8(2) << true << true << qint32(0) << true << QTime(6, 0) << false << qint32(60) << false
            << QString() << QString() << QStringList() << false << QString();
    }
    delete m_plugin;
    m_store->blob = old;
    m_plugin = new PluginQuorvexSrv;
    m_plugin->setMailman(m_mailman);
    QVERIFY(m_plugin->InitialPluginBase(&m_tools));

    // Stored in the current form at once, the old bytes kept beside it.
    QCOMPARE(m_store->blob.left(1), QByteArray(1, 6));
    // Exactly one copy beside it, holding the old bytes unchanged.
    QCOMPARE(m_store->others.size(), 1);
    QCOMPARE(m_store->others.first(), old);

    // Every later read finds the subscription the start-up tasks were made for.
    const QStringList tasks = taskKinds();
    QCOMPARE(tasks.size(), 1);
    const QString id = tasks.first().section(':', 0, 0);
    // Two loads in a row must leave the record the task was made for findable by that id.
    QCOMPARE(request("LoadExportConfig", QVariantMap()).code, QString("0"));
    QCOMPARE(request("LoadExportConfig", QVariantMap()).code, QString("0"));
    QVERIFY(m_plugin->m_spReportConfigManager->GetConfig(id));
}

void tst_RequestHandlers::hugeStoredCountIsAFailedRead()
{
    // A record whose area count claims far more than the data holds.
    QByteArray blob;
    {
        QDataStream out(&blob, QIODevice::WriteOnly);
        // The count field after the record's text fields is 0xfffffff0, far beyond the bytes that
        // follow.
        out << qint8(6) << quint32(1) << qint8(6) << QString("x") << qint32(0) << QString("x") << quint32(0xfffffff0);
    }
    m_store->blob = blob;
    const Reply reply = request("LoadExportConfig", QVariantMap());
    // The load still answers 0, with an empty list: the record is not kept.
    QCOMPARE(reply.code, QString("0"));
    QVERIFY(reply.payload.toMap().value("ExportConfigList").toList().isEmpty());
}

void tst_RequestHandlers::throwingRequestIsAnswered()
{
    // The manager is replaced after start-up, so only the request's own listing throws.
    m_plugin->setReportConfigManager(QSharedPointer<ThrowingManager>::create());
    const Reply reply = request("LoadExportConfig", QVariantMap());
    // The throw is turned into a -1 answer carrying the request name, and request() shows exactly
    // one reply came.
    QCOMPARE(reply.code, QString("-1"));
    QCOMPARE(reply.name, QString("LoadExportConfig"));
}

void tst_RequestHandlers::deletePerKind_data()
{
    // schedules are the ones that are on for "a"; kind is the ScheduleType sent; tasksLeft lists
    // the tasks expected afterwards, in the runner's order.
    QTest::addColumn<QVariantMap>("schedules");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("tasksLeft");
    const QVariantMap all { { "FrequentlyReport", true }, { "DailyReport", true }, { "WeeklyReport", true } };
    // Kind 0 removes both the frequent and the daily schedule of "a", leaving weekly.
    QTest::newRow("daily-kind-takes-both-day-schedules")
        << all << 0 << QStringList { "b:DailyReport", "a:WeeklyReport" };
    QTest::newRow("weekly") << all << 1 << QStringList { "b:DailyReport", "a:FrequentlyReport", "a:DailyReport" };
    QTest::newRow("whole-subscription") << all << 3 << QStringList { "b:DailyReport" };
    // Removing the only schedule, monthly, removes the subscription too.
    QTest::newRow("last-kind-removes-subscription")
        << QVariantMap { { "MonthlyReport", true } } << 2 << QStringList { "b:DailyReport" };
    // Kind 7 matches nothing: the answer is still 0 and both tasks stay.
    QTest::newRow("unknown-kind-changes-nothing")
        << QVariantMap { { "MonthlyReport", true } } << 7 << QStringList { "b:DailyReport", "a:MonthlyReport" };
}

void tst_RequestHandlers::deletePerKind()
{
    QFETCH(QVariantMap, schedules);
    QFETCH(int, kind);
    QFETCH(QStringList, tasksLeft);
    // Both adds are assumed to succeed; the checks after the delete would fail otherwise.
    request("AddReportConfig", subscription("a", schedules));
    request("AddReportConfig", subscription("b", { { "DailyReport", true } }));
    const QVariantMap params { { "ExportConfigId", "a" }, { "ScheduleType", kind } };
    const Reply reply = request("DeleteReportConfig", params);
    QCOMPARE(reply.code, QString("0"));
    QCOMPARE(reply.payload.toMap(), params);
    QCOMPARE(taskKinds(), tasksLeft);

    // "b" always keeps one task, so more than one task left means "a" is still stored.
    const bool subscriptionLeft = tasksLeft.size() > 1;
    const QList<ReportConfig> stored = m_store->stored();
    QCOMPARE(stored.size(), subscriptionLeft ? 2 : 1);
    // After kind 0, the stored "a" keeps only its weekly flag; the record is found by id because
    // order is not assumed.
    if (subscriptionLeft && kind == 0) {
        const ReportConfig& a = stored.first().getID() == "a" ? stored.first() : stored.last();
        QVERIFY(!a.hasDailyReport() && !a.hasFrequentlyReport() && a.hasWeeklyReport());
    }
}

void tst_RequestHandlers::deleteUnknownId()
{
    // An id with no subscription answers -10 under the request name.
    const Reply reply = request("DeleteReportConfig", QVariantMap { { "ExportConfigId", "x" }, { "ScheduleType", 3 } });
    QCOMPARE(reply.code, QString("-10"));
    QCOMPARE(reply.name, QString("DeleteReportConfig"));
}

void tst_RequestHandlers::updateReplacesTasks()
{
    request("AddReportConfig", subscription("a", { { "DailyReport", true }, { "WeeklyReport", true } }));
    // The same id with only monthly on.
    const QVariantMap changed = subscription("a", { { "MonthlyReport", true } });
    const Reply reply = request("UpdateReportConfig", changed);
    QCOMPARE(reply.code, QString("0"));
    QCOMPARE(reply.payload.toMap(), changed);
    // The daily and weekly tasks are gone and one monthly task replaces them.
    QCOMPARE(taskKinds(), QStringList { "a:MonthlyReport" });
    QVERIFY(m_store->stored().first().hasMonthlyReport());
}

void tst_RequestHandlers::updateUnknownId()
{
    // An update of an id that was never added answers -9 and creates no task.
    const Reply reply = request("UpdateReportConfig", subscription("nobody", { { "DailyReport", true } }));
    QCOMPARE(reply.code, QString("-9"));
    QVERIFY(taskKinds().isEmpty());
}

void tst_RequestHandlers::loadReportsSameSystem_data()
{
    // The hardware addresses of this machine's interfaces other than loopback.
    QStringList server;
    for (const QNetworkInterface& networkInterface : QNetworkInterface::allInterfaces())
        if (!networkInterface.flags().testFlag(QNetworkInterface::IsLoopBack))
            server << networkInterface.hardwareAddress();
    QTest::addColumn<QStringList>("client");
    QTest::addColumn<bool>("same");
    // The same list counts as the same system; one address more does not.
    QTest::newRow("same-addresses") << server << true;
    QTest::newRow("one-extra-interface") << server + QStringList { "02:00:00:00:00:99" } << false;
    // An empty list counts as the same system only when the machine has no such address either.
    QTest::newRow("no-addresses") << QStringList() << server.isEmpty();
}

void tst_RequestHandlers::loadReportsSameSystem()
{
    QFETCH(QStringList, client);
    QFETCH(bool, same);
    request("AddReportConfig", subscription("a", { { "DailyReport", true } }));
    const Reply reply = request("LoadExportConfig", QVariantMap { { "MacAddrs", client } });
    QCOMPARE(reply.code, QString("0"));
    QCOMPARE(reply.name, QString("LoadExportConfig"));
    const QVariantMap payload = reply.payload.toMap();
    QCOMPARE(payload.value("ClientServerOnSameSystem").toBool(), same);
    const QVariantList list = payload.value("ExportConfigList").toList();
    QCOMPARE(list.size(), 1);
    // Each listed subscription is expected to carry 26 keys.
    QCOMPARE(list.first().toMap().size(), 26);
}

void tst_RequestHandlers::sendReportNowPeriod_data()
{
    // now is the fixed clock time of the send; start is the run's expected start; weekday and
    // monthlyType go into the subscription.
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("monthlyType");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<int>("weekday");
    const QDateTime wednesday(QDate(2026, 12, 9), QTime(14, 30, 15));
    // A daily send starts at the moment it was asked for.
    QTest::newRow("daily-starts-now") << wednesday << 0 << 2 << wednesday << 3;
    QTest::newRow("weekly-on-its-weekday-starts-now") << wednesday << 1 << 2 << wednesday << 3;
    // A day after the subscription's weekday, the weekly run starts on that weekday at the same
    // time of day.
    QTest::newRow("weekly-day-after") << wednesday.addDays(1) << 1 << 2 << wednesday << 3;
    // A day before it, the weekly run goes back a full week.
    QTest::newRow("weekly-day-before") << wednesday.addDays(-1) << 1 << 2 << wednesday.addDays(-7) << 3;
    // Day 10 counts as Wednesday, as the weekly schedule counts it; never a start in the future.
    QTest::newRow("weekly-day-10-on-monday") << wednesday.addDays(-2) << 1 << 2 << wednesday.addDays(-7) << 10;
    QTest::newRow("monthly-calendar") << wednesday << 2 << 0 << QDateTime(QDate(2026, 12, 1), QTime(0, 0)) << 3;
    // Monthly type 2 with day 31: the start falls on the month before's day 31, capped to the last
    // day of that month.
    QTest::newRow("monthly-day-31-before-it") << QDateTime(QDate(2026, 3, 15), QTime(9, 0)) << 2 << 2
                                              << QDateTime(QDate(2026, 2, 28), QTime(0, 0)) << 3;
    QTest::newRow("monthly-day-31-capped-in-april") << QDateTime(QDate(2026, 4, 30), QTime(9, 0)) << 2 << 2
                                                    << QDateTime(QDate(2026, 3, 31), QTime(0, 0)) << 3;
}

void tst_RequestHandlers::sendReportNowPeriod()
{
    QFETCH(QDateTime, now);
    QFETCH(int, kind);
    QFETCH(int, monthlyType);
    QFETCH(QDateTime, start);
    QFETCH(int, weekday);
    // The recorder must be set before the new plug-in starts, because the plug-in takes its tools
    // there.
    m_tools.recorder = &m_recorder;
    delete m_plugin;
    m_plugin = new PluginQuorvexSrv;
    m_plugin->setMailman(m_mailman);
    QVERIFY(m_plugin->InitialPluginBase(&m_tools));
    request("AddReportConfig", subscription("a", { { "DailyReport", true }, { "MonthlyReportType", monthlyType },
                                                   { "WeeklyReportDay", weekday } }));
    // The clock is fixed only after the add, so only the send sees the chosen time.
    ScheduleClock::SetFixedDateTime(now);
    // No answer is collected here; the run the send made is checked instead.
    m_plugin->Request("SendReportNow", QVariantMap { { "ExportConfigId", "a" }, { "ScheduleType", kind } },
                      RequestSenderInfo(), ResponseCallback());
    QVERIFY(m_plugin->m_spReportRun);
    QCOMPARE(m_plugin->m_spReportRun->configId, QString("a"));
    QCOMPARE(m_plugin->m_spReportRun->start, start);
    // The run ends at the exact moment of the send.
    QCOMPARE(m_plugin->m_spReportRun->end, now);
    // The ledger is told the days the run reports, not the moment it was asked for.
    QCOMPARE(m_recorder.lastWindowStart, QDateTime(start.date(), QTime(0, 0)));
    // The window ends at midnight after the send's day: a send at 14:30:15 gives the following
    // midnight.
    QCOMPARE(m_recorder.lastWindowEnd, QDateTime(now.date().addDays(1), QTime(0, 0)));
}

void tst_RequestHandlers::sendReportNowRefusals_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("kind");
    // An id that was never added.
    QTest::newRow("unknown-subscription") << "x" << 0;
    // ScheduleType 3 is not a kind a send accepts.
    QTest::newRow("unknown-kind") << "a" << 3;
}

void tst_RequestHandlers::sendReportNowRefusals()
{
    QFETCH(QString, id);
    QFETCH(int, kind);
    request("AddReportConfig", subscription("a", { { "DailyReport", true } }));
    const Reply reply = request("SendReportNow", QVariantMap { { "ExportConfigId", id }, { "ScheduleType", kind } });
    QCOMPARE(reply.code, QString("-1"));
    QCOMPARE(reply.name, QString());
    // A refused send leaves no run behind.
    QVERIFY(!m_plugin->m_spReportRun);
}

void tst_RequestHandlers::testMail()
{
    int client = 0;
    RequestSenderInfo sender;
    // The mailman must get this sender's client id unchanged.
    sender.clientId = &client;
    const QVariantMap params { { "SenderName", "Reports" },
                               { "SenderMailAddr", "from@example.com" },
                               { "ReceiverMailAddrs", QStringList { "a@example.com", "b@example.com" } },
                               { "DailyReportTime", "06:30:00" },
                               { "ReportTypeGroup", QVariantList { QVariantMap { { "ExportType", "ExportChart" }, { "ChartFormat", 0 } },
                                                                   QVariantMap { { "ExportType", "ExportCSV" } },
                                                                   QVariantMap { { "ExportType", "ExportChart" }, { "ChartFormat", 1 } } } } };
    QList<Reply> replies;
    m_plugin->Request("SendTestEmail", params, sender,
                      [&replies](bool final, const QString& code, const QString& name, const QVariant& payload) {
                          replies.append({ final, code, name, payload });
                      });
    // No reply comes until the mail service answers.
    QVERIFY(replies.isEmpty()); // the answer comes with the mail service's
    QCOMPARE(m_mailman->clientId, static_cast<void*>(&client));
    const QVariantMap expected { { "SenderName", "Reports" },
                                 { "FromAddress", "from@example.com" },
                                 { "ToAddresses", QStringList { "a@example.com", "b@example.com" } },
                                 { "ReportTime", "06:30:00" },
                                 { "ShowReportRawData", true },
                                 { "ShowReportChart", true },
                                 { "ChartFormat", 1 } };
    QCOMPARE(m_mailman->settings, expected);

    // A non-final success is passed on as "0"; the final failure is answered with -1 and an empty
    // name, not with the service's "5".
    m_mailman->completion(true, false, "0");
    m_mailman->completion(false, true, "5");
    QCOMPARE(replies.size(), 2);
    QCOMPARE(replies[0].final, false);
    QCOMPARE(replies[0].code, QString("0"));
    QCOMPARE(replies[1].final, true);
    QCOMPARE(replies[1].code, QString("-1"));
    QCOMPARE(replies[1].name, QString());
}

void tst_RequestHandlers::testMailRefusals()
{
    // Parameters that are not a map are refused, with the message carried in the name.
    Reply reply = request("SendTestEmail", QVariantList { 1 });
    QCOMPARE(reply.code, QString("-1"));
    QCOMPARE(reply.name, QString("Invalid request parameters"));

    // When the mailman does not take the mail, the answer is -1 with the failure named.
    m_mailman->accept = false;
    reply = request("SendTestEmail", QVariantMap { { "SenderName", "x" } });
    QCOMPARE(reply.code, QString("-1"));
    QCOMPARE(reply.name, QString("SendTestMail() failed"));
}

void tst_RequestHandlers::testMailIsRecorded_data()
{
    QTest::addColumn<bool>("accepted"); // the mailman took the mail
    QTest::addColumn<bool>("success");  // the mail service's final answer
    // The code the mail service's final answer carries; it is unused when the mailman refuses.
    QTest::addColumn<QString>("code");
    // The line the recorder is expected to end the run with.
    QTest::addColumn<QString>("ended");
    QTest::newRow("sent") << true << true << "0" << "ended run-1 true";
    QTest::newRow("not-sent") << true << false << "-1" << "ended run-1 false";
    // The mailman refused, so there is no completion, yet the run still ends as failed.
    QTest::newRow("mailman-refused") << false << false << "" << "ended run-1 false";
}

// A test mail is a run of its own: started with the test-mail trigger and no data window, its
// mail announced before the hand-over, ended once by the final answer.
void tst_RequestHandlers::testMailIsRecorded()
{
    QFETCH(bool, accepted);
    QFETCH(bool, success);
    QFETCH(QString, code);
    QFETCH(QString, ended);
    RecordingRecorder& recorder = m_recorder;
    m_tools.recorder = &recorder;
    delete m_plugin;
    m_plugin = new PluginQuorvexSrv;
    m_plugin->setMailman(m_mailman);
    QVERIFY(m_plugin->InitialPluginBase(&m_tools));
    // What the run recorder had been told when the mail came.
    QStringList recorderCallsAtSend;
    // Takes a copy of the recorder's lines at the moment the mailman is handed the mail.
    m_mailman->onTestMail = [&recorder, &recorderCallsAtSend] { recorderCallsAtSend = recorder.calls; };
    m_mailman->accept = accepted;

    int client = 0;
    RequestSenderInfo sender;
    sender.clientId = &client;
    const QVariantMap params { { "ExportConfigId", "lobby" },
                               { "ReportName", "Lobby" },
                               { "SenderMailAddr", "from@example.com" },
                               { "ReceiverMailAddrs", QStringList { "a@example.com" } } };
    QList<Reply> replies;
    m_plugin->Request("SendTestEmail", params, sender,
                      [&replies](bool final, const QString& code, const QString& name, const QVariant& payload) {
                          replies.append({ final, code, name, payload });
                      });
    const QStringList begun { "started lobby Lobby test-mail no-window", "handing-over run-1" };
    // The run was started and the hand-over announced before the mail reached the mailman.
    QCOMPARE(recorderCallsAtSend, begun);
    if (accepted) {
        QCOMPARE(recorder.calls, begun);
        // An interim answer adds nothing to the ledger.
        m_mailman->completion(true, false, "0");
        QCOMPARE(recorder.calls, begun);
        m_mailman->completion(success, true, code);
        QCOMPARE(replies.size(), 2);
        QCOMPARE(replies.last().code, success ? QString("0") : QString("-1"));
    }
    // Exactly one ended line follows, whether the mail was refused, sent or not sent.
    QCOMPARE(recorder.calls, begun + QStringList { ended });
}

void tst_RequestHandlers::areaQueryParameters_data()
{
    QTest::addColumn<QVariant>("params");
    // Six items, eight items and a map of seven are all refused; the queries that work send a list
    // of seven.
    QTest::newRow("six-items") << QVariant(QVariantList { 1, 2, 3, 4, 5, 6 });
    QTest::newRow("eight-items") << QVariant(QVariantList { 1, 2, 3, 4, 5, 6, 7, 8 });
    QTest::newRow("map-of-seven") << QVariant(QVariantMap { { "0", 0 }, { "1", 1 }, { "2", 2 }, { "3", 3 },
                                                            { "4", 4 }, { "5", 5 }, { "6", 6 } });
}

void tst_RequestHandlers::areaQueryParameters()
{
    QFETCH(QVariant, params);
    RecordingResponser responser;
    m_plugin->RequestBlock("QueryReportOfArea", params, RequestSenderInfo(), responser);
    // Answered -1 with an empty message, and the database is never asked.
    QCOMPARE(responser.calls, QStringList { "result -1 " });
    QVERIFY(m_database->calls.isEmpty());
}

void tst_RequestHandlers::areaQueryOfUnreadableDatabaseFails_data()
{
    QTest::addColumn<int>("failingCall");
    // Index 0 is the first query; the row names give 5 as the second day's occupancy and 6 as the
    // entries of the day before.
    QTest::newRow("first-series") << 0;
    QTest::newRow("occupancy-of-the-second-day") << 5;
    QTest::newRow("entries-of-the-day-before") << 6;
}

// A station that cannot read an area's counts says so, rather than answering it empty.
void tst_RequestHandlers::areaQueryOfUnreadableDatabaseFails()
{
    QFETCH(int, failingCall);
    // The chosen query reports failure even though its result is filled.
    m_database->failingCall = failingCall;
    const QVariantMap area { { "areaID", "a1" },
                             { "areaName", "Hall" },
                             { "ruleInfoOfCamList", QVariantList { QVariantMap { { "camID", "c1" },
                                                                                 { "ruleNameList", QVariantList { "Door" } } } } } };
    const QVariantList params { QDate(2024, 3, 10), QDate(2024, 3, 11), area, QTime(8, 0), QTime(20, 0), 60, 0 };
    RecordingResponser responser;
    m_plugin->RequestBlock("QueryReportOfArea", params, RequestSenderInfo(), responser);
    // Reset before the compare, so a failing compare leaves no failing query set.
    m_database->failingCall = -1;
    // Whichever query fails, the answer is -1 with this message and no data.
    QCOMPARE(responser.calls,
             QStringList { "result -1 its station could not read the counts from its event database" });
}

void tst_RequestHandlers::areaQueryReport()
{
    const QVariantMap area { { "areaID", "a1" },
                             { "areaName", "Hall" },
                             { "stationRelatPath", "" },
                             { "ruleInfoOfCamList", QVariantList { QVariantMap { { "camID", "c1" },
                                                                                 { "ruleNameList", QVariantList { "Door" } } } } } };
    // Two days, a window over midnight, two-hour buckets, raw counters.
    const QVariantList params { QDate(2024, 3, 10), QDate(2024, 3, 11), area, QTime(22, 0), QTime(6, 0), 120, 1 };
    RecordingResponser responser;
    m_plugin->RequestBlock("QueryReportOfArea", params, RequestSenderInfo(), responser);
    // A result of 0 with an empty message, then the data.
    QCOMPARE(responser.calls, (QStringList { "result 0 ", "data" }));

    // Three series a day, then the entries of the same window on the day before.
    QCOMPARE(m_database->calls.size(), 7);
    const CountingDatabase::Call& first = m_database->calls.first();
    // The first day's window opens at 22:00 and closes at 06:00 the next day.
    QCOMPARE(first.start, QDateTime(QDate(2024, 3, 10), QTime(22, 0)));
    QCOMPARE(first.end, QDateTime(QDate(2024, 3, 11), QTime(6, 0)));
    QCOMPARE(first.interval, 120);
    // The rule "Door" is queried as "Door_in" for camera "c1".
    QCOMPARE(first.filter, (IEventDatabaseControl::RuleFilter { qMakePair(QString("c1"), QSet<QString> { "Door_in" }) }));
    // Three queries for the first day, so index 3 is the second day's first query, opening at
    // 22:00 that day.
    QCOMPARE(m_database->calls.at(3).start, QDateTime(QDate(2024, 3, 11), QTime(22, 0)));

    const QVariantMap report = responser.data.toMap();
    QCOMPARE(report.value("areaName").toString(), QString("Hall"));
    const QVariantMap in = report.value("sumListIn").toMap();
    // Two days of buckets 3 and 4, joined in order; the total is 7 twice, 14.
    QCOMPARE(in.value("sumList").toList(), (QVariantList { 3, 4, 3, 4 }));
    QCOMPARE(in.value("sumOfAll").toLongLong(), qint64(14));
    // The stay series also has four bucket times, two per day.
    QCOMPARE(report.value("sumListStay").toMap().value("dtList").toList().size(), 4);
    // The summary's figures come from here too: 3 and 4 present for two hours each, two days,
    // over 14 entries; 7 entries from 22:00 on 9 March.
    QCOMPARE(m_database->calls.last().start, QDateTime(QDate(2024, 3, 9), QTime(22, 0)));
    QCOMPARE(m_database->calls.last().end, QDateTime(QDate(2024, 3, 10), QTime(6, 0)));
    QCOMPARE(report.value("avgResidenceTime").toDouble(), 120.0);
    // The day-before total is that query's 7.
    QCOMPARE(report.value("yesterdaySumOfAllIn").toLongLong(), qint64(7));
}

void tst_RequestHandlers::areaQueryWithoutDays_data()
{
    QTest::addColumn<QDate>("start");
    QTest::addColumn<QDate>("end");
    // Both rows give a start date after the end date, so the period has no days.
    QTest::newRow("start-a-day-after-end") << QDate(2024, 3, 11) << QDate(2024, 3, 10);
    QTest::newRow("start-a-year-after-end") << QDate(2025, 3, 10) << QDate(2024, 3, 10);
}

// A period with no days is a report of the area's name alone, not a failure of this station:
// the asking station's run must not call itself partial for it.
void tst_RequestHandlers::areaQueryWithoutDays()
{
    QFETCH(QDate, start);
    QFETCH(QDate, end);
    const QVariantMap area { { "areaID", "a1" },
                             { "areaName", "Hall" },
                             { "ruleInfoOfCamList", QVariantList { QVariantMap { { "camID", "c1" },
                                                                                 { "ruleNameList", QVariantList { "Door" } } } } } };
    const QVariantList params { start, end, area, QTime(8, 0), QTime(20, 0), 60, 0 };
    RecordingResponser responser;
    m_plugin->RequestBlock("QueryReportOfArea", params, RequestSenderInfo(), responser);
    // Answered 0 with data, and no query is made.
    QCOMPARE(responser.calls, (QStringList { "result 0 ", "data" }));
    QVERIFY(m_database->calls.isEmpty());
    // A report with only the area's name set; the answer must equal its variant form.
    AreaReport nameOnly;
    nameOnly.areaName = "Hall";
    QCOMPARE(responser.data.toMap(), nameOnly.toVariant().toMap());
}

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(tst_RequestHandlers)
#include "tst_requesthandlers.moc"
