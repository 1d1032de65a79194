// The collector against fakes of the host's services: start-up, the local per-day computation
// and the worker it runs on, relayed areas and their replies, and the query bookkeeping.

#include "IEventDatabaseControl.h"
#include "IFrameworkTools.h"
#include "ILocalPluginCommunication.h"
#include "IRelayControl.h"
#include "VCAExportCollector.h"

#include <QtTest>

#include <atomic>
#include <memory>

using SumListResult = IEventDatabaseControl::SumListResult;

namespace {

// The plug-in id the collector starts with; relayed requests are addressed to it.
const char ownId[] = "5A1C7E3B90D24F6A8B3E1D07C4F2A965";

// Buckets like the host's database: one per interval from the range start, peak and trough
// with all their times. The values of each call come from a function the test chooses. A gated
// database holds every call until the test opens the gate, as a long query holds its caller.
class FakeEventDatabase : public IEventDatabaseControl
{
public:
    // The arguments of one QuerySumList call, with the kind derived from its rule keys and the
    // thread that made the call.
    struct Call
    {
        QString category;
        RuleFilter filter;
        int mode;
        QDateTime start;
        QDateTime end;
        int interval;
        int reserved;
        bool flag;
        QString kind; // "in", "out" or "stay", from the rule keys
        QThread* thread;
    };
    QList<Call> calls;
    // Chooses the bucket values for each call; when it is unset, every series is empty.
    std::function<QList<qint64>(const Call&)> values;
    bool gated = false;
    // The number of calls now held at the gate. It is atomic because worker threads change it
    // while the test thread polls it.
    std::atomic<int> waiting { 0 };

    void openGate() { m_gate.release(); }

    bool QuerySumList(const QString& category, const RuleFilter& filter, int mode, const QDateTime& start,
                      const QDateTime& end, int intervalMinutes, int reserved, SumListResult& result,
                      bool flag) override
    {
        // The timeout turns a gate that a test never opens into a failed call instead of a hang.
        if (gated) {
            ++waiting;
            const bool opened = m_gate.tryAcquire(1, 5000);
            --waiting;
            if (!opened) {
                qWarning("a query waited 5 s at the gate, which the test never opened");
                return false;
            }
            // The permit is handed back, so one openGate() lets through every call that is waiting
            // or still to come.
            m_gate.release(); // open for every call after this one too
        }
        Call call { category, filter, mode, start, end, intervalMinutes, reserved, flag, QString(),
                    QThread::currentThread() };
        // Every key of a call ends in the same suffix, so taking it from the last key is enough:
        // "Door_1min_in" gives "in".
        for (const auto& pair : filter)
            for (const QString& key : pair.second)
                call.kind = key.section('_', -1);
        calls << call;
        // The values are taken after the call is recorded, so a values function could inspect the
        // recorded call.
        const QList<qint64> v = values ? values(call) : QList<qint64>();
        // Starting from a fresh result, the first value sets the extremes; dayRanges shows that a
        // fresh peak is the lowest qint64.
        result = SumListResult();
        for (int i = 0; i < v.size(); ++i) {
            result.sumList << v.at(i);
            // Bucket i starts i intervals after the range start: with 08:00 and 60 minutes, the
            // third value falls at 10:00.
            result.dtList << start.addSecs(60 * intervalMinutes * i);
            result.sumOfAll += v.at(i);
            result.peakVal = qMax(result.peakVal, v.at(i));
            result.troughVal = qMin(result.troughVal, v.at(i));
        }
        // A second pass collects every time that reaches the final extremes, so ties yield several
        // times.
        for (int i = 0; i < v.size(); ++i) {
            if (v.at(i) == result.peakVal)
                result.peakDtList << result.dtList.at(i);
            if (v.at(i) == result.troughVal)
                result.troughDtList << result.dtList.at(i);
        }
        return true;
    }

private:
    QSemaphore m_gate;
};

// answer is what GetEventDatabaseControl returns, apart from the pointer, so that initServices can
// test both a refusal and a null control.
class FakeFactory : public IEventDatabaseControlFactory
{
public:
    QSharedPointer<IEventDatabaseControl> control;
    bool answer = true;
    bool GetEventDatabaseControl(QSharedPointer<IEventDatabaseControl>& out) override
    {
        out = control;
        return answer;
    }
};

// Keeps each request; the test decides when and how each is answered, always from the event loop.
class FakeRelay : public IRelayControl
{
public:
    struct Request
    {
        QString target;
        QString name;
        QVariant payload;
        int flag;
        QString path;
        RelayReplyCallback callback;
    };
    QList<Request> requests;
    // Requests to these paths are refused on the spot and are not kept, so they can never be
    // answered.
    QSet<QString> refusedPaths;

    bool RelayPluginRequest(const QString& target, const QString& name, const QVariant& payload, int flag,
                            const QString& path, RelayReplyCallback callback) override
    {
        if (refusedPaths.contains(path))
            return false;
        requests << Request { target, name, payload, flag, path, callback };
        return true;
    }

    // Counts the replies that have run; tests wait on it because replies only arrive through zero
    // timers.
    int delivered = 0;

    // Queues one final reply for every kept request with that path. The callback is copied out, so
    // it still runs after requests is cleared or the collector is gone. It is then up to the
    // collector's callback to do nothing.
    void answerLater(const QString& path, bool success, const QString& code, const QVariant& data = QVariant())
    {
        for (const Request& request : qAsConst(requests)) {
            if (request.path == path) {
                const RelayReplyCallback callback = request.callback;
                QTimer::singleShot(0, [=] {
                    callback(success, data, code, QString(), true);
                    ++delivered;
                });
            }
        }
    }
};

// Answers any method of any plug-in with the area list when runs is true, as the area lookup
// expects.
class FakeLocalCommunication : public ILocalPluginCommunication
{
public:
    bool runs = true;
    QVariantList areas;
    bool InvokePluginMethod(const QString&, const char*, QGenericReturnArgument ret, QList<QGenericArgument>) override
    {
        if (runs)
            *static_cast<QVariant*>(ret.data()) = areas;
        return runs;
    }
};

// Hands out the three services a test sets; the serialization storer and the tunnel client are
// always null.
class FakeTools : public IFrameworkTools
{
public:
    IEventDatabaseControlFactory* factory = nullptr;
    ILocalPluginCommunication* communication = nullptr;
    IRelayControl* relay = nullptr;
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return factory; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return communication; }
    ISerializationStorer* GetSerializationStorer() override { return nullptr; }
    ITezaTunnelClient* GetTunnelClient() override { return nullptr; }
    IRelayControl* GetRelayControl() override { return relay; }
};

