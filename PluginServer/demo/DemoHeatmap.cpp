/*
 * Generates a repeatable shop-floor picture and a day of heatmap samples for each camera. planOf
 * derives a Plan (view size, mirroring, gondola count) from the seed and camera id, and drawPlan
 * paints it. day turns the demo's per-minute entry counts into visitors, a small share of whom
 * walkVisitor routes through the plan; each Walker appends time-stamped pixel samples to one
 * shared vector. seed repeats day over a date range for each heatmap camera, trims at until and
 * writes the picture and samples into the store.
 */
#include "DemoHeatmap.h"

#include "DemoRandom.h"
#include "DemoTraffic.h"

#include <QBuffer>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

// Of the people a camera counts in, the share that shows up as heatmap visitors: a few
// thousand samples a day, which the drawing page handles quickly.
constexpr double kVisitorShare = 0.06;
// The plan's width in metres: sets the walking pace in pixels.
constexpr double kFloorWidthMetres = 30;
constexpr double kWalkingSpeed = 1.1; // metres per second
// A passing sample every this share of the view's width.
constexpr double kStepShare = 0.08;

// Places on the plan as shares of the view, for a plan with the entrance on the left; a
// mirrored plan flips x when it turns them into pixels.
constexpr double kWall = 0.03;
constexpr double kEntranceLeft = 0.08, kEntranceRight = 0.20;
constexpr double kExitLeft = 0.80, kExitRight = 0.92;
constexpr double kShelvesLeft = 0.16, kShelvesRight = 0.84, kGondolaWidth = 0.06;
constexpr double kGondolaTop = 0.17, kGondolaGapTop = 0.37, kGondolaGapBottom = 0.41, kGondolaBottom = 0.60;
constexpr double kBackAisle = 0.135, kFrontAisle = 0.66;
constexpr double kTillTop = 0.73, kTillBottom = 0.84, kTillWidth = 0.045;
constexpr double kTillLefts[] = { 0.50, 0.62, 0.74 };
constexpr double kLaneOffset = kTillWidth + 0.0375; // from a counter's left side to its lane
constexpr double kPromoLeft = 0.24, kPromoRight = 0.38, kPromoTop = 0.76, kPromoBottom = 0.84;

// What varies between the cameras of a site: the side of the entrance and the shelf count.
struct Plan
{
    QSize size;
    bool mirrored = false;
    int gondolas = 5;

    // Spreads the gondolas evenly so the first starts at kShelvesLeft and the last ends at
    // kShelvesRight. With 5 gondolas the step is (0.84 - 0.16 - 0.06) / 4 = 0.155, giving lefts
    // 0.16, 0.315, 0.47, 0.625 and 0.78. This divides by gondolas - 1, so planOf only ever picks 4
    // or 5.
    double gondolaLeft(int index) const
    {
        return kShelvesLeft + index * (kShelvesRight - kShelvesLeft - kGondolaWidth) / (gondolas - 1);
    }

    // Aisle centres left to right: beside the wall shelves and between the island shelves.
    QVector<double> aisles() const
    {
        // The first aisle lies between the left wall shelf's inner edge at 0.09 and the first
        // gondola (0.125), and the last between 0.84 and the right wall shelf at 0.91 (0.875).
        // That gives gondolas + 1 aisles: 5 or 6.
        QVector<double> centres { (0.09 + kShelvesLeft) / 2 };
        for (int i = 0; i + 1 < gondolas; ++i)
            centres << (gondolaLeft(i) + kGondolaWidth + gondolaLeft(i + 1)) / 2;
        centres << (kShelvesRight + 0.91) / 2;
        return centres;
    }

    QPointF point(double x, double y) const
    {
        // Only x flips, so a mirrored plan has its entrance on the right while all route and
        // drawing code keeps using the unmirrored shares.
        return QPointF((mirrored ? 1 - x : x) * size.width(), y * size.height());
    }

    QRectF rect(double left, double top, double right, double bottom) const
    {
        // Mirroring swaps the left and right corners, which would otherwise give a rectangle of
        // negative width.
        return QRectF(point(left, top), point(right, bottom)).normalized();
    }
};

