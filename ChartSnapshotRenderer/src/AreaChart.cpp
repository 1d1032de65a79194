/*
 * Renders one area's entries, exits and occupancy into a QImage by building a QChart inside a
 * local QGraphicsScene and painting that scene onto the image. The time axis comes from
 * ChartTimeAxis. The two value axes are scaled together by valueScale so their grid lines match.
 * Entries and exits become bars, or lines when there are too many slices, and occupancy is always
 * a line on the right axis. An area without values gets no series and a hidden legend. Its centred
 * message is placed only after the layout has run, so that the plot area is known.
 */
#include "AreaChart.h"

#include "ChartTimeAxis.h"
#include "RenderRequest.h"
#include "RenderingDataFile.h"

#include <QBarSeries>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLocale>
#include <QPainter>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace QtCharts;

namespace {

constexpr QRgb entriesColor = 0x1f77b4;
constexpr QRgb exitsColor = 0xf28e2b;
constexpr QRgb occupancyColor = 0x2f3e4e;
constexpr QRgb textColor = 0x333333;
constexpr QRgb mutedTextColor = 0x6b7280;
constexpr QRgb gridColor = 0xe3e6ea;
constexpr QRgb dayLineColor = 0xb8bec6;

// Bars need room to be told apart; beyond this many slices the series are drawn as lines.
constexpr int maxBarSlices = 96;

QFont chartFont(int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font(QStringLiteral("Roboto"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Gives zero for an empty series, so an area without values still gets valueScale's minimum scale.
qint64 maxOf(const QList<qint64>& values)
{
    return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Rounds up to the smallest of 1, 2, 2.5, 5 or 10 times the power of ten below rawStep. For
// example, 7.4 gives 10, 24 gives 25, and 2.2 skips 2.5 and gives 5. Steps under 1 count as 1, so
// ticks are never fractional.
qint64 niceStep(double rawStep)
{
    const double magnitude = std::pow(10.0, std::floor(std::log10(std::max(rawStep, 1.0))));
    for (double factor : { 1.0, 2.0, 2.5, 5.0, 10.0 }) {
        const double step = factor * magnitude;
        // 2.5 only where it stays a whole number.
        if (step >= rawStep && step == std::floor(step))
            return qint64(step);
    }
    return qint64(10 * magnitude);
}

// Result of valueScale: the shared tick count and the top of each value axis, each top a multiple
// of tickCount - 1.
struct ValueScale
{
    int tickCount = 6;
    qint64 leftMax = 5;
    qint64 rightMax = 5;
};

// Both value axes share their tick count so their grid lines coincide; of 4 to 6 ticks the one
// that wastes least height wins.
ValueScale valueScale(qint64 leftPeak, qint64 rightPeak)
{
    ValueScale best;
    double bestWaste = -1;
    // For a left peak of 37 and a right peak of 120, six ticks give tops 50 and 125 (waste ≈
    // 2.39), five give 40 and 200 (≈ 2.75), and four give 60 and 150 (≈ 2.87), so six wins. A
    // later candidate must beat the best by more than 1e-9, so ties keep more ticks. Peaks of zero
    // count as one; both zero gives four ticks with tops of 3.
    for (int ticks = 6; ticks >= 4; --ticks) {
        const qint64 leftTop = niceStep(std::max<double>(leftPeak, 1) / (ticks - 1)) * (ticks - 1);
        const qint64 rightTop = niceStep(std::max<double>(rightPeak, 1) / (ticks - 1)) * (ticks - 1);
        const double waste = double(leftTop) / std::max<qint64>(leftPeak, 1)
            + double(rightTop) / std::max<qint64>(rightPeak, 1);
        if (bestWaste < 0 || waste < bestWaste - 1e-9) {
            bestWaste = waste;
            best = { ticks, leftTop, rightTop };
        }
    }
    return best;
}

// The %.0f format suits every label, because top is tickCount - 1 times a whole step.
QValueAxis* valueAxis(const QString& title, qint64 top, int tickCount, const QColor& color)
{
    auto* axis = new QValueAxis;
    axis->setRange(0, double(top));
    axis->setTickCount(tickCount);
    axis->setLabelFormat(QStringLiteral("%.0f"));
    axis->setTitleText(title);
    axis->setTitleFont(chartFont(15));
    axis->setTitleBrush(color);
    axis->setLabelsFont(chartFont(14));
    axis->setLabelsBrush(color);
    axis->setGridLineColor(QColor(gridColor));
    axis->setLinePenColor(QColor(gridColor));
    axis->setMinorTickCount(0);
    return axis;
}

// The range -0.5 to sliceCount - 0.5 gives slice i, drawn at x = i, exactly its own cell.
// QCategoryAxis labels a category by its end value, so each label position is appended as a
// category end.
QCategoryAxis* timeAxis(const ChartTimeAxis& layout)
{
    auto* axis = new QCategoryAxis;
    axis->setRange(-0.5, layout.sliceCount - 0.5);
    axis->setLabelsFont(chartFont(14));
    axis->setLabelsBrush(QColor(textColor));
    axis->setTitleText(layout.title);
    axis->setTitleFont(chartFont(15));
    axis->setTitleBrush(QColor(mutedTextColor));
    axis->setLinePenColor(QColor(dayLineColor));
    if (layout.labelsCentred) {
        // Grid lines at the day boundaries separate the days; the labels name them.
        axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionCenter);
        axis->setStartValue(-0.5);
        axis->setGridLinePen(QPen(QColor(dayLineColor), 1));
    } else {
        // A label belongs to the end of its category; the first boundary needs a category
        // ending there, which starts before the visible range.
        axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
        axis->setStartValue(-1.5);
        axis->setGridLineColor(QColor(gridColor));
    }
    // QCategoryAxis::append ignores a label that repeats, or whose end does not exceed the
    // previous end, so the labels must be unique and increasing.
    for (const ChartTimeAxis::Label& label : layout.labels)
        axis->append(label.text, label.position);
    return axis;
}

qint64 sumOf(const QList<qint64>& values)
{
    return std::accumulate(values.begin(), values.end(), qint64(0));
}

// Name, period, and for an area with values the totals a reader looks for first.
QString titleHtml(const AreaSeries& area, const QString& period)
{
    // The title is read as rich text, so the name and period are HTML-escaped; otherwise a < or &
    // in an area name would be taken as markup.
    QString html = QStringLiteral("<div align=\"center\">"
                                  "<span style=\"font-size:26px; font-weight:bold; color:%1\">%2</span><br/>"
                                  "<span style=\"font-size:17px; color:%3\">%4</span>")
                       .arg(QColor(textColor).name(), area.name.toHtmlEscaped(), QColor(mutedTextColor).name(),
                            period.toHtmlEscaped());
    if (!area.isEmpty()) {
        const QLocale locale;
        html += QStringLiteral("<br/><span style=\"font-size:15px; color:%1\">%2 entries &#183; %3 exits &#183; "
                               "at most %4 present</span>")
                    .arg(QColor(mutedTextColor).name(), locale.toString(sumOf(area.entries)),
                         locale.toString(sumOf(area.exits)), locale.toString(maxOf(area.occupancy)));
    }
    return html + QStringLiteral("</div>");
}

// Entries and exits are two bar sets in one series, drawn side by side in each slice. Each set is
// padded with zeros up to sliceCount, so a shorter series still has a value for every slice.
void addBars(QChart* chart, const AreaSeries& area, int sliceCount, QAbstractAxis* x, QAbstractAxis* y)
{
    auto* series = new QBarSeries;
    series->setBarWidth(0.8);
    const QList<QPair<const QList<qint64>*, QPair<QString, QColor>>> sets {
        { &area.entries, { QStringLiteral("Entries"), QColor(entriesColor) } },
        { &area.exits, { QStringLiteral("Exits"), QColor(exitsColor) } },
    };
    for (const auto& entry : sets) {
        auto* set = new QBarSet(entry.second.first);
        set->setColor(entry.second.second);
        set->setBorderColor(entry.second.second);
        for (int i = 0; i < sliceCount; ++i)
            set->append(i < entry.first->size() ? double(entry.first->at(i)) : 0.0);
        series->append(set);
    }
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
}

// Point i sits at x = i, the centre of slice i. Unlike the bars, a shorter series is not padded;
// its line just stops.
QLineSeries* addLine(QChart* chart, const QString& name, const QList<qint64>& values, const QPen& pen,
                     QAbstractAxis* x, QAbstractAxis* y)
{
    auto* series = new QLineSeries;
    series->setName(name);
    series->setPen(pen);
    QVector<QPointF> points;
    points.reserve(values.size());
    for (int i = 0; i < values.size(); ++i)
        points.append(QPointF(i, double(values.at(i))));
    series->replace(points);
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
    return series;
}

} // namespace

QImage AreaChart::render(const AreaSeries& area, const RenderRequest& request, const QSize& size)
{
    const ChartTimeAxis layout = ChartTimeAxis::forRequest(request, area.length());

    // The scene owns the chart, the chart its series and axes.
    QGraphicsScene scene;
    auto* chart = new QChart;
    scene.addItem(chart);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundBrush(Qt::white);
    chart->setBackgroundRoundness(0);
    chart->setDropShadowEnabled(false);
    chart->setMargins(QMargins(24, 12, 24, 12));
    // Sized before anything is added, so nothing is laid out for the default size first.
    chart->resize(size);
    chart->setTitleFont(chartFont(17));
    chart->setTitle(titleHtml(area, layout.periodText));

    auto* x = timeAxis(layout);
    // Entries and exits share the left axis, so its peak is the larger of the two; occupancy alone
    // scales the right axis.
    const ValueScale scale = valueScale(std::max(maxOf(area.entries), maxOf(area.exits)), maxOf(area.occupancy));
    const QString perSlice = QStringLiteral("People per %1 min").arg(request.intervalMinutes);
    auto* left = valueAxis(perSlice, scale.leftMax, scale.tickCount, QColor(textColor));
    auto* right = valueAxis(QStringLiteral("People present"), scale.rightMax, scale.tickCount, QColor(occupancyColor));
    right->setGridLineVisible(false);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(left, Qt::AlignLeft);
    chart->addAxis(right, Qt::AlignRight);

    QLegend* legend = chart->legend();
    legend->setAlignment(Qt::AlignTop);
    legend->setFont(chartFont(16));
    legend->setLabelColor(QColor(textColor));

    if (!area.isEmpty()) {
        QList<QLineSeries*> lines;
        // A 24-hour window at 15 minutes is exactly 96 slices and still gets bars; at 10 minutes
        // (144 slices) the chart switches to lines.
        if (layout.sliceCount <= maxBarSlices) {
            addBars(chart, area, layout.sliceCount, x, left);
        } else {
            const QPen entriesPen(QColor(entriesColor), 1.6);
            const QPen exitsPen(QColor(exitsColor), 1.6);
            lines.append(addLine(chart, QStringLiteral("Entries"), area.entries, entriesPen, x, left));
            lines.append(addLine(chart, QStringLiteral("Exits"), area.exits, exitsPen, x, left));
        }
        lines.append(addLine(chart, QStringLiteral("Occupancy"), area.occupancy,
                             QPen(QColor(occupancyColor), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin), x, right));
        // Set per marker: QLegend::setMarkerShape(MarkerShapeFromSeries) elides every label
        // and leaves bar markers hollow.
        for (QLineSeries* line : lines) {
            // Only line series get series-shaped markers; the bar markers keep the legend's
            // default.
            for (QLegendMarker* marker : legend->markers(line))
                marker->setShape(QLegend::MarkerShapeFromSeries);
        }
    } else {
        // Without series, the left axis keeps its grid but loses its numbers and title, and the
        // right axis is hidden entirely.
        legend->hide();
        left->setLabelsVisible(false);
        left->setTitleVisible(false);
        right->setVisible(false);
    }

    // Runs the pending layout now, so that plotArea below holds the real plot rectangle and the
    // scene is rendered with its final geometry.
    chart->layout()->activate();

    if (area.isEmpty()) {
        auto* message = new QGraphicsSimpleTextItem(QStringLiteral("No counting data for this period"), chart);
        message->setFont(chartFont(26));
        message->setBrush(QColor(mutedTextColor));
        const QRectF plot = chart->plotArea();
        message->setPos(plot.center() - message->boundingRect().center());
    }

    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    // Source and target are the same rectangle, so the scene is drawn at one unit per pixel.
    scene.render(&painter, QRectF(QPointF(0, 0), size), QRectF(QPointF(0, 0), size));
    painter.end();
    return image;
}