// Ahead of the real clock and a second per reading, so that a query's id is the time it read.
qint64 s_clock = QDateTime::currentMSecsSinceEpoch() + 24 * 3600 * 1000;

// A clock the test reads, and can stop to start two queries in the same millisecond.
class TestCollector : public VCAExportCollector
{
public:
    // When it is not zero, every reading returns it, so the clock stands still.
    qint64 fixedNow = 0;
    // The latest reading; query() returns it as the query id.
    mutable qint64 lastNow = 0;

    // Fixes the clock one second ahead and moves the shared clock a further second on: from S,
    // fixedNow becomes S+1000 and s_clock becomes S+2000. A free-running collector then never
    // reads the fixed time.
    void stopClock()
    {
        fixedNow = (s_clock += 1000);
        s_clock += 1000;
    }

protected:
    qint64 CurrentMSecsSinceEpoch() const override
    {
        // Each free reading advances the clock that all collectors share, so two readings never
        // match, even across collectors.
        lastNow = fixedNow ? fixedNow : (s_clock += 1000);
        return lastNow;
    }
};

// An area in the lookup reply form. An empty relay path makes it local, and any other path makes
// it relayed. The default is one camera, "cam-1", with the rule "Door", and the report is named
// "Area " plus the id.
QVariantMap area(const QString& id, const QString& relayPath = QString(),
                 const QStringList& cameraIds = { "cam-1" }, const QStringList& rules = { "Door" })
{
    QVariantList cameras;
    for (const QString& cameraId : cameraIds) {
        QVariantList ruleMaps;
        for (const QString& rule : rules)
            ruleMaps << QVariantMap { { "name", rule } };
        cameras << QVariantMap { { "camIDRole", cameraId }, { "nameRole", "Camera " + cameraId },
                                 { "ruleInfoListRole", ruleMaps } };
    }
    return { { "areaID", id }, { "areaName", "Area " + id }, { "stationRelayPath", relayPath },
             { "selectedRules", cameras } };
}

// A report in map form, as a remote station replies with it; its in-series is {4, 5}.
QVariant remoteReport(const QString& name, double residence = 0.0)
{
    AreaReport report;
    report.areaName = name;
    report.sumListIn.sumList = { 4, 5 };
    report.avgResidenceTime = residence;
    return report.toVariant();
}

QStringList names(const QList<AreaReport>& reports)
{
    QStringList list;
    for (const AreaReport& report : reports)
        list << report.areaName;
    return list;
}

// "camera:key+key" per pair, sorted, so that filters compare as text.
QStringList describe(const IEventDatabaseControl::RuleFilter& filter)
{
    QStringList lines;
    for (const auto& pair : filter) {
        // The keys of a pair come as a set, whose order is unspecified, so they are sorted before
        // they are compared.
        QStringList keys = pair.second.values();
        keys.sort();
        lines << pair.first + ':' + keys.join('+');
    }
    lines.sort();
    return lines;
}

} // namespace

class tst_VCAExportCollector : public QObject
{
    Q_OBJECT

private slots:
    // The fakes are members that FakeTools points at, so they are reset by assignment to keep
    // those pointers valid. Every test gets a fresh database and collector.
    void init();
    void cleanup();
    void initServices_data();
    void initServices();
    void dayRanges_data();
    void dayRanges();
    void ruleKeys_data();
    void ruleKeys();
    void stayClamp_data();
    void stayClamp();
    void mergeDays_data();
    void mergeDays();
    void summaryFigures_data();
    void summaryFigures();
    void localQueryCarriesSummaryFigures();
    void relayedAreasInReplyOrder();
    void relayFailures_data();
    void relayFailures();
    void completesLaterOnce_data();
    void completesLaterOnce();
    void localQueriesLeaveTheEventLoopFree();
    void localAndRelayedInAreaOrderWhicheverIsFirst_data();
    void localAndRelayedInAreaOrderWhicheverIsFirst();
    void destroyedWhileQueryingNeverCompletes();
    void getReportTakeOrCopy();
    void repliesAfterTheQueryIsGone();
    void queryIdsUniqueInTheSameMillisecond();

private:
    // Starts a query of the whole of 10 March 2024, hourly; returns the id the clock gave it.
    qint64 query(TestCollector& collector, const QStringList& ids, QList<qint64>& completions,
                 bool* completedBeforeReturn = nullptr);
    // The area names of the query's reports so far; "(no query)" once it is gone.
    QStringList reportNames(VCAExportCollector& collector, qint64 id);

    QSharedPointer<FakeEventDatabase> m_database;
    FakeFactory m_factory;
    FakeRelay m_relay;
    FakeLocalCommunication m_communication;
    FakeTools m_tools;
    std::unique_ptr<TestCollector> m_collector;
};

void tst_VCAExportCollector::init()
{
    m_database = QSharedPointer<FakeEventDatabase>::create();
    m_factory = FakeFactory();
    m_factory.control = m_database;
    m_relay = FakeRelay();
    m_communication = FakeLocalCommunication();
    m_tools = FakeTools();
    m_tools.factory = &m_factory;
    m_tools.communication = &m_communication;
    m_tools.relay = &m_relay;
    m_collector = std::make_unique<TestCollector>();
    // With every service present, Init must succeed.
    QVERIFY(m_collector->Init(&m_tools, ownId, "QueryReportOfArea"));
}

void tst_VCAExportCollector::cleanup()
{
    // Before the next test: a completion still on its way must not reach this test's lists.
    m_collector.reset();
}

// The flag sits behind a shared pointer so that the callback can still write it after this
// function returns. completions is captured by reference, so it must outlive any completion still
// to come; cleanup ensures this.
qint64 tst_VCAExportCollector::query(TestCollector& collector, const QStringList& ids, QList<qint64>& completions,
                                     bool* completedBeforeReturn)
{
    const auto returned = std::make_shared<bool>(false);
    collector.QueryReport(
        QDate(2024, 3, 10), QDate(2024, 3, 10), ids,
        [&completions, returned, completedBeforeReturn](qint64 id) {
            completions << id;
            if (completedBeforeReturn)
                *completedBeforeReturn = !*returned;
        },
        0, 60, QTime(0, 0), QTime(23, 59, 59, 999));
    *returned = true;
    return collector.lastNow;
}