Plan planOf(const SiteCamera& camera, quint64 seed)
{
    // Bit 0 of the hash picks the mirroring and bit 1 the gondola count. The layout depends only
    // on the seed and the camera id, so the picture and every day's walks agree.
    const quint64 hash = DemoRandom::mix(seed, DemoRandom::hashText(camera.id));
    Plan plan;
    plan.size = DemoHeatmap::viewSize(camera);
    plan.mirrored = (hash & 1) != 0;
    plan.gondolas = (hash & 2) != 0 ? 4 : 5;
    return plan;
}

// One visitor's way through the shop, as samples in pixels.
class Walker
{
public:
    // Every visitor starts at the middle of the entrance (0.14) at the bottom edge (0.985). With a
    // 1280-pixel view, one pixel takes 30 / (1280 * 1.1) ≈ 0.0213 s to walk, and a passing sample
    // falls every 0.08 * 1280 = 102.4 px. The references to plan, random and samples must outlive
    // the walker, which walkVisitor keeps local.
    Walker(const Plan& plan, DemoRandom& random, qint64 arrival, QVector<HeatmapStore::Sample>& samples)
        : m_plan(plan)
        , m_random(random)
        , m_samples(samples)
        , m_time(double(arrival))
        , m_x(kEntranceLeft + (kEntranceRight - kEntranceLeft) / 2)
        , m_y(0.985)
        , m_secondsPerPixel(kFloorWidthMetres / (plan.size.width() * kWalkingSpeed))
        , m_step(kStepShare * plan.size.width())
    {
    }

    double y() const { return m_y; }

    // Passing samples along the way: short dwell, a little off the straight line.
    void walkTo(double x, double y)
    {
        const QPointF from = m_plan.point(m_x, m_y);
        const QPointF to = m_plan.point(x, y);
        const double distance = std::hypot(to.x() - from.x(), to.y() - from.y());
        // At least one step, so even a zero-length move leaves a sample: 300 px at 102.4 px per
        // step rounds to 3 samples.
        const int steps = qMax(1, int(std::lround(distance / m_step)));
        // A random phase, or everyone's samples would pile up at the same points of a way.
        const double phase = m_random.uniform();
        for (int i = 0; i < steps; ++i) {
            // Fractions run from phase/steps up to just under 1, so samples stay on the segment
            // and the target itself is reached only by the next move.
            const QPointF at = from + (to - from) * ((i + phase) / steps);
            add(at, 0.008, m_random.uniform(0, 1.5));
            // The clock advances by the walking time of each slice, so sample times follow the
            // pace set in the constructor.
            m_time += distance / steps * m_secondsPerPixel;
        }
        m_x = x;
        m_y = y;
    }

    // A stay next to where the visitor stands, offset towards what they look at.
    void stay(double offsetX, double offsetY, double medianSeconds, double sigma, double maximumSeconds)
    {
        // The log-normal dwell is clamped between 3 s and the given maximum, so even the shortest
        // stop reads as a stop.
        const double dwell = qBound(3.0, m_random.logNormal(medianSeconds, sigma), maximumSeconds);
        add(m_plan.point(m_x + offsetX, m_y + offsetY), 0.005, dwell);
        m_time += dwell;
    }

private:
    void add(const QPointF& at, double jitterShare, double dwellSeconds)
    {
        // The jitter's standard deviation is a share of the width on both axes: 0.008 * 1280 ≈ 10
        // px for passing samples.
        const double jitter = jitterShare * m_plan.size.width();
        // Clamped to the last pixel so no sample falls outside the picture.
        const double x = qBound(0.0, at.x() + jitter * m_random.normal(), m_plan.size.width() - 1.0);
        const double y = qBound(0.0, at.y() + jitter * m_random.normal(), m_plan.size.height() - 1.0);
        // Coordinates and dwell are rounded to a tenth, and the time is truncated to whole
        // seconds.
        m_samples.append(HeatmapStore::Sample { qint64(m_time), std::round(x * 10) / 10, std::round(y * 10) / 10,
                                                std::round(dwellSeconds * 10) / 10 });
    }

