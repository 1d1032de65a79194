// The demo traffic generator: the shape of a day's counts, repeatability, and what reaches the
// event database.

#include "DemoTraffic.h"
#include "EventDatabase.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <numeric>

class tst_DemoTraffic : public QObject
{
    Q_OBJECT

private slots:
    void dayShape_data();
    void dayShape();
    void repeatableFromSeed();
    void writesEverySeries();
    void writesNothingFromUntil();

private:
    // Shared settings with rules Door and Gate over 6 to 12 May 2024, Monday to Sunday; only the
    // camera list and the seed vary.
    static DemoTraffic::Settings settings(const QStringList& cameras, quint64 seed);
};

DemoTraffic::Settings tst_DemoTraffic::settings(const QStringList& cameras, quint64 seed)
{
    DemoTraffic::Settings s;
    s.cameraIds = cameras;
    s.ruleNames = QStringList { QStringLiteral("Door"), QStringLiteral("Gate") };
    s.firstDay = QDate(2024, 5, 6);
    s.lastDay = QDate(2024, 5, 12);
    s.seed = seed;
    return s;
}

void tst_DemoTraffic::dayShape_data()
{
    QTest::addColumn<QDate>("date");
    // Monday, Saturday and Sunday cover all three opening hours: 9 to 20, 9 to 21 and 11 to 18.
    QTest::newRow("monday") << QDate(2024, 5, 6);
    QTest::newRow("saturday") << QDate(2024, 5, 11);
    QTest::newRow("sunday") << QDate(2024, 5, 12);
}

void tst_DemoTraffic::dayShape()
{
    QFETCH(QDate, date);
    const DemoTraffic traffic(settings({ "cam-1" }, 7));
    // Rule index 1, which is Gate.
    const DemoTraffic::DaySeries day = traffic.day(0, 1, date);

    const QDateTime opening(date, DemoTraffic::openingTime(date));
    // Open minutes are computed as day() computes them, from local opening to local closing in
    // seconds.
    const int openMinutes = int(opening.secsTo(QDateTime(date, DemoTraffic::closingTime(date))) / 60);
    QCOMPARE(day.firstMinute, opening.toSecsSinceEpoch());
    // Example: a Monday gives 660 open minutes plus 15 closing minutes, which is 675 slots.
    QCOMPARE(day.in.size(), openMinutes + DemoTraffic::ClosingMinutes);
    QCOMPARE(day.out.size(), day.in.size());
    QCOMPARE(day.stay.size(), day.in.size());

    const qint64 entries = std::accumulate(day.in.begin(), day.in.end(), qint64(0));
    QVERIFY(entries > 100);
    // Equal totals of exits and entries mean every visitor drawn also leaves inside the series.
    QCOMPARE(std::accumulate(day.out.begin(), day.out.end(), qint64(0)), entries);
    // No one comes in after closing; everyone has left when the camera stops.
    QVERIFY(std::all_of(day.in.begin() + openMinutes, day.in.end(), [](qint64 v) { return v == 0; }));
    qint64 inside = 0;
    for (int i = 0; i < day.in.size(); ++i) {
        // A visitor stays a few minutes at least, so no one leaves who has not come in before.
        inside += day.in[i] - day.out[i];
        // stay must be exactly the running balance of entries minus exits.
        QCOMPARE(day.stay[i], inside);
        QVERIFY(inside >= 0);
    }
    QCOMPARE(day.stay.last(), qint64(0));
}

void tst_DemoTraffic::repeatableFromSeed()
{
    const QDate date(2024, 5, 10);
    // cam-2 sits at index 1 in a and at index 0 in b, so equal series prove the seed follows the
    // id.
    const DemoTraffic a(settings({ "cam-1", "cam-2" }, 7));
    const DemoTraffic b(settings({ "cam-2" }, 7));
    const DemoTraffic otherSeed(settings({ "cam-1", "cam-2" }, 8));
    // A camera's traffic depends on its id, not on its place in the list.
    QCOMPARE(a.day(1, 0, date).in, b.day(0, 0, date).in);
    QCOMPARE(a.day(1, 0, date).out, b.day(0, 0, date).out);
    // Another camera, another rule or another seed must each give a different series.
    QVERIFY(a.day(0, 0, date).in != a.day(1, 0, date).in);
    QVERIFY(a.day(0, 0, date).in != a.day(0, 1, date).in);
    QVERIFY(a.day(1, 0, date).in != otherSeed.day(1, 0, date).in);
}

