// The people-counting plug-in as the host runs it: loaded from its library, given the site's
// areas by the host, and asked for them the way the report plug-in's area lookup asks.

#include "IPluginObjectBase.h"
#include "LocalPluginCommunication.h"
#include "PluginQuorvexCommon.h"
#include "SiteConfig.h"

#include <QJsonObject>
#include <QPluginLoader>
#include <QtTest>

namespace {

// The id through which m_communication finds the plug-in object.
constexpr const char* footfallId = PluginQuorvexCommon::FootfallPluginId;

// Builds one camera in the form toAreaInfo gives, to compare replies against.
QVariantMap camera(const QString& id, const QString& name, const QStringList& rules)
{
    QVariantList ruleInfoList;
    for (const QString& rule : rules)
        ruleInfoList.append(QVariantMap { { "name", rule } });
    return { { "camIDRole", id }, { "nameRole", name }, { "ruleInfoListRole", ruleInfoList } };
}

// Builds one area of the reply form; cameras go under "selectedRules".
QVariantMap area(const QString& id, const QString& name, const QString& relayPath, const QVariantList& cameras)
{
    return { { "areaID", id }, { "areaName", name }, { "stationRelayPath", relayPath }, { "selectedRules", cameras } };
}

} // namespace

// The plug-in is loaded once for every test, and its areas persist between tests, so each test
// hands over a site of its own first.
class tst_PluginFootfallSrv : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answersTheSitesAreas_data();
    void answersTheSitesAreas();
    void answersTheDemoSite();
    void refusesAMalformedSite_data();
    void refusesAMalformedSite();

private:
    QVariantList queryAreaInfo();
    void handOver(const SiteConfig& site);

    QPluginLoader m_loader { QStringLiteral(FOOTFALL_PLUGIN_PATH) };
    QObject* m_plugin = nullptr;
    // Resolves only the footfall id, to m_plugin, and any other id to nullptr; m_plugin stays null
    // until initTestCase has run.
    LocalPluginCommunication m_communication { [this](const QString& id) {
        return id == QLatin1String(footfallId) ? m_plugin : nullptr;
    } };
};

void tst_PluginFootfallSrv::initTestCase()
{
    // The metadata is read before any instance exists, so a wrong IID or PluginID fails before the
    // object is built.
    const QJsonObject metaData = m_loader.metaData();
    QCOMPARE(metaData.value("IID").toString(), QString(PLUGIN_SERVER_INTERFACE_ID));
    QCOMPARE(metaData.value("MetaData").toObject().value("PluginID").toString(), QString(footfallId));
    auto plugin = qobject_cast<IPluginObjectBase*>(m_loader.instance());
    QVERIFY2(plugin, qPrintable(m_loader.errorString()));
    // nullptr is passed because InitialPluginBase does not use its tools.
    QVERIFY(plugin->InitialPluginBase(nullptr));
    m_plugin = plugin;
}

void tst_PluginFootfallSrv::cleanupTestCase()
{
    // Unloading also deletes the instance the loader made.
    m_loader.unload();
}

QVariantList tst_PluginFootfallSrv::queryAreaInfo()
{
    // The report plug-in's call: no arguments, the answer in a QVariant.
    QVariant reply;
    // A failed call returns a one-element list, so it cannot compare equal to an empty expected
    // reply such as the no-areas row.
    if (!m_communication.InvokePluginMethod(footfallId, "queryAreaInfo", Q_RETURN_ARG(QVariant, reply), {}))
        return { "invocation failed" };
    return reply.toList();
}

void tst_PluginFootfallSrv::handOver(const SiteConfig& site)
{
    QString error;
    // QVERIFY2 returns only from this helper; the test is marked failed, but the caller's next
    // line still runs.
    QVERIFY2(site.handAreasTo(m_communication, &error), qPrintable(error));
}

