// A heatmap report from a host started without a display: the host brings its own X server,
// draws each heatmap camera's four layers in the real drawing page over the camera's picture,
// exports one image per heatmap camera, and takes its X server down when it stops. Without an
// X server to start, the report fails and the host lives on.

#include "fixtures/RunningHost.h"

#include "DemoHeatmap.h"
#include "SiteConfig.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestHosts;

namespace {

// Two heatmap cameras and a counting-only camera in one area.
const char siteFile[] = R"({
  "station": "shop",
  "areas": [
    {"id": "floor", "name": "Shop floor", "cameras": [
      {"id": "hm-1", "name": "Floor west", "rules": ["Door"], "heatmap": true, "fov": {"width": 1024, "height": 768}},
      {"id": "hm-2", "name": "Floor east", "rules": ["Door"], "heatmap": true},
      {"id": "door-1", "name": "Front door", "rules": ["Door"]}]}
  ]
})";

// The canvas: 1024 wide, a 620-pixel picture per layer at x = 202, one layer every 738 pixels
// from y = 204 with the layer's title above its picture. Inside that, well clear of the edges.
QRect layerArea(int layer)
{
    return QRect(202 + 30, 204 + layer * 738 + 80, 620 - 60, 620 - 100);
}

// The plan is drawn in greys; only the heatmap brings strong colours.
int heatPixels(const QImage& image, const QRect& area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            if (colour.hsvSaturation() > 60 && colour.value() > 80)
                ++count;
        }
    }
    return count;
}

QJsonObject subscription(const QString& exportDir)
{
    return QJsonObject { { "ExportConfigId", "floor-heat" }, { "ReportType", 1 },
                         { "ReportName", "Floor heat" },      { "ExportAreaIds", QJsonArray { "floor" } },
                         { "SendMail", false },               { "ExportFiles", true },
                         { "ExportPath", exportDir },         { "ChartFormat", 1 },
                         { "DailyReport", true },             { "DailyReportTime", "06:30:00" } };
}

QJsonObject reportToday()
{
    return QJsonObject { { "ExportConfigId", "floor-heat" }, { "ScheduleType", 0 } };
}

qint64 lockHolder(const QString& dataDir)
{
    const QByteArray text = readFile(dataDir + QStringLiteral("/pluginserver.lock"));
    return text.split('\n').value(0).trimmed().toLongLong();
}

// The Xvfb processes whose parent is parent.
QList<qint64> xServersOf(qint64 parent)
{
    QList<qint64> servers;
    for (const Process& process : processes()) {
        if (process.name == "Xvfb" && process.parent == parent)
            servers << process.pid;
    }
    return servers;
}

} // namespace

class tst_HeatmapReport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void exportsOneImagePerHeatmapCameraWithoutDisplay();
    void failsCleanlyWithoutXServer();

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_dataDir;
    QString m_sitePath;
    QString m_exportDir;
};

// A data folder with the site's heatmap data from yesterday to tomorrow, so the report is
// today's whenever around midnight the test runs.
void tst_HeatmapReport::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_dataDir = m_dir->filePath("data");
    m_sitePath = m_dir->filePath("site.json");
    m_exportDir = m_dir->filePath("export");
    QVERIFY(writeFile(m_sitePath, siteFile));
    SiteConfig site;
    QString error;
    QVERIFY2(SiteConfig::load(m_sitePath, &site, &error), qPrintable(error));
    const QDate today = QDate::currentDate();
    QVERIFY2(DemoHeatmap::seed(m_dataDir, site.areas.first().cameras, today.addDays(-1), today.addDays(1), &error),
             qPrintable(error));
}

void tst_HeatmapReport::exportsOneImagePerHeatmapCameraWithoutDisplay()
{
    RunningHost host;
    QString error;
    QVERIFY2(host.start(m_dataDir, m_sitePath, headless(), &error), qPrintable(error));
    const qint64 hostPid = lockHolder(m_dataDir);
    QVERIFY(hostPid > 0);
    const QList<qint64> servers = xServersOf(hostPid);
    QCOMPARE(servers.size(), 1);

    QJsonObject reply = host.request("AddReportConfig", subscription(m_exportDir), &error);
    QVERIFY2(reply.value("code").toString() == "0", qPrintable(error + host.log()));
    reply = host.request("SendReportNow", reportToday(), &error);
    QVERIFY2(reply.value("code").toString() == "0", qPrintable(error + host.log()));

    const QDir exported(m_exportDir + "/Floor heat");
    const QStringList images = exported.entryList({ "*_heatmap.png" }, QDir::Files, QDir::Name);
    QCOMPARE(images.size(), 2);
    QVERIFY2(images[0].endsWith("_Shop floor_Floor east(hm-2)_heatmap.png"), qPrintable(images[0]));
    QVERIFY2(images[1].endsWith("_Shop floor_Floor west(hm-1)_heatmap.png"), qPrintable(images[1]));
    for (const QString& name : images) {
        const QImage image(exported.filePath(name));
        QCOMPARE(image.size(), QSize(1024, 3240));
        QList<QImage> layers;
        for (int layer = 0; layer < 4; ++layer) {
            const QRect area = layerArea(layer);
            const int heat = heatPixels(image, area);
            QVERIFY2(heat > area.width() * area.height() / 100,
                     qPrintable(QStringLiteral("%1, layer %2: %3 heat pixels").arg(name).arg(layer).arg(heat)));
            layers << image.copy(area);
        }
        // Four different layers, not one drawn four times.
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b)
                QVERIFY2(layers[a] != layers[b], qPrintable(QStringLiteral("%1: layers %2 and %3").arg(name).arg(a).arg(b)));
    }

    QVERIFY(host.stop());
    QVERIFY2(!QFile::exists(QStringLiteral("/proc/%1").arg(servers.first())), "the host left its X server running");
}

void tst_HeatmapReport::failsCleanlyWithoutXServer()
{
    // The host finds its X server on PATH; nothing else it runs comes from there.
    QProcessEnvironment env = headless();
    env.insert("PATH", m_dir->filePath("no-programs-here"));
    RunningHost host;
    QString error;
    QVERIFY2(host.start(m_dataDir, m_sitePath, env, &error), qPrintable(error));
    QVERIFY(xServersOf(lockHolder(m_dataDir)).isEmpty());

    QJsonObject reply = host.request("AddReportConfig", subscription(m_exportDir), &error);
    QVERIFY2(reply.value("code").toString() == "0", qPrintable(error + host.log()));
    reply = host.request("SendReportNow", reportToday(), &error);
    QVERIFY2(reply.value("code").toString() == "-1", qPrintable(error + host.log()));
    QVERIFY2(host.log().contains("Create heatmap snapshot generator failed:a heatmap page needs a display"), host.log());
    // Still serving.
    reply = host.request("LoadExportConfig", QJsonObject { { "MacAddrs", QJsonArray() } }, &error);
    QVERIFY2(reply.value("code").toString() == "0", qPrintable(error));
    QVERIFY(host.stop());
    QVERIFY(!QDir(m_exportDir + "/Floor heat").exists());
}

QTEST_MAIN(tst_HeatmapReport)
#include "tst_heatmapreport.moc"