QStringList tst_VCAExportCollector::reportNames(VCAExportCollector& collector, qint64 id)
{
    QList<AreaReport> reports;
    // Copies instead of taking, so the query stays and can be read again.
    return collector.GetReport(id, reports, false) ? names(reports) : QStringList { "(no query)" };
}

// Names the service to withhold and whether Init must still succeed. The local plug-in
// communication is the only one Init can do without.
void tst_VCAExportCollector::initServices_data()
{
    QTest::addColumn<QString>("missing");
    QTest::addColumn<bool>("result");
    QTest::newRow("all-services") << "" << true;
    QTest::newRow("no-local-communication-is-no-start-failure") << "communication" << true;
    QTest::newRow("no-tools") << "tools" << false;
    QTest::newRow("no-factory") << "factory" << false;
    QTest::newRow("factory-refuses") << "factory-answer" << false;
    QTest::newRow("factory-gives-null") << "control" << false;
    QTest::newRow("no-relay") << "relay" << false;
}

void tst_VCAExportCollector::initServices()
{
    QFETCH(QString, missing);
    QFETCH(bool, result);
    FakeFactory factory;
    factory.control = m_database;
    factory.answer = missing != "factory-answer";
    // A factory that answers yes but gives a null control must also fail Init.
    if (missing == "control")
        factory.control.reset();
    FakeTools tools;
    tools.factory = missing == "factory" ? nullptr : &factory;
    tools.communication = missing == "communication" ? nullptr : &m_communication;
    tools.relay = missing == "relay" ? nullptr : &m_relay;
    VCAExportCollector collector;
    QCOMPARE(collector.Init(missing == "tools" ? nullptr : &tools, ownId, "QueryReportOfArea"), result);
    if (result)
        QCOMPARE(QMetaType::type("QueryID"), int(QMetaType::LongLong));
}

// Expected ranges have one "start end" pair per report day, at minute precision. A window whose
// end is before its start runs into the next day, and a start after the end or an invalid date
// gives no day at all.
void tst_VCAExportCollector::dayRanges_data()
{
    QTest::addColumn<QDate>("start");
    QTest::addColumn<QDate>("end");
    QTest::addColumn<QTime>("windowStart");
    QTest::addColumn<QTime>("windowEnd");
    QTest::addColumn<QStringList>("ranges");
    const QDate day(2024, 3, 10);
    QTest::newRow("one-day") << day << day << QTime(8, 0) << QTime(20, 0)
                             << QStringList { "2024-03-10 08:00 2024-03-10 20:00" };
    QTest::newRow("three-days") << day << day.addDays(2) << QTime(8, 0) << QTime(20, 0)
                                << QStringList { "2024-03-10 08:00 2024-03-10 20:00", "2024-03-11 08:00 2024-03-11 20:00",
                                                 "2024-03-12 08:00 2024-03-12 20:00" };
    QTest::newRow("window-over-midnight") << day << day << QTime(22, 0) << QTime(6, 0)
                                          << QStringList { "2024-03-10 22:00 2024-03-11 06:00" };
    // 2024 is a leap year, so the day after 29 February is 1 March, and the window starting on 1
    // March runs into 2 March.
    QTest::newRow("over-midnight-at-month-end") << QDate(2024, 2, 29) << QDate(2024, 3, 1) << QTime(23, 0)
                                                << QTime(1, 0)
                                                << QStringList { "2024-02-29 23:00 2024-03-01 01:00",
                                                                 "2024-03-01 23:00 2024-03-02 01:00" };
    QTest::newRow("start-after-end") << day << day.addDays(-1) << QTime(8, 0) << QTime(20, 0) << QStringList();
    QTest::newRow("invalid-date") << QDate() << day << QTime(8, 0) << QTime(20, 0) << QStringList();
}

void tst_VCAExportCollector::dayRanges()
{
    QFETCH(QDate, start);
    QFETCH(QDate, end);
    QFETCH(QTime, windowStart);
    QFETCH(QTime, windowEnd);
    QFETCH(QStringList, ranges);
    // Every call yields two buckets, so the merged in-series holds two values per day.
    m_database->values = [](const FakeEventDatabase::Call&) { return QList<qint64> { 1, 2 }; };
    AreaInfo info;
    // The area has a name and one camera with the rule "Door", and no id.
    info.fromVariant(QVariantMap { { "areaName", "Hall" },
                                   { "ruleInfoOfCamList", QVariantList { RuleInfoOfCam { "c", "", { "Door" } }.toVariant() } } });
    AreaReport report;
    m_collector->QueryReportOfArea(start, end, windowStart, windowEnd, 30, info, report, 0);

    QCOMPARE(report.areaName, QString("Hall"));
    QList<FakeEventDatabase::Call> calls = m_database->calls;
    if (!ranges.isEmpty()) {
        // Last, the entries of the same window on the day before, for the trend.
        QVERIFY(!calls.isEmpty());
        // The day-before query is an "in" query in mode 0 over the first day's window moved back
        // one day, so adding a day to its bounds must give the first range.
        const FakeEventDatabase::Call dayBefore = calls.takeLast();
        QCOMPARE(dayBefore.kind + ':' + QString::number(dayBefore.mode), QString("in:0"));
        QCOMPARE(dayBefore.start.addDays(1).toString("yyyy-MM-dd hh:mm") + ' '
                     + dayBefore.end.addDays(1).toString("yyyy-MM-dd hh:mm"),
                 ranges.first());
    }
    QStringList seen;
    QStringList kinds;
    for (const FakeEventDatabase::Call& call : qAsConst(calls)) {
        const QString range = call.start.toString("yyyy-MM-dd hh:mm") + ' ' + call.end.toString("yyyy-MM-dd hh:mm");
        // All calls for one day share its range, so collapsing repeats leaves one entry per day,
        // in date order.
        if (seen.isEmpty() || seen.last() != range)
            seen << range;
        // Each day asks in order: in (mode 0, flag true), out (mode 0, flag true), then stay (mode
        // 1, flag false).
        kinds << call.kind + ':' + QString::number(call.mode) + ':' + (call.flag ? "t" : "f");
        QCOMPARE(call.category, QString("VCA"));
        QCOMPARE(call.interval, 30);
        QCOMPARE(call.reserved, 0);
        // Ranges are passed in local time.
        QCOMPARE(call.start.timeSpec(), Qt::LocalTime);
    }
    QCOMPARE(seen, ranges);
    // Three calls per day, once the day-before call has been taken off.
    QCOMPARE(kinds.size(), 3 * ranges.size());
    for (int d = 0; d < ranges.size(); ++d)
        QCOMPARE(kinds.mid(3 * d, 3), (QStringList { "in:0:t", "out:0:t", "stay:1:f" }));
    QCOMPARE(report.sumListIn.sumList.size(), 2 * ranges.size());
    if (ranges.isEmpty()) // untouched defaults, not a merged empty day
        QCOMPARE(report.sumListIn.peakVal, std::numeric_limits<qint64>::min());
}

