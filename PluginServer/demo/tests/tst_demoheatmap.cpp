// The demo's heatmap data: repeatable days of a plausible size inside the camera's view and
// the opening hours, a floor plan of the view's size, and seeding that keeps one copy.

#include "DemoHeatmap.h"
#include "DemoTraffic.h"
#include "HeatmapStore.h"

#include <QDateTime>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// Builds a camera whose first two fields are both the id and whose only rule is Door. A field of
// view left at 0 gives the default view size, as seedWritesHeatmapCamerasOnce checks for the floor
// picture.
SiteCamera camera(const QString& id, bool heatmap, int fovWidth = 0, int fovHeight = 0)
{
    SiteCamera result { id, id, { QStringLiteral("Door") } };
    result.heatmap = heatmap;
    result.fovWidth = fovWidth;
    result.fovHeight = fovHeight;
    return result;
}

// Compares two sample lists position by position on time, x, y and dwell, so the same samples in a
// different order count as different.
bool same(const QVector<HeatmapStore::Sample>& a, const QVector<HeatmapStore::Sample>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].time != b[i].time || a[i].x != b[i].x || a[i].y != b[i].y || a[i].dwellSeconds != b[i].dwellSeconds)
            return false;
    }
    return true;
}

} // namespace

class tst_DemoHeatmap : public QObject
{
    Q_OBJECT

private slots:
    void dayIsRepeatable();
    void dayIsPlausible_data();
    void dayIsPlausible();
    void seedWritesHeatmapCamerasOnce();
    void seedStopsAtUntil();
    void seedRefusesBadRange();
};

// The same camera and date must draw identical samples and an identical floor plan. Passing 2 as
// the third argument, or using another camera id, must change the samples.
void tst_DemoHeatmap::dayIsRepeatable()
{
    const SiteCamera floor = camera("floor", true);
    const QDate date(2024, 3, 5);
    const auto samples = DemoHeatmap::day(floor, date);
    QVERIFY(same(samples, DemoHeatmap::day(floor, date)));
    QVERIFY(!same(samples, DemoHeatmap::day(floor, date, 2)));
    QVERIFY(!same(samples, DemoHeatmap::day(camera("other", true), date)));
    QCOMPARE(DemoHeatmap::floorPlan(floor), DemoHeatmap::floorPlan(floor));
}

void tst_DemoHeatmap::dayIsPlausible_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QSize>("fov");
    // A Tuesday with the default view, a Saturday and a Sunday with explicit views, and the last
    // Sunday of March 2024, when clocks go forward in European time zones.
    QTest::newRow("tuesday-default-view") << QDate(2024, 3, 5) << QSize();
    QTest::newRow("saturday-wide-view") << QDate(2024, 3, 9) << QSize(1920, 1080);
    QTest::newRow("sunday-small-view") << QDate(2024, 3, 10) << QSize(640, 480);
    QTest::newRow("daylight-saving-day") << QDate(2024, 3, 31) << QSize();
}

