// Area lookup through the people-counting plug-in: the call it makes and how replies are read.

#include "AreaInfoControl.h"
#include "ILocalPluginCommunication.h"

#include <QtTest>

namespace {

// Answers every invocation with a chosen reply, as a loaded people-counting plug-in would.
class FakeLocalCommunication : public ILocalPluginCommunication
{
public:
    // When false, every invocation fails and leaves the return slot untouched.
    bool runs = true;
    // Copied into the caller's return slot on each successful invocation; a default QVariant is an
    // empty reply.
    QVariant reply;
    // The fields from here on record the latest invocation, so a test can check what the control
    // asked for and how.
    int calls = 0;
    QString pluginId;
    QByteArray method;
    QByteArray returnType;
    int argumentCount = -1;

    // Treats the return argument as a QVariant; the invocation test checks that the control passes
    // one.
    bool InvokePluginMethod(const QString& id, const char* name, QGenericReturnArgument ret,
                            QList<QGenericArgument> args) override
    {
        ++calls;
        pluginId = id;
        method = name;
        returnType = ret.name();
        argumentCount = args.size();
        if (!runs)
            return false;
        *static_cast<QVariant*>(ret.data()) = reply;
        return true;
    }
};

// Builds a camera in the form the people-counting plug-in replies with: its id, its name, and one
// map per rule whose "name" the control reads. With withRuleKey false the rule list key is left
// out entirely, which must read as a camera without rules.
QVariantMap camera(const QString& id, const QString& name, const QStringList& rules, bool withRuleKey = true)
{
    QVariantMap map { { "camIDRole", id }, { "nameRole", name } };
    if (withRuleKey) {
        QVariantList ruleMaps;
        for (const QString& rule : rules)
            ruleMaps << QVariantMap { { "name", rule }, { "type", "line" } };
        map.insert("ruleInfoListRole", ruleMaps);
    }
    return map;
}

// The keys of an area in the plug-in's reply; they differ from the keys of AreaInfo's own map
// form.
QVariantMap area(const QString& id, const QString& name, const QString& relayPath, const QVariantList& cameras)
{
    return { { "areaID", id }, { "areaName", name }, { "stationRelayPath", relayPath }, { "selectedRules", cameras } };
}

// "id|name|path|cam:camName:rule+rule,..." per area, to compare whole lookups in one line.
QStringList describe(const QList<AreaInfo>& areas)
{
    QStringList lines;
    for (const AreaInfo& a : areas) {
        QStringList cameras;
        // A camera without rules still ends in a colon, as in "c3:Stairs:".
        for (const RuleInfoOfCam& c : a.ruleInfoOfCamList)
            cameras << c.camID + ':' + c.camName + ':' + c.ruleNameList.join('+');
        // An area with an empty path and no cameras reads "a1|Shop||"; one with every field empty
        // reads "|||".
        lines << a.areaID + '|' + a.areaName + '|' + a.stationRelayPath + '|' + cameras.join(',');
    }
    return lines;
}

} // namespace

class tst_AreaInfoControl : public QObject
{
    Q_OBJECT

private slots:
    void invocation();
    void replyParsing_data();
    void replyParsing();
    void appendsAfterExistingRecords();
    void invocationFails();
    void byId_data();
    void byId();
};

// Even an empty reply counts as a successful lookup, so only the shape of the call is checked
// here.
void tst_AreaInfoControl::invocation()
{
    FakeLocalCommunication communication;
    AreaInfoControl control;
    control.SetLocalPluginCommunication(&communication);
    QList<AreaInfo> areas;
    QVERIFY(control.QueryAreaInfo(areas));
    // The lookup must go to this fixed plug-in id, by name, with a QVariant return and no
    // arguments.
    QCOMPARE(communication.pluginId, QString("7D2E94A1C6B84F03A5E9B1C2D8F07E46"));
    QCOMPARE(communication.method, QByteArray("queryAreaInfo"));
    QCOMPARE(communication.returnType, QByteArray("QVariant"));
    QCOMPARE(communication.argumentCount, 0);
}