void tst_DemoTraffic::writesEverySeries()
{
    QTemporaryDir dir;
    EventDatabase database;
    QString error;
    QVERIFY2(database.open(EventDatabase::filePathIn(dir.path()), &error), qPrintable(error));
    // Two cameras, two rules and seven days, with no until, so every minute of every day is
    // written.
    const DemoTraffic::Settings s = settings({ "cam-1", "cam-2" }, 3);
    const DemoTraffic traffic(s);
    qint64 rows = 0;
    QVERIFY2(traffic.writeTo(database, &error, &rows), qPrintable(error));

    qint64 expectedRows = 0;
    for (QDate date = s.firstDay; date <= s.lastDay; date = date.addDays(1))
        for (int camera = 0; camera < 2; ++camera)
            for (int rule = 0; rule < 2; ++rule)
                expectedRows += 3 * traffic.day(camera, rule, date).in.size();
    QCOMPARE(rows, expectedRows);

    const QDate saturday(2024, 5, 11);
    const DemoTraffic::DaySeries day = traffic.day(1, 1, saturday);
    IEventDatabaseControl::SumListResult result;
    IEventDatabaseControl::RuleFilter filter;
    // cam-2 with Gate_1min_out is camera index 1 and rule index 1, the same series as day(1, 1,
    // saturday).
    filter.insert({ QStringLiteral("cam-2"), { QStringLiteral("Gate_1min_out") } });
    // An interval of 1440 minutes yields one slice covering the whole day, which the one-element
    // list below expects.
    QVERIFY(database.QuerySumList(QStringLiteral("VCA"), filter, 0, QDateTime(saturday, QTime(0, 0)),
                                  QDateTime(saturday.addDays(1), QTime(0, 0)), 1440, 0, result, true));
    QCOMPARE(result.sumList, QList<qint64> { std::accumulate(day.out.begin(), day.out.end(), qint64(0)) });
}

// Run in the middle of a day, the demo writes that day only up to the present.
void tst_DemoTraffic::writesNothingFromUntil()
{
    QTemporaryDir dir;
    EventDatabase database;
    QString error;
    QVERIFY2(database.open(EventDatabase::filePathIn(dir.path()), &error), qPrintable(error));
    DemoTraffic::Settings s = settings({ "cam-1" }, 3);
    // A single rule keeps the expected row count to one series per day.
    s.ruleNames = QStringList { QStringLiteral("Door") };
    const QDate lastDay = s.lastDay;
    // Sunday 12 May opens at 11:00, so a cut-off at 14:07 leaves 187 minutes of that day to write.
    const QDateTime until(lastDay, QTime(14, 7));
    s.until = until;
    const DemoTraffic traffic(s);
    qint64 rows = 0;
    QVERIFY2(traffic.writeTo(database, &error, &rows), qPrintable(error));

    const DemoTraffic::DaySeries day = traffic.day(0, 0, lastDay);
    // Whole minutes from the day's opening to until; only these minutes of the last day get rows.
    const int before = int((until.toSecsSinceEpoch() - day.firstMinute) / 60);
    QVERIFY(before > 0 && before < day.in.size());
    qint64 expectedRows = 3 * before;
    // Every day before the last is written whole.
    for (QDate date = s.firstDay; date < lastDay; date = date.addDays(1))
        expectedRows += 3 * traffic.day(0, 0, date).in.size();
    QCOMPARE(rows, expectedRows);

    IEventDatabaseControl::RuleFilter filter;
    filter.insert({ QStringLiteral("cam-1"), { QStringLiteral("Door_1min_in") } });
    IEventDatabaseControl::SumListResult result;
    // From midnight to until, the stored entries equal those drawn before the cut-off.
    QVERIFY(database.QuerySumList(QStringLiteral("VCA"), filter, 0, QDateTime(lastDay, QTime(0, 0)), until, 1440, 0,
                                  result, true));
    QCOMPARE(result.sumOfAll, std::accumulate(day.in.begin(), day.in.begin() + before, qint64(0)));
    // From until to the next midnight, nothing was stored.
    QVERIFY(database.QuerySumList(QStringLiteral("VCA"), filter, 0, until, QDateTime(lastDay.addDays(1), QTime(0, 0)),
                                  1440, 0, result, true));
    QCOMPARE(result.sumOfAll, qint64(0));
}

QTEST_GUILESS_MAIN(tst_DemoTraffic)
#include "tst_demotraffic.moc"