void tst_PluginFootfallSrv::answersTheSitesAreas_data()
{
    QTest::addColumn<QByteArray>("siteFile");
    QTest::addColumn<QVariantList>("expected");

    // The own station is "north"; "south" is another station.
    const QByteArray stations = R"("station": "north", "stations": [{"name": "south", "host": "127.0.0.1"}])";
    // Area a2 names the own station, so its relay path is empty too.
    QTest::newRow("own-areas-have-an-empty-relay-path")
        << "{" + stations + R"(, "areas": [
               {"id": "a1", "name": "Entrance", "cameras": [{"id": "c1", "name": "Door", "rules": ["Door"]}]},
               {"id": "a2", "name": "Exit", "station": "north",
                "cameras": [{"id": "c2", "name": "Gate", "rules": ["Door"]}]}]})"
        << QVariantList { area("a1", "Entrance", "", { camera("c1", "Door", { "Door" }) }),
                          area("a2", "Exit", "", { camera("c2", "Gate", { "Door" }) }) };
    // An area of the other station gets that station's name, "south", as its relay path.
    QTest::newRow("area-of-another-station-is-relayed-to-it")
        << "{" + stations + R"(, "areas": [
               {"id": "s1", "name": "South hall", "station": "south",
                "cameras": [{"id": "c9", "name": "Hall", "rules": ["Door"]}]}]})"
        << QVariantList { area("s1", "South hall", "south", { camera("c9", "Hall", { "Door" }) }) };
    QTest::newRow("cameras-and-rules-keep-their-order")
        << "{" + stations + R"(, "areas": [{"id": "a1", "name": "Mall", "cameras": [
               {"id": "c2", "name": "West", "rules": ["Line", "Door"]},
               {"id": "c1", "name": "East", "rules": ["Door"]}]}]})"
        << QVariantList { area("a1", "Mall", "", { camera("c2", "West", { "Line", "Door" }),
                                                   camera("c1", "East", { "Door" }) }) };
    // Without names, areas and cameras are named by their ids.
    QTest::newRow("names-default-to-ids")
        << "{" + stations + R"(, "areas": [{"id": "a1", "cameras": [{"id": "c1", "rules": ["Door"]}]}]})"
        << QVariantList { area("a1", "a1", "", { camera("c1", "c1", { "Door" }) }) };
    // A site with no "areas" key gives an empty reply.
    QTest::newRow("no-areas") << "{" + stations + "}" << QVariantList();
}

void tst_PluginFootfallSrv::answersTheSitesAreas()
{
    QFETCH(QByteArray, siteFile);
    QFETCH(QVariantList, expected);
    SiteConfig site;
    QString error;
    QVERIFY2(SiteConfig::parse(siteFile, QDir::tempPath(), &site, &error), qPrintable(error));
    handOver(site);
    QCOMPARE(queryAreaInfo(), expected);
}

void tst_PluginFootfallSrv::answersTheDemoSite()
{
    // The demo site: three own areas, two cameras each, every camera with the one rule "Door".
    handOver(SiteConfig::demo());
    const QVariantList areas = queryAreaInfo();
    QCOMPARE(areas.size(), 3);
    for (const QVariant& item : areas) {
        const QVariantMap map = item.toMap();
        QCOMPARE(map.value("stationRelayPath").toString(), QString());
        const QVariantList cameras = map.value("selectedRules").toList();
        QCOMPARE(cameras.size(), 2);
        const QVariant doorRule = QVariantList { QVariantMap { { "name", "Door" } } };
        for (const QVariant& cameraMap : cameras)
            QCOMPARE(cameraMap.toMap().value("ruleInfoListRole"), doorRule);
    }
}

void tst_PluginFootfallSrv::refusesAMalformedSite_data()
{
    QTest::addColumn<QVariantMap>("site");
    const QVariantMap goodCamera { { "id", "c1" }, { "rules", QStringList { "Door" } } };
    // Valid pieces, so that each row below breaks only one thing.
    const QVariantMap goodArea { { "id", "a9" }, { "cameras", QVariantList { goodCamera } } };
    QTest::newRow("areas-not-a-list") << QVariantMap { { "areas", "a1" } };
    // A good area comes before the bad one, so the refusal must also drop the area already read.
    QTest::newRow("area-not-a-map") << QVariantMap { { "areas", QVariantList { goodArea, "a2" } } };
    QTest::newRow("area-without-id") << QVariantMap { { "areas", QVariantList { QVariantMap { { "name", "x" } } } } };
    QTest::newRow("cameras-not-a-list")
        << QVariantMap { { "areas", QVariantList { QVariantMap { { "id", "a1" }, { "cameras", "c1" } } } } };
    QTest::newRow("camera-without-id")
        << QVariantMap { { "areas", QVariantList { QVariantMap {
               { "id", "a1" }, { "cameras", QVariantList { QVariantMap { { "name", "c" } } } } } } } };
    // Two areas with id "a9".
    QTest::newRow("same-area-twice") << QVariantMap { { "areas", QVariantList { goodArea, goodArea } } };
}

void tst_PluginFootfallSrv::refusesAMalformedSite()
{
    QFETCH(QVariantMap, site);
    // The demo site is handed over first so that there are areas whose survival can be checked.
    handOver(SiteConfig::demo());
    const QVariantList before = queryAreaInfo();
    // Starts true so that the check below shows setSite returned false.
    bool accepted = true;
    // The map goes straight to setSite, past SiteConfig, so forms SiteConfig would not produce
    // reach the plug-in.
    QVERIFY(m_communication.InvokePluginMethod(footfallId, "setSite", Q_RETURN_ARG(bool, accepted),
                                               { Q_ARG(QVariantMap, site) }));
    QVERIFY(!accepted);
    // A refused site leaves the demo areas exactly as they were.
    QCOMPARE(queryAreaInfo(), before);
}

QTEST_GUILESS_MAIN(tst_PluginFootfallSrv)
#include "tst_pluginfootfallsrv.moc"