// Rule keys: with rawCounterFlag 0 they take the form "<rule>_1min_<kind>", and with 1
// "<rule>_<kind>". There is one pair per camera id, holding a set of keys.
void tst_VCAExportCollector::ruleKeys_data()
{
    QTest::addColumn<QVariantList>("cameras");
    QTest::addColumn<int>("rawCounterFlag");
    QTest::addColumn<QStringList>("inFilter");
    QTest::addColumn<QStringList>("stayFilter");
    const QVariantList two { RuleInfoOfCam { "c1", "", { "Door", "Gate" } }.toVariant(),
                             RuleInfoOfCam { "c2", "", { "Door" } }.toVariant() };
    QTest::newRow("per-minute-counters") << two << 0 << QStringList { "c1:Door_1min_in+Gate_1min_in", "c2:Door_1min_in" }
                                         << QStringList { "c1:Door_1min_stay+Gate_1min_stay", "c2:Door_1min_stay" };
    QTest::newRow("raw-counters") << two << 1 << QStringList { "c1:Door_in+Gate_in", "c2:Door_in" }
                                  << QStringList { "c1:Door_stay+Gate_stay", "c2:Door_stay" };
    const QVariantList twice { RuleInfoOfCam { "c1", "a", { "Door" } }.toVariant(),
                               RuleInfoOfCam { "c1", "b", { "Door" } }.toVariant() };
    // Two entries with the same camera id and the same rules merge into one pair; their camera
    // names play no part.
    QTest::newRow("same-camera-and-rules-is-one-pair") << twice << 0 << QStringList { "c1:Door_1min_in" }
                                                       << QStringList { "c1:Door_1min_stay" };
}

void tst_VCAExportCollector::ruleKeys()
{
    QFETCH(QVariantList, cameras);
    QFETCH(int, rawCounterFlag);
    QFETCH(QStringList, inFilter);
    QFETCH(QStringList, stayFilter);
    AreaInfo info;
    info.fromVariant(QVariantMap { { "ruleInfoOfCamList", cameras } });
    AreaReport report;
    m_collector->QueryReportOfArea(QDate(2024, 3, 10), QDate(2024, 3, 10), QTime(0, 0), QTime(12, 0), 60, info, report,
                                   rawCounterFlag);
    // One area over one day gives four calls: in, out, stay, and the day-before entries.
    QCOMPARE(m_database->calls.size(), 4);
    QCOMPARE(describe(m_database->calls.at(0).filter), inFilter);
    QStringList outFilter = inFilter;
    // The exit filter is the entry filter with the kind suffix swapped.
    outFilter.replaceInStrings("_in", "_out");
    QCOMPARE(describe(m_database->calls.at(1).filter), outFilter);
    QCOMPARE(describe(m_database->calls.at(2).filter), stayFilter);
    QCOMPARE(describe(m_database->calls.at(3).filter), inFilter); // the day before
}

// The stay series after clamping, its trough, and the bucket indices at which the trough falls.
void tst_VCAExportCollector::stayClamp_data()
{
    QTest::addColumn<QList<qint64>>("values");
    QTest::addColumn<QList<qint64>>("clamped");
    QTest::addColumn<qint64>("trough");
    QTest::addColumn<QList<int>>("troughBuckets");
    // -2 becomes 0 before the trough is worked out, so the trough is 0 at buckets 1 and 2, not -2
    // at bucket 1.
    QTest::newRow("negative-and-zero") << QList<qint64> { 5, -2, 0, 3 } << QList<qint64> { 5, 0, 0, 3 } << qint64(0)
                                       << QList<int> { 1, 2 };
    // Without negatives, a zero is counted as a trough only where it really occurs.
    QTest::newRow("zero-only-at-the-end") << QList<qint64> { 4, 9, 0 } << QList<qint64> { 4, 9, 0 } << qint64(0)
                                          << QList<int> { 2 };
    QTest::newRow("all-positive-untouched") << QList<qint64> { 5, 2, 3, 2 } << QList<qint64> { 5, 2, 3, 2 }
                                            << qint64(2) << QList<int> { 1, 3 };
}

void tst_VCAExportCollector::stayClamp()
{
    QFETCH(QList<qint64>, values);
    QFETCH(QList<qint64>, clamped);
    QFETCH(qint64, trough);
    QFETCH(QList<int>, troughBuckets);
    // Every call, including in and out, gets the same values, which shows that only the stay
    // series is clamped.
    m_database->values = [values](const FakeEventDatabase::Call&) { return values; };
    AreaInfo info;
    info.ruleInfoOfCamList = { { "c1", "", { "Door" } } };
    AreaReport report;
    m_collector->QueryReportOfArea(QDate(2024, 3, 10), QDate(2024, 3, 10), QTime(8, 0), QTime(12, 0), 60, info, report,
                                   0);
    QCOMPARE(report.sumListStay.sumList, clamped);
    QCOMPARE(report.sumListStay.troughVal, trough);
    QList<QDateTime> troughTimes;
    for (int bucket : troughBuckets)
        troughTimes << QDateTime(QDate(2024, 3, 10), QTime(8 + bucket, 0));
    QCOMPARE(report.sumListStay.troughDtList, troughTimes);
    // Entries and exits are counts as the database gives them.
    QCOMPARE(report.sumListIn.sumList, values);
    QCOMPARE(report.sumListOut.sumList, values);
}

