// The composed snapshot picture: its size, where the layers land, and the period subtitle. This
// test's folder has no "font" folder, so every text falls back to the system's general font.

#include "HeatmapCanvas.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>

using HeatmapSnapshotGeneratorCommon::HeatmapType;

namespace {

// A grey that is neither the white page nor any layer colour, so runsOf finds exactly the rows of
// each camera picture.
const QColor BackgroundColor(90, 90, 90);

QColor layerColor(int index)
{
    // Hue steps of 70 degrees: index 0 is red, 1 is hue 70, 2 is 140, 3 is 210, all fully
    // saturated, so no two layers share a colour.
    return QColor::fromHsv(index * 70 % 360, 255, 255).toRgb();
}

// A transparent layer picture with an opaque square in its middle, so both the camera picture
// (at the edges) and the layer over it (in the middle) can be seen.
QPixmap layerPixmap(int width, int height, const QColor& color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // For 620 x 620 the square spans 155 to 464 on both axes and covers the centre (310, 310) that
    // layout checks.
    painter.fillRect(QRect(width / 4, height / 4, width / 2, height / 2), color);
    painter.end();
    return QPixmap::fromImage(image);
}

QPixmap background()
{
    QPixmap pixmap(620, 620);
    pixmap.fill(BackgroundColor);
    return pixmap;
}

SnapshotInfo oneDay(const QTime& start, const QTime& end)
{
    SnapshotInfo info;
    info.camName = QStringLiteral("Cam1");
    // startDate and endDate are the same day, so the period text takes its one-day form.
    info.startDate = info.endDate = QDate(2024, 3, 5);
    info.startTime = start;
    info.endTime = end;
    return info;
}

// The rows of column x whose pixel has the given colour, as [first, last] runs.
QVector<QPair<int, int>> runsOf(const QImage& image, int x, const QColor& color)
{
    QVector<QPair<int, int>> runs;
    for (int y = 0; y < image.height(); ++y) {
        if (image.pixelColor(x, y) != color)
            continue;
        // Joins a matching row to the previous run when the rows touch: rows 5, 6, 7 and 10 give
        // [5, 7] and [10, 10].
        if (!runs.isEmpty() && runs.last().second == y - 1)
            runs.last().second = y;
        else
            runs.append({ y, y });
    }
    return runs;
}

bool hasNonWhite(const QImage& image, const QRect& rect)
{
    // QRect's bottom() and right() are inclusive, so a rect of height 60 at y 60 checks rows 60 to
    // 119.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (image.pixelColor(x, y) != Qt::white)
                return true;
    return false;
}

} // namespace

class tst_HeatmapCanvas : public QObject
{
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void noLayerGivesNullPicture();
    void textsDrawnWithoutFontFiles();
    void periodText_data();
    void periodText();
};

void tst_HeatmapCanvas::layout_data()
{
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<QList<int>>("widths");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("margin");

    // Height is n * (118 + 620) + margin + 86: for four layers, 4 * 738 + 202 + 86 = 3240; margin
    // is (1024 - 620) / 2.
    QTest::newRow("four-620-layers") << QList<int> { 0, 1, 2, 3 } << QList<int> { 620, 620, 620, 620 } << 3240 << 202;
    QTest::newRow("one-layer") << QList<int> { 0 } << QList<int> { 620 } << 118 + 202 + 86 + 620 << 202;
    // A type outside the four known layers still gets its own block, so the height counts two
    // layers.
    QTest::newRow("type-outside-0-to-3-still-drawn") << QList<int> { 0, 7 } << QList<int> { 620, 620 }
                                                     << 2 * 118 + 202 + 86 + 2 * 620 << 202;
    // The margin follows the widest layer, (1024 - 820) / 2 = 102, while each block is still 620
    // rows high.
    QTest::newRow("widest-layer-sets-margin") << QList<int> { 0, 1 } << QList<int> { 420, 820 }
                                              << 2 * 118 + 102 + 86 + 2 * 620 << 102;
    // A null pixmap is laid out as if it were 620 wide, so the margin stays 202.
    QTest::newRow("zero-width-layer-counts-as-620") << QList<int> { 0, 1 } << QList<int> { 0, 0 }
                                                    << 2 * 118 + 202 + 86 + 2 * 620 << 202;
}

