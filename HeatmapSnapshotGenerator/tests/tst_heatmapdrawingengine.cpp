// The drawing engine with the real page (heatmapdrawing/ beside this test, as beside the host):
// the page connects, draws the four layers from the samples, and the generator makes a
// snapshot from them. Runs under xvfb-run: the browser view needs an X server.

#include "LogCapture.h"
#include "HeatmapCanvas.h"
#include "HeatmapDrawingEngine.h"
#include "HeatmapSnapshotGenerator.h"
#include "HeatmapSnapshotGeneratorLog.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using HeatmapSnapshotGeneratorCommon::HeatmapType;

namespace {

constexpr int PageTimeout = 60000;

// Three groups of people in a 640 x 480 view, each at one spot: many passing by at the top
// left, a few long stays at the bottom right, many short stays in the middle.
QVariantList samples()
{
    QVariantList list;
    auto add = [&list](int count, double x, double y, double dwellSeconds) {
        for (int i = 0; i < count; ++i)
            list.append(QVariantMap { { "x", x }, { "y", y }, { "dwellSeconds", dwellSeconds } });
    };
    add(40, 128, 96, 0);
    add(3, 512, 384, 120);
    add(20, 320, 240, 6);
    return list;
}

// Where the groups land in the 620 x 620 picture.
const QPoint PassingBy(124, 124);
const QPoint LongStays(496, 496);
const QPoint ShortStays(310, 310);

int alphaAt(const QImage& image, const QPoint& point)
{
    int alpha = 0;
    for (int dy = -6; dy <= 6; ++dy)
        for (int dx = -6; dx <= 6; ++dx)
            alpha = qMax(alpha, qAlpha(image.pixel(point + QPoint(dx, dy))));
    return alpha;
}

QImage decode(const QByteArray& imageDataUrl)
{
    return QImage::fromData(QByteArray::fromBase64(imageDataUrl.mid(22))).convertToFormat(QImage::Format_ARGB32);
}

HeatmapType layerType(const QVariant& argument)
{
    return *static_cast<const HeatmapType*>(argument.constData());
}

} // namespace

class tst_HeatmapDrawingEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pageUrl_data();
    void pageUrl();
    void secondDrawRefusedUntilAnswered();
    void layersWeighSamplesDifferently();
    void snapshotFromRealPage();
    void fontsRegisteredOnce();

private:
    // Draws one layer and waits for it; a null image when none came.
    QImage drawLayer(HeatmapDrawingEngine& engine, HeatmapType type, const QVariant& heatmapData);

    LogCapture m_log;
};

void tst_HeatmapDrawingEngine::initTestCase()
{
    QVERIFY2(m_log.start(), "cannot make a folder for the log");
    QVERIFY2(QFile::exists(QCoreApplication::applicationDirPath() + "/heatmapdrawing/heatmap_report.html"),
             "the page is not beside this test");
}

QImage tst_HeatmapDrawingEngine::drawLayer(HeatmapDrawingEngine& engine, HeatmapType type, const QVariant& heatmapData)
{
    QSignalSpy done(&engine, &IHeatmapDrawingEngine::drawingDone);
    if (!engine.Draw(type, 640, 480, QVariantMap(), QVariantMap(), heatmapData, 1))
        return QImage();
    if (!done.wait(PageTimeout) || done.count() != 1 || layerType(done.at(0).at(0)) != type)
        return QImage();
    const QByteArray url = done.at(0).at(1).toByteArray();
    if (!url.startsWith("data:image/png;base64,"))
        return QImage();
    return decode(url);
}

void tst_HeatmapDrawingEngine::pageUrl_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("url");
    QTest::newRow("absolute-folder") << "/opt/pluginserver" << "file:///opt/pluginserver/heatmapdrawing/heatmap_report.html";
    QTest::newRow("empty-folder") << "" << "file:///./heatmapdrawing/heatmap_report.html";
    QTest::newRow("folder-with-url-characters") << "/srv/a #1" << "file:///srv/a%20%231/heatmapdrawing/heatmap_report.html";
}

void tst_HeatmapDrawingEngine::pageUrl()
{
    QFETCH(QString, folder);
    QFETCH(QString, url);
    QCOMPARE(HeatmapDrawingEngine::PageUrl(folder).toString(QUrl::FullyEncoded), url);
}

void tst_HeatmapDrawingEngine::secondDrawRefusedUntilAnswered()
{
    HeatmapDrawingEngine engine;
    QSignalSpy ready(&engine, &IHeatmapDrawingEngine::webChannelReady);
    QSignalSpy done(&engine, &IHeatmapDrawingEngine::drawingDone);
    QVERIFY(!engine.IsReady());
    QVERIFY(!engine.Draw(HeatmapSnapshotGeneratorCommon::CustomerActivity, 640, 480, QVariant(), QVariant(),
                         samples(), 1));
    QTRY_VERIFY_WITH_TIMEOUT(engine.IsReady(), PageTimeout);
    QCOMPARE(ready.count(), 1);

    QVERIFY(engine.Draw(HeatmapSnapshotGeneratorCommon::DwellReport, 640, 480, QVariant(), QVariant(), samples(), 1));
    QVERIFY(!engine.Draw(HeatmapSnapshotGeneratorCommon::DurationOfStay, 640, 480, QVariant(), QVariant(),
                         samples(), 1));
    if (HeatmapSnapshotGeneratorLog().isAvailable())
        QVERIFY2(m_log.text().contains("HeatmapDrawingEngine::Draw, Drawing not done"), qPrintable(m_log.text()));

    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, PageTimeout);
    QCOMPARE(layerType(done.at(0).at(0)), HeatmapSnapshotGeneratorCommon::DwellReport);
    const QImage layer = decode(done.at(0).at(1).toByteArray());
    QCOMPARE(layer.size(), QSize(620, 620));
    QVERIFY2(alphaAt(layer, LongStays) > 0, "the layer is blank");
    QCOMPARE(qAlpha(layer.pixel(0, 619)), 0);

    // Answered: the engine takes the next layer.
    QVERIFY(!drawLayer(engine, HeatmapSnapshotGeneratorCommon::NumberOfStay, samples()).isNull());
    QCOMPARE(ready.count(), 1);
}