// Two days, 10 and 11 March, each 08:00 to 10:00 in hourly buckets. The merged extremes keep every
// time, from either day, that reaches them, written as "dd hh".
void tst_VCAExportCollector::mergeDays_data()
{
    QTest::addColumn<QList<qint64>>("first");
    QTest::addColumn<QList<qint64>>("second");
    QTest::addColumn<qint64>("peak");
    QTest::addColumn<QStringList>("peakTimes");
    QTest::addColumn<qint64>("trough");
    QTest::addColumn<QStringList>("troughTimes");
    // Both days peak at 7, so both times are kept; the trough of 2 occurs on the second day only.
    QTest::newRow("equal-peaks") << QList<qint64> { 7, 3 } << QList<qint64> { 2, 7 } << qint64(7)
                                 << QStringList { "10 08", "11 09" } << qint64(2) << QStringList { "11 08" };
    // A higher peak on the later day replaces the earlier peak times instead of adding to them.
    QTest::newRow("later-higher-peak") << QList<qint64> { 7, 3 } << QList<qint64> { 9, 1 } << qint64(9)
                                       << QStringList { "11 08" } << qint64(1) << QStringList { "11 09" };
    // A lower later peak leaves the first day's peak alone, while an equal trough adds its time to
    // the first day's.
    QTest::newRow("later-lower-peak-equal-trough") << QList<qint64> { 7, 3 } << QList<qint64> { 5, 3 } << qint64(7)
                                                   << QStringList { "10 08" } << qint64(3)
                                                   << QStringList { "10 09", "11 09" };
    // An empty first day contributes nothing, so 6 and 4 come from the second day alone.
    QTest::newRow("empty-first-day") << QList<qint64>() << QList<qint64> { 4, 6 } << qint64(6)
                                     << QStringList { "11 09" } << qint64(4) << QStringList { "11 08" };
}

void tst_VCAExportCollector::mergeDays()
{
    QFETCH(QList<qint64>, first);
    QFETCH(QList<qint64>, second);
    QFETCH(qint64, peak);
    QFETCH(QStringList, peakTimes);
    QFETCH(qint64, trough);
    QFETCH(QStringList, troughTimes);
    const QDate firstDay(2024, 3, 10);
    // Values are chosen by the call's start date; the day-before call on 9 March falls under
    // second but does not touch the merged series.
    m_database->values = [=](const FakeEventDatabase::Call& call) {
        return call.start.date() == firstDay ? first : second;
    };
    AreaInfo info;
    info.ruleInfoOfCamList = { { "c1", "", { "Door" } } };
    AreaReport report;
    m_collector->QueryReportOfArea(firstDay, firstDay.addDays(1), QTime(8, 0), QTime(10, 0), 60, info, report, 0);

    const IEventDatabaseControl::SumListResult& in = report.sumListIn;
    // The days are joined in date order, with one time for each value.
    QCOMPARE(in.sumList, first + second);
    QCOMPARE(in.dtList.size(), in.sumList.size());
    qint64 sum = 0;
    for (qint64 v : first + second)
        sum += v;
    QCOMPARE(in.sumOfAll, sum);
    const auto text = [](const QList<QDateTime>& times) {
        QStringList list;
        for (const QDateTime& t : times)
            list << t.toString("dd hh");
        return list;
    };
    QCOMPARE(in.peakVal, peak);
    QCOMPARE(text(in.peakDtList), peakTimes);
    QCOMPARE(in.troughVal, trough);
    QCOMPARE(text(in.troughDtList), troughTimes);
}

// The fake gives every day of the report the same in and stay series, and the day before its
// own entries. "Duration of stay" is the occupancy of each slice times its length, over the
// entries, in whole minutes; the trend's day before is the same window, cut at now while the
// first day is under way.
void tst_VCAExportCollector::summaryFigures_data()
{
    QTest::addColumn<QDate>("end");
    QTest::addColumn<QTime>("windowStart");
    QTest::addColumn<QTime>("windowEnd");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QDateTime>("now"); // invalid: long after the report's days
    QTest::addColumn<QList<qint64>>("in");
    QTest::addColumn<QList<qint64>>("stay");
    QTest::addColumn<double>("minutes");
    QTest::addColumn<QString>("dayBeforeRange"); // empty: not asked for
    QTest::addColumn<qint64>("dayBeforeEntries");
    const QDate day(2024, 3, 10);
    const QDateTime later;
    // Four visitors from 08:00: two stay half an hour, one an hour, one two hours (240 minutes).
    QTest::newRow("known-stays-hourly") << day << QTime(8, 0) << QTime(11, 0) << 60 << later
                                        << QList<qint64> { 4, 0, 0 } << QList<qint64> { 3, 1, 0 } << 60.0
                                        << "2024-03-09 08:00 2024-03-09 11:00" << qint64(8);
    // One person over 60 minutes over 7 entries is 8.57, which rounds to 9.
    QTest::newRow("rounded-to-whole-minutes") << day << QTime(8, 0) << QTime(9, 0) << 60 << later
                                              << QList<qint64> { 7 } << QList<qint64> { 1 } << 9.0
                                              << "2024-03-09 08:00 2024-03-09 09:00" << qint64(8);
    // The second slice lasts only the 30 minutes up to 09:30: 2×60 + 2×30 = 180, and 180 / 4 = 45.
    QTest::newRow("last-slice-cut-at-window-end") << day << QTime(8, 0) << QTime(9, 30) << 60 << later
                                                  << QList<qint64> { 4, 0 } << QList<qint64> { 2, 2 } << 45.0
                                                  << "2024-03-09 08:00 2024-03-09 09:30" << qint64(8);
    // The -3 counts as 0: 2×60 = 120, and 120 / 2 = 60.
    QTest::newRow("negative-occupancy-counts-nothing") << day << QTime(8, 0) << QTime(10, 0) << 60 << later
                                                       << QList<qint64> { 2, 0 } << QList<qint64> { -3, 2 } << 60.0
                                                       << "2024-03-09 08:00 2024-03-09 10:00" << qint64(8);
    // Without entries there is nothing to divide by, and the figure is 0.
    QTest::newRow("no-entries") << day << QTime(8, 0) << QTime(10, 0) << 60 << later << QList<qint64> { 0, 0 }
                                << QList<qint64> { 3, 3 } << 0.0 << "2024-03-09 08:00 2024-03-09 10:00" << qint64(8);
    // Each day gives 2×60 = 120, so 240 over 4 entries is 60. The trend's day before is the one
    // before the first day.
    QTest::newRow("two-days-day-before-the-first") << day.addDays(1) << QTime(8, 0) << QTime(9, 0) << 60 << later
                                                   << QList<qint64> { 2 } << QList<qint64> { 2 } << 60.0
                                                   << "2024-03-09 08:00 2024-03-09 09:00" << qint64(8);
    // Two 240-minute slices span 22:00 to 06:00: 1×240 + 1×240 = 480, and 480 / 8 = 60.
    QTest::newRow("window-over-midnight") << day << QTime(22, 0) << QTime(6, 0) << 240 << later
                                          << QList<qint64> { 8, 0 } << QList<qint64> { 1, 1 } << 60.0
                                          << "2024-03-09 22:00 2024-03-10 06:00" << qint64(8);
    // The window is cut at 09:30, so slices of 60 and 30 minutes count: 2×60 + 4×30 = 240 over 6
    // entries gives 40. The day before is cut at 09:30 too.
    QTest::newRow("day-under-way") << day << QTime(8, 0) << QTime(12, 0) << 60
                                   << QDateTime(day, QTime(9, 30)) << QList<qint64> { 4, 2, 0, 0 }
                                   << QList<qint64> { 2, 4, 0, 0 } << 40.0 << "2024-03-09 08:00 2024-03-09 09:30"
                                   << qint64(8);
    // With now before the window, no time counts, and the day before is not asked for at all.
    QTest::newRow("window-not-begun") << day << QTime(8, 0) << QTime(12, 0) << 60 << QDateTime(day, QTime(7, 0))
                                      << QList<qint64> { 0, 0, 0, 0 } << QList<qint64> { 0, 0, 0, 0 } << 0.0 << ""
                                      << qint64(0);
}