void tst_DemoHeatmap::dayIsPlausible()
{
    QFETCH(QDate, date);
    QFETCH(QSize, fov);
    const SiteCamera floor = camera("floor", true, fov.width(), fov.height());
    // An empty QSize is invalid, with -1 for width and height, so that row's camera gets -1 fields
    // and the default view is expected.
    const QSize view = fov.isValid() ? fov : QSize(DemoHeatmap::DefaultWidth, DemoHeatmap::DefaultHeight);
    QCOMPARE(DemoHeatmap::viewSize(floor), view);
    // floorPlan returns encoded image bytes; decoded, they must have exactly the view's size.
    QCOMPARE(QImage::fromData(DemoHeatmap::floorPlan(floor)).size(), view);

    const auto samples = DemoHeatmap::day(floor, date);
    // Enough for a picture, few enough for the page to draw quickly.
    QVERIFY2(samples.size() >= 1000 && samples.size() <= 6000, qPrintable(QString::number(samples.size())));
    // Samples must start no earlier than DemoTraffic's opening time and end before the next local
    // midnight, in local time like the traffic counts.
    const qint64 opening = QDateTime(date, DemoTraffic::openingTime(date)).toSecsSinceEpoch();
    const qint64 nextDay = QDateTime(date.addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    int stays = 0;
    for (int i = 0; i < samples.size(); ++i) {
        const HeatmapStore::Sample& sample = samples[i];
        QVERIFY(sample.time >= opening && sample.time < nextDay);
        // Samples must come sorted by time; equal times are allowed.
        QVERIFY(i == 0 || samples[i - 1].time <= sample.time);
        QVERIFY(sample.x >= 0 && sample.x < view.width());
        QVERIFY(sample.y >= 0 && sample.y < view.height());
        QVERIFY(sample.dwellSeconds >= 0 && sample.dwellSeconds <= 300);
        // A dwell of 5 seconds or more counts as a stay rather than a walk past.
        if (sample.dwellSeconds >= 5)
            ++stays;
    }
    // Mostly people walking by, with stays at shelves and tills among them.
    QVERIFY2(stays > samples.size() / 20 && stays < samples.size() / 2, qPrintable(QString::number(stays)));
}

// The floor camera is listed twice next to a camera without heatmap, to show that duplicates and
// non-heatmap cameras add no samples.
void tst_DemoHeatmap::seedWritesHeatmapCamerasOnce()
{
    QTemporaryDir dir;
    const QDate first(2024, 3, 4);
    const QDate last(2024, 3, 6);
    const SiteCamera floor = camera("floor", true);
    const QList<SiteCamera> cameras { floor, camera("door", false), floor };
    QString error;
    QVERIFY2(DemoHeatmap::seed(dir.path(), cameras, first, last, &error), qPrintable(error));
    // Again: the days are replaced, not added to.
    QVERIFY2(DemoHeatmap::seed(dir.path(), cameras, first, last, &error), qPrintable(error));

    HeatmapStore store;
    QVERIFY2(store.open(HeatmapStore::filePathIn(dir.path()), &error), qPrintable(error));
    qint64 expected = 0;
    // The expected total is one copy of the floor camera's three days. Matching it after two seeds
    // over a list that names floor twice shows the days were replaced and the duplicate was
    // skipped.
    for (QDate date = first; date <= last; date = date.addDays(1))
        expected += DemoHeatmap::day(floor, date).size();
    QVector<HeatmapStore::Sample> samples;
    qint64 total = 0;
    const qint64 from = QDateTime(first, QTime(0, 0)).toSecsSinceEpoch();
    // The window ends one second before the midnight after the last day, covering exactly the
    // three seeded days.
    const qint64 to = QDateTime(last.addDays(1), QTime(0, 0)).toSecsSinceEpoch() - 1;
    QVERIFY2(store.samples("floor", from, to, 1, &samples, &total, &error), qPrintable(error));
    QCOMPARE(total, expected);
    HeatmapStore::Picture picture;
    QVERIFY2(store.picture("floor", &picture, &error), qPrintable(error));
    QCOMPARE(QSize(picture.width, picture.height), QSize(DemoHeatmap::DefaultWidth, DemoHeatmap::DefaultHeight));
    // The camera without heatmap must have no samples and an empty picture.
    QVERIFY2(store.samples("door", from, to, 1, &samples, &total, &error), qPrintable(error));
    QCOMPARE(total, 0);
    QVERIFY2(store.picture("door", &picture, &error), qPrintable(error));
    QVERIFY(picture.data.isEmpty());
}

// Seeded in the middle of a day, the day's samples end at the present.
void tst_DemoHeatmap::seedStopsAtUntil()
{
    QTemporaryDir dir;
    const QDate day(2024, 3, 6);
    const QDateTime until(day, QTime(14, 0));
    const SiteCamera floor = camera("floor", true);
    QString error;
    // The extra arguments 1 and until make seed stop at 14:00 on the day.
    QVERIFY2(DemoHeatmap::seed(dir.path(), { floor }, day, day, &error, 1, until), qPrintable(error));

    const QVector<HeatmapStore::Sample> drawn = DemoHeatmap::day(floor, day);
    const qint64 untilSecs = until.toSecsSinceEpoch();
    const qint64 before = std::count_if(drawn.begin(), drawn.end(),
                                        [untilSecs](const HeatmapStore::Sample& s) { return s.time < untilSecs; });
    // Some samples before and some after 14:00 are required, or the cut-off would go untested.
    QVERIFY(before > 0 && before < drawn.size());
    HeatmapStore store;
    QVERIFY2(store.open(HeatmapStore::filePathIn(dir.path()), &error), qPrintable(error));
    QVector<HeatmapStore::Sample> samples;
    qint64 total = 0;
    const qint64 from = QDateTime(day, QTime(0, 0)).toSecsSinceEpoch();
    const qint64 to = QDateTime(day.addDays(1), QTime(0, 0)).toSecsSinceEpoch() - 1;
    QVERIFY2(store.samples("floor", from, to, 1, &samples, &total, &error), qPrintable(error));
    QCOMPARE(total, before);
    // A query starting at until must find nothing, so no sample at or after the cut-off was
    // stored.
    QVERIFY2(store.samples("floor", untilSecs, to, 1, &samples, &total, &error), qPrintable(error));
    QCOMPARE(total, qint64(0));
}

void tst_DemoHeatmap::seedRefusesBadRange()
{
    QTemporaryDir dir;
    QString error;
    // The first day is after the last day, so seed must refuse, and its message must name the
    // range as ISO dates in the order given.
    QVERIFY(!DemoHeatmap::seed(dir.path(), { camera("floor", true) }, QDate(2024, 3, 6), QDate(2024, 3, 4), &error));
    QVERIFY2(error.contains("2024-03-06 to 2024-03-04"), qPrintable(error));
}

QTEST_MAIN(tst_DemoHeatmap)
#include "tst_demoheatmap.moc"