// Each row is a raw reply and the describe() lines that the records read from it must give.
void tst_AreaInfoControl::replyParsing_data()
{
    QTest::addColumn<QVariant>("reply");
    QTest::addColumn<QStringList>("expected");
    // Rule names keep their order and the empty relay path stays empty. The second area has one
    // camera with a rule and one whose rule list is empty; both still give a camera entry.
    QTest::newRow("two-areas-first-local")
        << QVariant(QVariantList { area("a1", "Shop", "", { camera("c1", "Door", { "Door", "Gate" }) }),
                                   area("a2", "Mall", "station-2", { camera("c2", "Lift", { "L" }),
                                                                     camera("c3", "Stairs", {}) }) })
        << QStringList { "a1|Shop||c1:Door:Door+Gate", "a2|Mall|station-2|c2:Lift:L,c3:Stairs:" };
    QTest::newRow("camera-without-rule-key")
        << QVariant(QVariantList { area("a1", "Shop", "", { camera("c1", "Door", {}, false) }) })
        << QStringList { "a1|Shop||c1:Door:" };
    // Each element of the list gives exactly one record, so a number yields a record with every
    // field empty.
    QTest::newRow("element-not-a-map") << QVariant(QVariantList { 42 }) << QStringList { "|||" };
    // Absent keys read as empty strings, and absent cameras as no cameras.
    QTest::newRow("missing-keys") << QVariant(QVariantList { QVariantMap { { "areaID", "x" } } })
                                  << QStringList { "x|||" };
    // A reply that is not a list, is empty or has no value gives no records, yet the lookup still
    // counts as a success.
    QTest::newRow("not-a-list") << QVariant(7) << QStringList();
    QTest::newRow("empty-list") << QVariant(QVariantList()) << QStringList();
    QTest::newRow("no-value") << QVariant() << QStringList();
}

void tst_AreaInfoControl::replyParsing()
{
    QFETCH(QVariant, reply);
    QFETCH(QStringList, expected);
    FakeLocalCommunication communication;
    communication.reply = reply;
    AreaInfoControl control;
    control.SetLocalPluginCommunication(&communication);
    QList<AreaInfo> areas;
    QVERIFY(control.QueryAreaInfo(areas));
    QCOMPARE(describe(areas), expected);
}

// QueryAreaInfo appends to the list it is given instead of replacing it.
void tst_AreaInfoControl::appendsAfterExistingRecords()
{
    FakeLocalCommunication communication;
    communication.reply = QVariantList { area("a1", "Shop", "", {}) };
    AreaInfoControl control;
    control.SetLocalPluginCommunication(&communication);
    QList<AreaInfo> areas;
    QVERIFY(control.QueryAreaInfo(areas));
    QVERIFY(control.QueryAreaInfo(areas)); // asks again rather than caching
    QCOMPARE(communication.calls, 2);
    QCOMPARE(describe(areas), (QStringList { "a1|Shop||", "a1|Shop||" }));
}

// A failed lookup returns false and must not touch the caller's list: the one record put there
// beforehand stays.
void tst_AreaInfoControl::invocationFails()
{
    FakeLocalCommunication communication;
    communication.runs = false;
    AreaInfoControl control;
    control.SetLocalPluginCommunication(&communication);
    QList<AreaInfo> areas { AreaInfo() };
    QVERIFY(!control.QueryAreaInfo(areas));
    QCOMPARE(areas.size(), 1);

    AreaInfoControl unset; // the host offers no local plug-in communication
    // Without a communication service, both the full lookup and the lookup by id fail.
    QVERIFY(!unset.QueryAreaInfo(areas));
    AreaInfo info;
    QVERIFY(!unset.QueryAreaInfoById("a1", info));
}

// When no area is found, the record passed in keeps its previous values, "old|Old|old-path|".
void tst_AreaInfoControl::byId_data()
{
    QTest::addColumn<bool>("runs");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("expected");
    // The reply holds "a2" twice; the first match in reply order wins, with its cameras.
    QTest::newRow("first-of-two-equal-ids") << true << "a2" << true << "a2|Mall|station-2|c2:Lift:L";
    QTest::newRow("first-area") << true << "a1" << true << "a1|Shop||";
    // Ids are compared case-sensitively, so "A2" finds nothing.
    QTest::newRow("letter-case-differs") << true << "A2" << false << "old|Old|old-path|";
    QTest::newRow("unknown-id") << true << "zz" << false << "old|Old|old-path|";
    QTest::newRow("invocation-fails") << false << "a1" << false << "old|Old|old-path|";
}

void tst_AreaInfoControl::byId()
{
    QFETCH(bool, runs);
    QFETCH(QString, id);
    QFETCH(bool, found);
    QFETCH(QString, expected);
    FakeLocalCommunication communication;
    communication.runs = runs;
    // The same reply serves every row; only whether the invocation runs and the id that is asked
    // for change.
    communication.reply = QVariantList { area("a1", "Shop", "", {}),
                                         area("a2", "Mall", "station-2", { camera("c2", "Lift", { "L" }) }),
                                         area("a2", "Second", "", {}) };
    AreaInfoControl control;
    control.SetLocalPluginCommunication(&communication);
    // Filled in beforehand, so that a lookup that finds nothing can be told apart from one that
    // overwrote the record.
    AreaInfo info { "old", "Old", "old-path", {} };
    QCOMPARE(control.QueryAreaInfoById(id, info), found);
    QCOMPARE(describe({ info }), QStringList { expected });
}

// Runs with a QCoreApplication, because no GUI is needed.
QTEST_GUILESS_MAIN(tst_AreaInfoControl)
#include "tst_areainfocontrol.moc"