    const Plan& m_plan;
    DemoRandom& m_random;
    QVector<HeatmapStore::Sample>& m_samples;
    // Seconds since the epoch, kept as a double so fractions of walking time add up before
    // truncation.
    double m_time;
    double m_x;
    double m_y;
    double m_secondsPerPixel;
    double m_step;
};

void walkVisitor(const Plan& plan, DemoRandom& random, qint64 arrival, QVector<HeatmapStore::Sample>& samples)
{
    Walker walker(plan, random, arrival, samples);
    walker.walkTo(0.14, 0.90);
    // 30% of visitors first go to the promotion table, standing above or below it (60/40) and
    // looking towards it.
    if (random.chance(0.3)) {
        const bool above = random.chance(0.6);
        walker.walkTo(random.uniform(kPromoLeft, kPromoRight), above ? kPromoTop - 0.03 : kPromoBottom + 0.03);
        walker.stay(0, above ? 0.015 : -0.015, 9, 0.7, 90);
    }

    // Most visitors go through a few aisles, left to right, some the whole length.
    const QVector<double> aisles = plan.aisles();
    const double countDraw = random.uniform();
    // The aisle count is drawn as 1, 2, 3 or 4 with 30%, 35%, 25% and 10%. The cap keeps the
    // distinct-draw loop below finite even with fewer aisles.
    const int aisleCount = qMin(int(aisles.size()), countDraw < 0.3 ? 1 : countDraw < 0.65 ? 2 : countDraw < 0.9 ? 3 : 4);
    QVector<int> chosen;
    // Redraws until the indices are distinct; this ends because aisleCount never exceeds the aisle
    // count.
    while (chosen.size() < aisleCount) {
        const int aisle = random.below(aisles.size());
        if (!chosen.contains(aisle))
            chosen << aisle;
    }
    // Sorted so the visitor sweeps the shop from left to right in plan terms.
    std::sort(chosen.begin(), chosen.end());
    // Tracks which cross aisle the visitor stands in. Walking an aisle through flips it, while a
    // partial visit returns to the same end.
    bool atFront = true;
    walker.walkTo(aisles[chosen.first()], kFrontAisle);
    for (int aisle : qAsConst(chosen)) {
        const double x = aisles[aisle];
        const double entry = atFront ? kFrontAisle : kBackAisle;
        walker.walkTo(x, entry);
        const bool through = random.chance(0.55);
        // A through walk ends at the opposite cross aisle. Otherwise the visitor turns at a random
        // depth within the gondola span and walks back to the entry.
        const double deepest = through ? (atFront ? kBackAisle : kFrontAisle)
                                       : random.uniform(kGondolaTop, kGondolaBottom);
        QVector<double> stops;
        // Through walks make 0 to 3 stops and partial ones 0 to 2, each at a random depth between
        // entry and turning point.
        for (int i = random.below(through ? 4 : 3); i > 0; --i)
            stops << random.uniform(qMin(entry, deepest), qMax(entry, deepest));
        std::sort(stops.begin(), stops.end());
        // From the front, up the aisle, the stops come in falling y.
        if (atFront)
            std::reverse(stops.begin(), stops.end());
        for (double stop : qAsConst(stops)) {
            walker.walkTo(x, stop);
            // The sideways offset of 0.022 puts the stop at the shelf on the left or the right.
            walker.stay(random.chance(0.5) ? 0.022 : -0.022, 0, 18, 0.8, 240);
        }
        walker.walkTo(x, deepest);
        if (through)
            atFront = !atFront;
        else
            walker.walkTo(x, entry);
    }
    // A visitor left in the back aisle by an odd number of through walks comes back down the last
    // aisle.
    if (!atFront)
        walker.walkTo(aisles[chosen.last()], kFrontAisle);

    // 82% pay. The tills are chosen as 0, 1 or 2 with 25%, 35% and 40%.
    if (random.chance(0.82)) {
        const double laneDraw = random.uniform();
        const int till = laneDraw < 0.25 ? 0 : laneDraw < 0.6 ? 1 : 2;
        // The lane runs beside the counter: 0.50 + 0.045 + 0.0375 = 0.5825 for the first till.
        const double lane = kTillLefts[till] + kLaneOffset;
        walker.walkTo(lane, kFrontAisle);
        // The queue reaches back into the front aisle when the tills are busy.
        if (random.chance(0.6)) {
            walker.walkTo(lane, random.uniform(0.64, 0.72));
            walker.stay(0, 0, 20, 0.7, 300);
        }
        walker.walkTo(lane, (kTillTop + kTillBottom) / 2);
        // Offset 0.02 towards the counter, where the paying customer stands.
        walker.stay(-0.02, 0, 25, 0.5, 300);
        walker.walkTo(lane, 0.90);
    } else {
        // Visitors who buy nothing pass the tills on the right, at 0.89, before the exit.
        walker.walkTo(0.89, kFrontAisle);
        walker.walkTo(0.89, 0.90);
    }
    // Everyone leaves through the middle of the exit (0.86) at the bottom edge.
    walker.walkTo(kExitLeft + (kExitRight - kExitLeft) / 2, 0.985);
}