void tst_HeatmapCanvas::layout()
{
    QFETCH(QList<int>, types);
    QFETCH(QList<int>, widths);
    QFETCH(int, height);
    QFETCH(int, margin);

    SnapshotInfo info = oneDay(QTime(0, 0), QTime(23, 59, 59));
    info.background = background();
    for (int i = 0; i < types.size(); ++i) {
        const QPixmap pixmap = widths[i] == 0 ? QPixmap() : layerPixmap(widths[i], 620, layerColor(i));
        info.layers.append(HeatmapLayer { HeatmapType(types[i]), pixmap });
    }
    HeatmapCanvas canvas;
    canvas.SetInfo(info);
    const QImage page = canvas.Compose().toImage();
    // The page is always 1024 wide; only the height grows with the layer count.
    QCOMPARE(page.size(), QSize(1024, height));

    // Each block: the camera picture from x = margin, 620 rows, white around it.
    const QVector<QPair<int, int>> backgroundRuns = runsOf(page, margin, BackgroundColor);
    // One grey run per layer, so each layer has its own camera picture and no two blocks touch.
    QCOMPARE(backgroundRuns.size(), types.size());
    // Starting from 204 makes the first block begin below row 224, which leaves room for the layer
    // title checked at y 204 in textsDrawnWithoutFontFiles.
    int previousEnd = 204;
    for (const auto& run : backgroundRuns) {
        QCOMPARE(run.second - run.first + 1, 620);
        QVERIFY2(run.first > previousEnd + 20, "a layer block starts below its title");
        QCOMPARE(page.pixelColor(margin - 1, run.first), QColor(Qt::white));
        QCOMPARE(page.pixelColor(margin + 619, run.first), BackgroundColor);
        // White at margin - 1 and margin + 620 and grey at margin + 619 pin the camera picture to
        // exactly 620 columns starting at the margin.
        QCOMPARE(page.pixelColor(margin + 620, run.first), QColor(Qt::white));
        previousEnd = run.second;
    }
    // The last block must end inside the page, so nothing is cut off at the bottom.
    QVERIFY(previousEnd < height);

    // Each layer over its camera picture, in list order.
    for (int i = 0; i < types.size(); ++i) {
        // A null layer still has its block but no colour to check.
        if (widths[i] == 0)
            continue;
        // 310 rows down is the vertical middle of a 620-row block, where each layer's opaque
        // square is.
        const QPoint middle(margin + widths[i] / 2, backgroundRuns[i].first + 310);
        // Compared by name(), which is #rrggbb without alpha, so only the layer's RGB colour must
        // match over the grey.
        QCOMPARE(QColor(page.pixel(middle)).name(), layerColor(i).name());
    }
}

void tst_HeatmapCanvas::noLayerGivesNullPicture()
{
    HeatmapCanvas canvas;
    canvas.SetInfo(oneDay(QTime(8, 0), QTime(9, 0)));
    // With no layers Compose gives a null pixmap even though texts and dates are set.
    QVERIFY(canvas.Compose().isNull());
}

void tst_HeatmapCanvas::textsDrawnWithoutFontFiles()
{
    QVERIFY2(!QFile::exists(QCoreApplication::applicationDirPath() + "/font"), "this test needs no font folder");
    SnapshotInfo info = oneDay(QTime(0, 0), QTime(23, 59, 59));
    info.background = background();
    info.layers.append(HeatmapLayer { HeatmapSnapshotGeneratorCommon::DwellReport, layerPixmap(620, 620, Qt::red) });
    HeatmapCanvas canvas;
    canvas.SetInfo(info);
    const QImage page = canvas.Compose().toImage();
    // One layer: 118 + 202 + 86 + 620 = 1026 rows.
    QCOMPARE(page.size(), QSize(1024, 1026));
    QVERIFY2(hasNonWhite(page, QRect(60, 60, 400, 60)), "title");
    QVERIFY2(hasNonWhite(page, QRect(60, 130, 400, 30)), "subtitle");
    QVERIFY2(hasNonWhite(page, QRect(202, 204, 400, 30)), "layer title");
    // The first 60 rows stay white, so the title starts at row 60.
    QVERIFY2(!hasNonWhite(page, QRect(0, 0, 1024, 60)), "nothing above the title");
}

void tst_HeatmapCanvas::periodText_data()
{
    QTest::addColumn<QDate>("startDate");
    QTest::addColumn<QDate>("endDate");
    QTest::addColumn<QTime>("startTime");
    QTest::addColumn<QTime>("endTime");
    QTest::addColumn<QString>("text");

    const QDate march5(2024, 3, 5);
    QTest::newRow("one-day") << march5 << march5 << QTime(0, 0) << QTime(23, 59, 59) << "2024/03/05 0000 - 2359";
    QTest::newRow("one-day-over-midnight") << march5 << march5 << QTime(22, 0) << QTime(6, 0)
                                           << "2024/03/05 2200 - 2024/03/06 0600";
    QTest::newRow("over-midnight-at-month-end") << QDate(2024, 2, 29) << QDate(2024, 2, 29) << QTime(23, 30)
                                                << QTime(0, 15) << "2024/02/29 2330 - 2024/03/01 0015";
    // Equal start and end times are not treated as running past midnight, so the end keeps the
    // short time-only form.
    QTest::newRow("start-equals-end") << march5 << march5 << QTime(8, 0) << QTime(8, 0) << "2024/03/05 0800 - 0800";
    QTest::newRow("several-days") << QDate(2024, 3, 4) << QDate(2024, 3, 10) << QTime(0, 0) << QTime(23, 59, 59)
                                  << "2024/03/04 - 2024/03/10";
    QTest::newRow("several-days-times-ignored") << QDate(2024, 3, 4) << QDate(2024, 3, 10) << QTime(22, 0)
                                                << QTime(6, 0) << "2024/03/04 - 2024/03/10";
}

void tst_HeatmapCanvas::periodText()
{
    QFETCH(QDate, startDate);
    QFETCH(QDate, endDate);
    QFETCH(QTime, startTime);
    QFETCH(QTime, endTime);
    QFETCH(QString, text);

    SnapshotInfo info;
    info.startDate = startDate;
    info.endDate = endDate;
    info.startTime = startTime;
    info.endTime = endTime;
    // PeriodText is static, so the text is checked without a canvas or any pixmaps.
    QCOMPARE(HeatmapCanvas::PeriodText(info), text);
}

// Creates a full application object, since this test builds QPixmaps and draws text.
QTEST_MAIN(tst_HeatmapCanvas)
#include "tst_heatmapcanvas.moc"