// Each layer weighs the same samples its own way, so each group shows in the layers it belongs to.
void tst_HeatmapDrawingEngine::layersWeighSamplesDifferently()
{
    HeatmapDrawingEngine engine;
    QTRY_VERIFY_WITH_TIMEOUT(engine.IsReady(), PageTimeout);

    QList<QImage> layers;
    for (int type = 0; type < 4; ++type) {
        layers.append(drawLayer(engine, HeatmapType(type), samples()));
        QVERIFY2(!layers.last().isNull(), qPrintable(QStringLiteral("layer %1 not drawn").arg(type)));
        QCOMPARE(layers.last().size(), QSize(620, 620));
    }

    // Customer activity: everybody, the crowd passing by the most.
    QVERIFY(alphaAt(layers[0], PassingBy) > alphaAt(layers[0], LongStays));
    QVERIFY(alphaAt(layers[0], ShortStays) > 0);
    // Dwell report: the seconds spent, the long stays the most; passing by is no dwell.
    QCOMPARE(alphaAt(layers[1], PassingBy), 0);
    QVERIFY(alphaAt(layers[1], LongStays) > alphaAt(layers[1], ShortStays));
    // Duration of stay: the long stays stand out far above the short ones.
    QCOMPARE(alphaAt(layers[2], PassingBy), 0);
    QVERIFY(alphaAt(layers[2], LongStays) > 2 * alphaAt(layers[2], ShortStays));
    // Number of stay: the many short stays over the few long ones.
    QCOMPARE(alphaAt(layers[3], PassingBy), 0);
    QVERIFY(alphaAt(layers[3], ShortStays) > alphaAt(layers[3], LongStays));

    // No samples: a transparent layer, still answered.
    const QImage empty = drawLayer(engine, HeatmapSnapshotGeneratorCommon::CustomerActivity, QVariantList());
    QCOMPARE(empty.size(), QSize(620, 620));
    QCOMPARE(alphaAt(empty, PassingBy), 0);
}

void tst_HeatmapDrawingEngine::snapshotFromRealPage()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QColor backgroundColor(128, 128, 128);
    QPixmap background(620, 620);
    background.fill(backgroundColor);

    HeatmapSnapshotGenerator generator;
    QSignalSpy done(&generator, &HeatmapSnapshotGenerator::snapshotIsDone);
    generator.SetCameraData(640, 480, QVariantMap(), QVariantMap(), samples(), background);
    generator.SetSnapshotInfo("Hall", "Cam1", "12", QDate(2024, 3, 5), QDate(2024, 3, 5), QTime(0, 0),
                              QTime(23, 59, 59));
    // Asked while the page is still loading.
    generator.Generate(dir.path(), HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 4 * PageTimeout);
    QVERIFY(done.at(0).at(0).toBool());
    const QString path = done.at(0).at(1).toString();
    QCOMPARE(path, dir.filePath("20240305_0000_2359_Hall_Cam1(12)_heatmap.png"));

    const QImage page(path);
    QCOMPARE(page.size(), QSize(1024, 3240));
    // The four camera pictures at x = 202, each with its layer drawn over it.
    QList<int> blockTops;
    for (int y = 0; y < page.height(); ++y) {
        if (page.pixelColor(202, y) == backgroundColor && (y == 0 || page.pixelColor(202, y - 1) != backgroundColor))
            blockTops.append(y);
    }
    QCOMPARE(blockTops.size(), 4);
    for (int top : qAsConst(blockTops)) {
        int heatPixels = 0;
        for (int y = top; y < top + 620; ++y)
            for (int x = 202; x < 202 + 620; ++x)
                heatPixels += page.pixelColor(x, y) != backgroundColor ? 1 : 0;
        QVERIFY2(heatPixels > 1000, qPrintable(QStringLiteral("layer at %1: %2 pixels").arg(top).arg(heatPixels)));
    }
}

int main(int argc, char** argv)
{
    // Chromium will not sandbox its renderers for root.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    tst_HeatmapDrawingEngine test;
    return QTest::qExec(&test, argc, argv);
}

void tst_HeatmapDrawingEngine::fontsRegisteredOnce()
{
    // This test's folder holds the fonts; composing many snapshots registers each file once.
    QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() + "/font/Roboto-Light.ttf"));
    SnapshotInfo info;
    info.areaName = "Hall";
    QPixmap layer(620, 620);
    layer.fill(Qt::transparent);
    info.layers.append(HeatmapLayer { HeatmapSnapshotGeneratorCommon::CustomerActivity, layer });
    for (int i = 0; i < 5; ++i) {
        HeatmapCanvas canvas;
        canvas.SetInfo(info);
        QVERIFY(!canvas.Compose().isNull());
    }
    int registrations = 0;
    for (int id = 0; id < 64; ++id)
        registrations += !QFontDatabase::applicationFontFamilies(id).isEmpty();
    QVERIFY2(registrations <= 2, qPrintable(QString::number(registrations)));
}

#include "tst_heatmapdrawingengine.moc"