// Centres the text in a box 20% of the view wide and 4% high around the given plan point.
void drawLabel(QPainter& painter, const Plan& plan, double x, double y, const QString& text)
{
    // Text needs the font database of a GUI application; without one the plan has no labels.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    const QPointF centre = plan.point(x, y);
    const double width = plan.size.width() * 0.2;
    const double height = plan.size.height() * 0.04;
    painter.drawText(QRectF(centre.x() - width / 2, centre.y() - height / 2, width, height), Qt::AlignCenter, text);
}

QImage drawPlan(const Plan& plan)
{
    QImage image(plan.size, QImage::Format_RGB32);
    // The background colour shows only outside the walls, as the floor is filled over the rest.
    image.fill(QColor(0xd6, 0xd6, 0xd3));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const double width = plan.size.width();

    // Floor and its tiles. Every colour is grey or nearly so, so the heatmap's colours stand out.
    painter.fillRect(plan.rect(kWall, kWall, 1 - kWall, 1 - kWall), QColor(0xf1, 0xee, 0xe8));
    painter.setPen(QPen(QColor(0xe3, 0xdf, 0xd7), qMax(1.0, width * 0.001)));
    // Tile lines every 0.04 of the view, from just inside the walls.
    for (double x = kWall + 0.04; x < 1 - kWall; x += 0.04)
        painter.drawLine(plan.point(x, kWall), plan.point(x, 1 - kWall));
    for (double y = kWall + 0.04; y < 1 - kWall; y += 0.04)
        painter.drawLine(plan.point(kWall, y), plan.point(1 - kWall, y));

    // Door mats, then the walls with their two openings.
    painter.fillRect(plan.rect(kEntranceLeft, 0.92, kEntranceRight, 1 - kWall), QColor(0xcd, 0xc8, 0xbd));
    painter.fillRect(plan.rect(kExitLeft, 0.92, kExitRight, 1 - kWall), QColor(0xcd, 0xc8, 0xbd));
    painter.setPen(QPen(QColor(0x50, 0x50, 0x50), qMax(4.0, width * 0.012), Qt::SolidLine, Qt::SquareCap));
    // The polyline runs from the entrance round the walls to the exit, and the separate line below
    // closes the stretch between them. That leaves the entrance and exit as two gaps in the bottom
    // wall.
    painter.drawPolyline(QPolygonF(QVector<QPointF> { plan.point(kEntranceLeft, 1 - kWall), plan.point(kWall, 1 - kWall),
                                                     plan.point(kWall, kWall), plan.point(1 - kWall, kWall),
                                                     plan.point(1 - kWall, 1 - kWall),
                                                     plan.point(kExitRight, 1 - kWall) }));
    painter.drawLine(plan.point(kEntranceRight, 1 - kWall), plan.point(kExitLeft, 1 - kWall));

    // Shelves along the walls and the island shelves, split by a cross aisle.
    const QBrush shelf(QColor(0xbd, 0xb6, 0xa8));
    const QPen shelfEdge(QColor(0x7a, 0x74, 0x68), qMax(1.5, width * 0.002));
    const QPen spine(QColor(0xa3, 0x9c, 0x8e), qMax(1.0, width * 0.0015));
    // Draws a shelf with a thin spine along its long axis, inset 3 px from each end.
    const auto drawShelf = [&](const QRectF& rect, bool upright) {
        painter.setPen(shelfEdge);
        painter.setBrush(shelf);
        painter.drawRect(rect);
        painter.setPen(spine);
        if (upright)
            painter.drawLine(QPointF(rect.center().x(), rect.top() + 3), QPointF(rect.center().x(), rect.bottom() - 3));
        else
            painter.drawLine(QPointF(rect.left() + 3, rect.center().y()), QPointF(rect.right() - 3, rect.center().y()));
    };
    drawShelf(plan.rect(0.06, 0.05, 0.94, 0.10), false);
    // The side wall shelves end at 0.09 and start at 0.91, the same edges aisles uses for the
    // outer aisle centres.
    drawShelf(plan.rect(0.05, 0.14, 0.09, 0.62), true);
    drawShelf(plan.rect(0.91, 0.14, 0.95, 0.62), true);
    for (int i = 0; i < plan.gondolas; ++i) {
        const double left = plan.gondolaLeft(i);
        // Each gondola is drawn in two halves around the cross-aisle gap from 0.37 to 0.41.
        drawShelf(plan.rect(left, kGondolaTop, left + kGondolaWidth, kGondolaGapTop), true);
        drawShelf(plan.rect(left, kGondolaGapBottom, left + kGondolaWidth, kGondolaBottom), true);
    }

    // The promotion table near the entrance and the tills before the exit.
    painter.setPen(shelfEdge);
    painter.setBrush(QColor(0xc9, 0xc2, 0xb3));
    painter.drawRoundedRect(plan.rect(kPromoLeft, kPromoTop, kPromoRight, kPromoBottom), width * 0.008, width * 0.008);
    for (double left : kTillLefts) {
        painter.setPen(shelfEdge);
        painter.setBrush(QColor(0xa9, 0xa4, 0x9b));
        painter.drawRect(plan.rect(left, kTillTop, left + kTillWidth, kTillBottom));
        painter.setBrush(QColor(0x6b, 0x67, 0x60));
        painter.drawRect(plan.rect(left + 0.01, kTillTop + 0.04, left + kTillWidth - 0.01, kTillTop + 0.065));
    }

    QFont font = painter.font();
    // The font is 2.4% of the view height, with a floor of 10 px.
    font.setPixelSize(qMax(10, int(plan.size.height() * 0.024)));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(0x6a, 0x6a, 0x6a));
    drawLabel(painter, plan, (kEntranceLeft + kEntranceRight) / 2, 0.945, QStringLiteral("ENTRANCE"));
    drawLabel(painter, plan, (kExitLeft + kExitRight) / 2, 0.945, QStringLiteral("EXIT"));
    drawLabel(painter, plan, kTillLefts[1] + kTillWidth / 2, 0.875, QStringLiteral("TILLS"));
    drawLabel(painter, plan, (kPromoLeft + kPromoRight) / 2, (kPromoTop + kPromoBottom) / 2, QStringLiteral("OFFERS"));
    // Painting ends before the image is returned, so everything drawn is in it.
    painter.end();
    return image;
}

} // namespace

