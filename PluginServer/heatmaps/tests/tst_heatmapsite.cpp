// Heatmap cameras from the site file to the heatmap store: the camera keys and their defects,
// which cameras count as this station's heatmap cameras, and the store's list after a start.

#include "HeatmapCameras.h"
#include "HeatmapStore.h"
#include "SiteConfig.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Site of station north. Area a1 has no station key, yet its c1 and c3 are expected among this
// station's heatmap cameras. Area a2 repeats c1 under another name and adds c4 with only a field
// of view. Area a3 belongs to south.
const char heatmapSite[] = R"({
  "station": "north",
  "stations": [{"name": "south", "host": "10.0.0.12"}],
  "areas": [
    {"id": "a1", "cameras": [
      {"id": "c1", "name": "Floor", "rules": ["Door"], "heatmap": true, "fov": {"width": 1920, "height": 1080}},
      {"id": "c2", "rules": ["Door"], "heatmap": false},
      {"id": "c3", "rules": ["Door"], "heatmap": true}]},
    {"id": "a2", "station": "north", "cameras": [
      {"id": "c1", "name": "Floor again", "rules": ["Door"], "heatmap": true},
      {"id": "c4", "rules": ["Door"], "fov": {"width": 640, "height": 480}}]},
    {"id": "a3", "station": "south", "cameras": [{"id": "c9", "rules": ["Door"], "heatmap": true}]}
  ]
})";

// Wraps the given camera keys in a one-area, one-camera site, so every defect's path starts
// areas[0].cameras[0]. The keys must be a JSON fragment with no trailing comma, because the
// closing brace follows them directly.
QByteArray withCamera(const QByteArray& keys)
{
    return R"({"station": "n", "areas": [{"id": "a", "cameras": [{"id": "c", "rules": ["Door"], )" + keys + "}]}]}";
}

} // namespace

class tst_HeatmapSite : public QObject
{
    Q_OBJECT

private slots:
    void cameraKeysRead();
    void cameraKeyDefects_data();
    void cameraKeyDefects();
    void ownHeatmapCamerasOnce();
    void storeListsTheSiteCameras();
};

void tst_HeatmapSite::cameraKeysRead()
{
    SiteConfig site;
    QString error;
    QVERIFY2(SiteConfig::parse(heatmapSite, "/tmp", &site, &error), qPrintable(error));
    // areas[0] is a1, and its first camera sets both the flag and the field of view.
    const SiteCamera& marked = site.areas[0].cameras[0];
    QVERIFY(marked.heatmap);
    QCOMPARE(marked.fovWidth, 1920);
    QCOMPARE(marked.fovHeight, 1080);
    QVERIFY(!site.areas[0].cameras[1].heatmap);
    // c3 has no fov key, so its width reads as 0.
    QCOMPARE(site.areas[0].cameras[2].fovWidth, 0);
    // A field of view alone does not make a heatmap camera.
    QVERIFY(!site.areas[1].cameras[1].heatmap);
    QCOMPARE(site.areas[1].cameras[1].fovWidth, 640);
}

void tst_HeatmapSite::cameraKeyDefects_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expected");
    // Only a JSON boolean is accepted for heatmap; text and numbers fail even when they could be
    // read as true.
    QTest::newRow("heatmap-as-text") << withCamera(R"("heatmap": "yes")")
                                     << "areas[0].cameras[0].heatmap: must be true or false";
    QTest::newRow("heatmap-as-number") << withCamera(R"("heatmap": 1)")
                                       << "areas[0].cameras[0].heatmap: must be true or false";
    QTest::newRow("fov-not-an-object") << withCamera(R"("fov": [640, 480])") << "areas[0].cameras[0].fov: must be an object";
    // A width without a height is reported on fov itself, not on the missing key.
    QTest::newRow("fov-without-height") << withCamera(R"("fov": {"width": 640})")
                                        << "areas[0].cameras[0].fov: needs both width and height";
    // The range is 1 to 65535, so 0 fails; 480.5 below fails as a fraction even though it is
    // within range.
    QTest::newRow("fov-width-zero") << withCamera(R"("fov": {"width": 0, "height": 480})")
                                    << "areas[0].cameras[0].fov.width: must be a whole number from 1 to 65535";
    QTest::newRow("fov-height-fraction") << withCamera(R"("fov": {"width": 640, "height": 480.5})")
                                         << "areas[0].cameras[0].fov.height: must be a whole number from 1 to 65535";
}

void tst_HeatmapSite::cameraKeyDefects()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    SiteConfig site;
    QString error;
    // The parse must fail, and the error must begin with the expected path and message; startsWith
    // lets the parser add more detail after them.
    QVERIFY(!SiteConfig::parse(json, "/tmp", &site, &error));
    QVERIFY2(error.startsWith(expected), qPrintable(error));
}

// Checks that heatmapCameras keeps the order of the areas, keeps a repeated id only once and
// leaves out cameras of other stations' areas.
void tst_HeatmapSite::ownHeatmapCamerasOnce()
{
    SiteConfig site;
    QString error;
    QVERIFY2(SiteConfig::parse(heatmapSite, "/tmp", &site, &error), qPrintable(error));
    QStringList ids;
    for (const SiteCamera& camera : site.heatmapCameras())
        ids << camera.id;
    // c1 once, with its first area's field of view; south's c9 records on south.
    QCOMPARE(ids, (QStringList { "c1", "c3" }));
    // 1920 shows that the kept c1 is a1's, since a2's c1 has no field of view.
    QCOMPARE(site.heatmapCameras().first().fovWidth, 1920);

    QStringList demoIds;
    // The demo site, used when no site file is given, must yield cam-1 and cam-2.
    for (const SiteCamera& camera : SiteConfig::demo().heatmapCameras())
        demoIds << camera.id;
    QCOMPARE(demoIds, (QStringList { "cam-1", "cam-2" }));
}

void tst_HeatmapSite::storeListsTheSiteCameras()
{
    QTemporaryDir dir;
    HeatmapStore store;
    QString error;
    QVERIFY2(store.open(HeatmapStore::filePathIn(dir.path()), &error), qPrintable(error));
    // A camera left from an earlier start; publish must remove it from the list.
    QVERIFY2(store.replaceCameras({ { "old", "Unmarked since", 0, 0 } }, &error), qPrintable(error));

    SiteConfig site;
    QVERIFY2(SiteConfig::parse(heatmapSite, "/tmp", &site, &error), qPrintable(error));
    int count = 0;
    // publish opens its own store on the same file while store stays open, and the lookups below
    // must see what publish wrote.
    QVERIFY2(HeatmapCameras::publish(dir.path(), site, &count, &error), qPrintable(error));
    // Two cameras: c1 counts once, c2 is unmarked, c4 has no heatmap key, and c9 records on south.
    QCOMPARE(count, 2);
    for (const char* id : { "c1", "c3", "c2", "c9", "old" }) {
        HeatmapStore::Camera camera;
        bool found = false;
        QVERIFY2(store.camera(id, &camera, &found, &error), qPrintable(error));
        // Only c1 and c3 may be found; c2, c9 and the old camera must be absent.
        QCOMPARE(found, QByteArray(id) == "c1" || QByteArray(id) == "c3");
        if (QByteArray(id) == "c1") {
            // The name and field of view come from a1's c1, not from a2's "Floor again".
            QCOMPARE(camera.name, QString("Floor"));
            QCOMPARE(QSize(camera.fovWidth, camera.fovHeight), QSize(1920, 1080));
        }
    }
}

QTEST_GUILESS_MAIN(tst_HeatmapSite)
#include "tst_heatmapsite.moc"