void tst_VCAExportCollector::summaryFigures()
{
    QFETCH(QDate, end);
    QFETCH(QTime, windowStart);
    QFETCH(QTime, windowEnd);
    QFETCH(int, interval);
    QFETCH(QDateTime, now);
    QFETCH(QList<qint64>, in);
    QFETCH(QList<qint64>, stay);
    QFETCH(double, minutes);
    QFETCH(QString, dayBeforeRange);
    QFETCH(qint64, dayBeforeEntries);
    const QDate start(2024, 3, 10);
    m_database->values = [=](const FakeEventDatabase::Call& call) -> QList<qint64> {
        // Any call that starts before the first report day is the day-before query; its entries
        // are 5 + 3 = 8.
        if (call.start.date() < start)
            return call.kind == "in" ? QList<qint64> { 5, 3 } : QList<qint64>();
        return call.kind == "in" ? in : call.kind == "stay" ? stay : QList<qint64>();
    };
    // A fixed clock is what QueryReportOfArea takes as the present.
    if (now.isValid())
        m_collector->fixedNow = now.toMSecsSinceEpoch();
    AreaInfo info;
    info.ruleInfoOfCamList = { { "c1", "", { "Door" } } };
    AreaReport report;
    m_collector->QueryReportOfArea(start, end, windowStart, windowEnd, interval, info, report, 0);

    QCOMPARE(report.avgResidenceTime, minutes);
    QCOMPARE(report.yesterdaySumOfAllIn, dayBeforeEntries);
    QStringList dayBefore;
    for (const FakeEventDatabase::Call& call : qAsConst(m_database->calls)) {
        if (call.start.date() < start)
            dayBefore << call.kind + ' ' + call.start.toString("yyyy-MM-dd hh:mm") + ' '
                    + call.end.toString("yyyy-MM-dd hh:mm");
    }
    // At most one day-before call, always an "in" one, and none when the window has not begun.
    QCOMPARE(dayBefore, dayBeforeRange.isEmpty() ? QStringList() : QStringList { "in " + dayBeforeRange });
    // The figures travel to the station that asked.
    AreaReport relayed;
    // The figures must survive the map form that a reply travels in.
    relayed.fromVariant(report.toVariant());
    QCOMPARE(relayed.avgResidenceTime, minutes);
    QCOMPARE(relayed.yesterdaySumOfAllIn, dayBeforeEntries);
}

// A query's own local areas get the same figures, "now" being the moment the query started.
void tst_VCAExportCollector::localQueryCarriesSummaryFigures()
{
    m_communication.areas = { area("l1") };
    m_database->values = [](const FakeEventDatabase::Call& call) -> QList<qint64> {
        // Over the whole window, one occupant in the single hourly bucket gives 1×60 / 3 entries =
        // 20 minutes; the day before gives 6 entries.
        if (call.start.date() < QDate(2024, 3, 10))
            return { 6 };
        return call.kind == "in" ? QList<qint64> { 3 } : call.kind == "stay" ? QList<qint64> { 1 } : QList<qint64>();
    };
    QList<qint64> completions;
    // An empty id list selects every area.
    query(*m_collector, {}, completions);
    // Spins the event loop until the completion arrives, up to QtTest's default timeout.
    QTRY_COMPARE(completions.size(), 1);
    QList<AreaReport> reports;
    QVERIFY(m_collector->GetReport(completions.first(), reports, true));
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().avgResidenceTime, 20.0);
    QCOMPARE(reports.first().yesterdaySumOfAllIn, qint64(6));
}

void tst_VCAExportCollector::relayedAreasInReplyOrder()
{
    // Areas with a relay path go out by relay, one request each; only l1 is computed here.
    m_communication.areas = { area("r1", "station-2"), area("l1"), area("r2", "station-3") };
    QList<qint64> completions;
    const qint64 id = query(*m_collector, {}, completions);
    // Nothing can complete while two relayed areas are outstanding.
    QVERIFY(completions.isEmpty());
    QCOMPARE(m_relay.requests.size(), 2);

    const FakeRelay::Request& request = m_relay.requests.first();
    // The request goes to the collector's own plug-in id under the request name given to Init,
    // with flag 1.
    QCOMPARE(request.target, QString(ownId));
    QCOMPARE(request.name, QString("QueryReportOfArea"));
    QCOMPARE(request.flag, 1);
    QCOMPARE(request.path, QString("station-2"));
    const QVariantList payload = request.payload.toList();
    // The seven items are the start date, the end date, the area map, the window start, the window
    // end, the interval and the raw counter flag. Their types are fixed so that the remote station
    // can read them.
    QCOMPARE(payload.size(), 7);
    const QList<int> types { QMetaType::QDate, QMetaType::QDate, QMetaType::QVariantMap, QMetaType::QTime,
                             QMetaType::QTime, QMetaType::Int, QMetaType::Int };
    for (int i = 0; i < payload.size(); ++i)
        QCOMPARE(payload.at(i).userType(), types.at(i));
    QCOMPARE(payload.at(0).toDate(), QDate(2024, 3, 10));
    QCOMPARE(payload.at(3).toTime(), QTime(0, 0));
    QCOMPARE(payload.at(4).toTime(), QTime(23, 59, 59, 999));
    QCOMPARE(payload.at(5).toInt(), 60);
    QCOMPARE(payload.at(6).toInt(), 0);
    AreaInfo sent;
    sent.fromVariant(payload.at(2));
    QCOMPARE(sent.areaID, QString("r1"));
    QCOMPARE(sent.stationRelayPath, QString("station-2"));
    QCOMPARE(sent.ruleInfoOfCamList.first().ruleNameList, QStringList { "Door" });

    // The local area comes from the worker; the relayed ones come in as they are answered.
    QTRY_COMPARE(reportNames(*m_collector, id), QStringList { "Area l1" });
    // Four calls are exactly one local area's worth, so no relayed area was computed here.
    QCOMPARE(m_database->calls.size(), 4);
    m_relay.answerLater("station-3", true, "0", remoteReport("Remote 2", 2.5));
    QTRY_COMPARE(m_relay.delivered, 1);
    QList<AreaReport> reports;
    QVERIFY(m_collector->GetReport(id, reports, false));
    // Relayed reports follow the local ones in reply order: station-3 answered first, so Remote 2
    // comes before Remote 1.
    QCOMPARE(names(reports), (QStringList { "Area l1", "Remote 2" }));
    QVERIFY(completions.isEmpty()); // one reply still outstanding
    m_relay.answerLater("station-2", true, "0", remoteReport("Remote 1"));
    QTRY_COMPARE(completions, QList<qint64> { id });
    QVERIFY(m_collector->GetReport(id, reports, true));
    QCOMPARE(names(reports), (QStringList { "Area l1", "Remote 2", "Remote 1" }));
    // A relayed report is kept as it came, figures and series included.
    QCOMPARE(reports.at(1).avgResidenceTime, 2.5);
    QCOMPARE(reports.at(1).sumListIn.sumList, (QList<qint64> { 4, 5 }));
    QCOMPARE(completions.size(), 1);
}