QSize DemoHeatmap::viewSize(const SiteCamera& camera)
{
    // The camera's field of view is used only when both sides are positive; otherwise the defaults
    // apply.
    if (camera.fovWidth > 0 && camera.fovHeight > 0)
        return QSize(camera.fovWidth, camera.fovHeight);
    return QSize(DefaultWidth, DefaultHeight);
}

QByteArray DemoHeatmap::floorPlan(const SiteCamera& camera, quint64 seed)
{
    QByteArray bytes;
    // The PNG encoder writes into the byte array through a buffer opened for writing.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    drawPlan(planOf(camera, seed)).save(&buffer, "PNG");
    return bytes;
}

QVector<HeatmapStore::Sample> DemoHeatmap::day(const SiteCamera& camera, const QDate& date, quint64 seed)
{
    const Plan plan = planOf(camera, seed);
    DemoTraffic::Settings traffic;
    traffic.cameraIds = QStringList { camera.id };
    traffic.firstDay = date;
    traffic.lastDay = date;
    traffic.seed = seed;
    // This yields the demo's per-minute entry counts for this camera and date. counts.in is
    // indexed by minute and counts.firstMinute is in seconds, judging by how arrivals are derived
    // from them.
    const DemoTraffic::DaySeries counts = DemoTraffic(traffic).day(0, 0, date);

    // The random source is seeded from the seed, the camera id and the Julian day. Each day's
    // walks are therefore the same whatever range is seeded around it.
    DemoRandom random(DemoRandom::mix(DemoRandom::mix(seed, DemoRandom::hashText(camera.id)), quint64(date.toJulianDay())));
    const qint64 nextDay = QDateTime(date.addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    QVector<HeatmapStore::Sample> samples;
    for (int minute = 0; minute < counts.in.size(); ++minute) {
        for (qint64 entry = 0; entry < counts.in[minute]; ++entry) {
            // Each counted entry becomes a walking visitor with a 6% chance, arriving at a random
            // second of its minute.
            if (random.chance(kVisitorShare))
                walkVisitor(plan, random, counts.firstMinute + minute * 60 + random.below(60), samples);
        }
    }
    // A visitor who came just before closing must not spill into the next day.
    samples.erase(std::remove_if(samples.begin(), samples.end(),
                                 [nextDay](const HeatmapStore::Sample& sample) { return sample.time >= nextDay; }),
                  samples.end());
    // Visitors' walks overlap in time, so appended samples are not in time order until sorted. The
    // stable sort keeps each visitor's equal-second samples in walking order.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const HeatmapStore::Sample& a, const HeatmapStore::Sample& b) { return a.time < b.time; });
    return samples;
}

bool DemoHeatmap::seed(const QString& dataDir, const QList<SiteCamera>& cameras, const QDate& first,
                       const QDate& last, QString* error, quint64 seed, const QDateTime& until)
{
    // Checked before opening the store, so a bad range touches nothing.
    if (!first.isValid() || !last.isValid() || last < first) {
        *error = QStringLiteral("the heatmap days %1 to %2 are not a range of dates")
                     .arg(first.toString(Qt::ISODate), last.toString(Qt::ISODate));
        return false;
    }
    HeatmapStore store;
    if (!store.open(HeatmapStore::filePathIn(dataDir), error))
        return false;
    // The range covers the first day's midnight through the last second of the last day, in local
    // time, and is the range replaceSamples clears.
    const qint64 from = QDateTime(first, QTime(0, 0)).toSecsSinceEpoch();
    const qint64 to = QDateTime(last.addDays(1), QTime(0, 0)).toSecsSinceEpoch() - 1;
    // A camera listed in several areas is written only once.
    QSet<QString> done;
    for (const SiteCamera& camera : cameras) {
        if (!camera.heatmap || done.contains(camera.id))
            continue;
        done.insert(camera.id);
        QVector<HeatmapStore::Sample> samples;
        for (QDate date = first; date <= last; date = date.addDays(1))
            samples += day(camera, date, seed);
        // Samples from until onwards are cut, so a day under way ends at that moment.
        if (until.isValid()) {
            const qint64 untilSecs = until.toSecsSinceEpoch();
            samples.erase(std::remove_if(samples.begin(), samples.end(),
                                         [untilSecs](const HeatmapStore::Sample& sample) {
                                             return sample.time >= untilSecs;
                                         }),
                          samples.end());
        }
        // A failure stops the loop, and cameras written before it stay written.
        if (!store.setPicture(camera.id, floorPlan(camera, seed), error)
            || !store.replaceSamples(camera.id, from, to, samples, error))
            return false;
    }
    return true;
}