// Three ways a relayed area fails: a successful reply with code "-1", an unsuccessful reply, and a
// request the relay refuses at once.
void tst_VCAExportCollector::relayFailures_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("code");
    QTest::newRow("reply-code-minus-1") << false << true << "-1";
    QTest::newRow("reply-not-successful") << false << false << "0";
    QTest::newRow("relay-refuses-request") << true << false << "";
}

void tst_VCAExportCollector::relayFailures()
{
    QFETCH(bool, refused);
    QFETCH(bool, success);
    QFETCH(QString, code);
    m_communication.areas = { area("r1", "station-2"), area("l1"), area("r2", "station-3") };
    if (refused)
        m_relay.refusedPaths << "station-2";
    QList<qint64> completions;
    query(*m_collector, {}, completions);
    // A refused request is not kept, so only station-3 is asked.
    QCOMPARE(m_relay.requests.size(), refused ? 1 : 2);
    if (!refused)
        m_relay.answerLater("station-2", success, code, remoteReport("Remote 1"));
    m_relay.answerLater("station-3", true, "0", remoteReport("Remote 2"));
    QTRY_COMPARE(completions.size(), 1);
    QList<AreaReport> reports;
    QVERIFY(m_collector->GetReport(completions.first(), reports, true));
    // In every case the query still completes, and the failed area contributes no report.
    QCOMPARE(names(reports), (QStringList { "Area l1", "Remote 2" }));
}

// Reports follow the lookup's area order, not the order of the requested ids. Unknown ids and ids
// in a different case select nothing, and a failed lookup gives an empty report that still
// completes.
void tst_VCAExportCollector::completesLaterOnce_data()
{
    QTest::addColumn<bool>("lookupRuns");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("reports");
    QTest::newRow("all-local-in-area-order") << true << QStringList() << QStringList { "Area l1", "Area l2", "Area l3" };
    QTest::newRow("requested-subset") << true << QStringList { "l3", "l1" } << QStringList { "Area l1", "Area l3" };
    QTest::newRow("ids-naming-no-known-area") << true << QStringList { "nobody" } << QStringList();
    QTest::newRow("ids-are-case-sensitive") << true << QStringList { "L1" } << QStringList();
    QTest::newRow("area-lookup-fails") << false << QStringList() << QStringList();
}

void tst_VCAExportCollector::completesLaterOnce()
{
    QFETCH(bool, lookupRuns);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, reports);
    m_communication.runs = lookupRuns;
    m_communication.areas = { area("l1"), area("l2"), area("l3") };
    QList<qint64> completions;
    // Starts true, so the check fails unless the callback ran and saw that QueryReport had already
    // returned.
    bool completedBeforeReturn = true;
    query(*m_collector, ids, completions, &completedBeforeReturn);
    QTRY_COMPARE(completions.size(), 1);
    QVERIFY(!completedBeforeReturn);
    // One more pass of the event loop, to catch a second completion.
    QCoreApplication::processEvents();
    QCOMPARE(completions.size(), 1);
    QList<AreaReport> collected;
    QVERIFY(m_collector->GetReport(completions.first(), collected, true));
    QCOMPARE(names(collected), reports);
}

void tst_VCAExportCollector::localQueriesLeaveTheEventLoopFree()
{
    m_communication.areas = { area("l1") };
    // The gate holds the worker inside its first database call, as a long report would.
    m_database->gated = true;
    QList<QThread*> completionThreads;
    m_collector->QueryReport(
        QDate(2024, 3, 10), QDate(2024, 3, 10), {},
        [&completionThreads](qint64) { completionThreads << QThread::currentThread(); }, 0, 60, QTime(0, 0),
        QTime(23, 59, 59, 999));
    bool timerFired = false;
    // A zero timer that fires shows the event loop runs while the query is held.
    QTimer::singleShot(0, [&timerFired] { timerFired = true; });
    QTRY_VERIFY(timerFired);
    // The first call of the only local area is held at the gate.
    QTRY_COMPARE(m_database->waiting.load(), 1); // the query is still held at the gate
    QVERIFY(completionThreads.isEmpty());

    m_database->openGate();
    QTRY_COMPARE(completionThreads.size(), 1);
    // The completion arrives on the event loop's thread, although the computation ran elsewhere.
    QCOMPARE(completionThreads.first(), QThread::currentThread());
    QCOMPARE(m_database->calls.size(), 4);
    // Every database call was made off the test thread.
    for (const FakeEventDatabase::Call& call : qAsConst(m_database->calls))
        QVERIFY(call.thread != QThread::currentThread());
    QCoreApplication::processEvents();
    QCOMPARE(completionThreads.size(), 1);
}

// Completion waits for both sides, and the local reports come first whichever side finishes first.
void tst_VCAExportCollector::localAndRelayedInAreaOrderWhicheverIsFirst_data()
{
    QTest::addColumn<bool>("localFirst");
    QTest::newRow("local-areas-done-first") << true;
    QTest::newRow("relayed-reply-first") << false;
}

void tst_VCAExportCollector::localAndRelayedInAreaOrderWhicheverIsFirst()
{
    QFETCH(bool, localFirst);
    m_communication.areas = { area("r1", "station-2"), area("l1"), area("l2") };
    m_database->gated = true;
    QList<qint64> completions;
    const qint64 id = query(*m_collector, {}, completions);
    QTRY_COMPARE(m_database->waiting.load(), 1);
    if (localFirst) {
        m_database->openGate();
        // The local reports are readable before completion, while the relayed area is outstanding.
        QTRY_COMPARE(reportNames(*m_collector, id), (QStringList { "Area l1", "Area l2" }));
        QVERIFY(completions.isEmpty()); // the relayed area is still out
        m_relay.answerLater("station-2", true, "0", remoteReport("Remote 1"));
    } else {
        m_relay.answerLater("station-2", true, "0", remoteReport("Remote 1"));
        QTRY_COMPARE(m_relay.delivered, 1);
        QVERIFY(completions.isEmpty()); // the local areas are still being computed
        m_database->openGate();
    }
    QTRY_COMPARE(completions, QList<qint64> { id });
    QCOMPARE(reportNames(*m_collector, id), (QStringList { "Area l1", "Area l2", "Remote 1" }));
    QCoreApplication::processEvents();
    QCOMPARE(completions.size(), 1);
}

void tst_VCAExportCollector::destroyedWhileQueryingNeverCompletes()
{
    m_communication.areas = { area("l1"), area("l2") };
    m_database->gated = true;
    QList<qint64> completions;
    query(*m_collector, {}, completions);
    QTRY_COMPARE(m_database->waiting.load(), 1);
    // The worker goes on while the collector is destroyed, which waits for it and drops its answer.
    m_database->openGate();
    // The worker may still be in its remaining calls; destruction waits for it.
    m_collector.reset();
    // Two passes flush any completion that could have been queued.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(completions.isEmpty());
    // After destruction, no call is left waiting at the gate.
    QCOMPARE(m_database->waiting.load(), 0);
}

void tst_VCAExportCollector::getReportTakeOrCopy()
{
    m_communication.areas = { area("l1") };
    QList<qint64> completions;
    const qint64 id = query(*m_collector, {}, completions);
    QTRY_COMPARE(completions.size(), 1);
    QList<AreaReport> reports;
    QVERIFY(m_collector->GetReport(id, reports, false));
    // Copying twice leaves one report, not two, so GetReport replaces the caller's list rather
    // than appending to it.
    QVERIFY(m_collector->GetReport(id, reports, false));
    QCOMPARE(names(reports), QStringList { "Area l1" });
    reports.clear();
    QVERIFY(m_collector->GetReport(id, reports, true));
    QCOMPARE(names(reports), QStringList { "Area l1" });
    // Taken: the query is gone, and the caller's list is left as it was.
    QVERIFY(!m_collector->GetReport(id, reports, true));
    QCOMPARE(names(reports), QStringList { "Area l1" });
    // An id that no query has fails too.
    QVERIFY(!m_collector->GetReport(id + 1000000, reports, false));
}

void tst_VCAExportCollector::repliesAfterTheQueryIsGone()
{
    m_communication.areas = { area("r1", "station-2"), area("r2", "station-3") };
    QList<qint64> completions;
    const qint64 id = query(*m_collector, {}, completions);
    m_relay.answerLater("station-2", true, "0", remoteReport("Remote 1"));
    QTRY_COMPARE(m_relay.delivered, 1);
    // Taken before the second reply: that reply finds no query and completes nothing.
    QList<AreaReport> reports;
    // A query can be taken before it completes; the caller then gets only what has arrived so far.
    QVERIFY(m_collector->GetReport(id, reports, true));
    QCOMPARE(names(reports), QStringList { "Remote 1" });
    m_relay.answerLater("station-3", true, "0", remoteReport("Remote 2"));
    QTRY_COMPARE(m_relay.delivered, 2);
    QVERIFY(completions.isEmpty());
    QVERIFY(!m_collector->GetReport(id, reports, false));

    // A collector let go before its replies come must not be reached by them.
    m_relay.requests.clear();
    query(*m_collector, {}, completions);
    m_relay.answerLater("station-2", true, "0", remoteReport("Remote 1"));
    m_relay.answerLater("station-3", true, "0", remoteReport("Remote 2"));
    m_collector.reset();
    // All four replies ran, two of them after the collector was gone, and none of them completed
    // anything.
    QTRY_COMPARE(m_relay.delivered, 4);
    QVERIFY(completions.isEmpty());
}

void tst_VCAExportCollector::queryIdsUniqueInTheSameMillisecond()
{
    m_communication.areas = { area("l1") };
    // Both queries and the other collector read the same millisecond, so the ids cannot come from
    // the clock alone. The return values of query() are not used, since every reading is the same.
    m_collector->stopClock();
    QList<qint64> completions;
    query(*m_collector, {}, completions);
    m_communication.areas = { area("l2") };
    query(*m_collector, {}, completions);

    // Another collector of the process, in the same millisecond too.
    TestCollector other;
    QVERIFY(other.Init(&m_tools, ownId, "QueryReportOfArea"));
    // Same fixed time, for a separate collector in the same process.
    other.fixedNow = m_collector->fixedNow;
    m_communication.areas = { area("l3") };
    QList<qint64> otherCompletions;
    query(other, {}, otherCompletions);
    QTRY_COMPARE(completions.size(), 2);
    QTRY_COMPARE(otherCompletions.size(), 1);

    // The workers may finish in any order; each id still finds its own area.
    QMap<QString, qint64> idOf;
    for (qint64 id : qAsConst(completions)) {
        const QStringList areaNames = reportNames(*m_collector, id);
        QCOMPARE(areaNames.size(), 1);
        idOf.insert(areaNames.first(), id);
    }
    // value(0) yields an empty name instead of failing on an empty list.
    idOf.insert(reportNames(other, otherCompletions.first()).value(0), otherCompletions.first());
    QCOMPARE(idOf.keys(), (QStringList { "Area l1", "Area l2", "Area l3" }));
    QCOMPARE(idOf.value("Area l1"), m_collector->fixedNow); // still the time while it is free
    const QList<qint64> ids = idOf.values();
    // Three distinct ids, across both collectors.
    QCOMPARE(QSet<qint64>(ids.cbegin(), ids.cend()).size(), 3);
}

QTEST_GUILESS_MAIN(tst_VCAExportCollector)
#include "tst_vcaexportcollector.moc"
