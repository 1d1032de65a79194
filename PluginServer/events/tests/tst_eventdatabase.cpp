// The event database: bucket layout, sums and occupancy against rows with known totals, peaks
// and troughs with ties, daylight-saving days, hostile ids, the write transaction, and queries
// from worker threads.

#include "EventDatabase.h"
#include "EventDatabaseFactory.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <ctime>
#include <numeric>

using SumListResult = IEventDatabaseControl::SumListResult;
using RuleFilter = IEventDatabaseControl::RuleFilter;
using Bucket = QPair<int, qint64>; // bucket index, expected value

namespace {

const char kInjection[] = "x' OR 1=1 --";

QDateTime local(const char* text)
{
    const QDateTime dt = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
    Q_ASSERT(dt.isValid());
    return dt;
}

EventDatabase::CounterRow row(const QString& camera, const QString& rule, const char* localMinute, qint64 value)
{
    return { camera, rule, local(localMinute).toSecsSinceEpoch(), value };
}

QList<qint64> zeros(int count)
{
    QList<qint64> list;
    for (int i = 0; i < count; ++i)
        list.append(0);
    return list;
}

RuleFilter filterOf(const QList<QPair<QString, QStringList>>& pairs)
{
    RuleFilter filter;
    for (const auto& pair : pairs)
        filter.insert({ pair.first, QSet<QString>(pair.second.begin(), pair.second.end()) });
    return filter;
}

} // namespace

class tst_EventDatabase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void bucketLayout_data();
    void bucketLayout();
    void sums_data();
    void sums();
    void peaksAndTroughsKeepEveryTie();
    void daylightSavingDays_data();
    void daylightSavingDays();
    void bucketTimesKeepTheStartsZone();
    void rejectedArguments_data();
    void rejectedArguments();
    void writesReplaceAndSurviveReopen();
    void rollbackKeepsNothing();
    void workersReadCommittedRowsAlike();
    void workersFollowCloseAndReopen();

private:
    bool write(const QVector<EventDatabase::CounterRow>& rows);
    SumListResult query(const RuleFilter& filter, int mode, const QDateTime& start, const QDateTime& end,
                        int interval);

    QTemporaryDir m_dir;
    std::unique_ptr<EventDatabase> m_db;
};

void tst_EventDatabase::initTestCase()
{
    // A zone with daylight saving, the same on every machine (a POSIX rule needs no tz files).
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    QVERIFY(m_dir.isValid());
}

void tst_EventDatabase::init()
{
    m_db = std::make_unique<EventDatabase>();
    QFile::remove(EventDatabase::filePathIn(m_dir.path()));
    QString error;
    QVERIFY2(m_db->open(EventDatabase::filePathIn(m_dir.path()), &error), qPrintable(error));
}

void tst_EventDatabase::cleanup()
{
    m_db.reset();
    QDir(m_dir.path()).removeRecursively();
    QDir().mkpath(m_dir.path());
}

bool tst_EventDatabase::write(const QVector<EventDatabase::CounterRow>& rows)
{
    QString error;
    const bool ok = m_db->beginWrite(&error) && m_db->writeRows(rows, &error) && m_db->commitWrite(&error);
    if (!ok)
        qWarning("write failed: %s", qPrintable(error));
    return ok;
}

SumListResult tst_EventDatabase::query(const RuleFilter& filter, int mode, const QDateTime& start,
                                       const QDateTime& end, int interval)
{
    SumListResult result;
    if (!m_db->QuerySumList(QStringLiteral("VCA"), filter, mode, start, end, interval, 0, result, mode == 0))
        qWarning("QuerySumList failed");
    return result;
}

void tst_EventDatabase::bucketLayout_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QDateTime>("end");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("buckets");
    QTest::addColumn<QDateTime>("lastBucket");

    QTest::newRow("whole-day-hourly") << local("2024-05-06T00:00:00.000") << local("2024-05-06T23:59:59.999") << 60
                                      << 24 << local("2024-05-06T23:00:00");
    QTest::newRow("opening-hours-hourly") << local("2024-05-06T08:00:00") << local("2024-05-06T19:59:59") << 60
                                          << 12 << local("2024-05-06T19:00:00");
    QTest::newRow("end-inside-last-bucket") << local("2024-05-06T08:00:00") << local("2024-05-06T09:10:00") << 30
                                            << 3 << local("2024-05-06T09:00:00");
    QTest::newRow("end-on-bucket-start") << local("2024-05-06T08:00:00") << local("2024-05-06T09:00:00") << 30 << 2
                                         << local("2024-05-06T08:30:00");
    QTest::newRow("over-midnight") << local("2024-05-06T22:00:00") << local("2024-05-07T01:59:59") << 60 << 4
                                   << local("2024-05-07T01:00:00");
    QTest::newRow("interval-longer-than-range") << local("2024-05-06T08:00:00") << local("2024-05-06T08:10:00")
                                                << 1440 << 1 << local("2024-05-06T08:00:00");
    QTest::newRow("empty-range") << local("2024-05-06T08:00:00") << local("2024-05-06T08:00:00") << 30 << 0
                                 << QDateTime();
    QTest::newRow("end-before-start") << local("2024-05-06T09:00:00") << local("2024-05-06T08:00:00") << 30 << 0
                                      << QDateTime();
}

void tst_EventDatabase::bucketLayout()
{
    QFETCH(QDateTime, start);
    QFETCH(QDateTime, end);
    QFETCH(int, interval);
    QFETCH(int, buckets);
    QFETCH(QDateTime, lastBucket);

    const SumListResult result = query(filterOf({ { "A", { "Door_1min_in" } } }), 0, start, end, interval);
    QCOMPARE(result.sumList.size(), buckets);
    QCOMPARE(result.dtList.size(), buckets);
    QCOMPARE(result.sumOfAll, qint64(0));
    if (buckets == 0) {
        QCOMPARE(result.peakVal, std::numeric_limits<qint64>::min());
        QCOMPARE(result.troughVal, std::numeric_limits<qint64>::max());
        QVERIFY(result.peakDtList.isEmpty() && result.troughDtList.isEmpty());
        return;
    }
    QCOMPARE(result.dtList.first(), start);
    QCOMPARE(result.dtList.last(), lastBucket);
    QCOMPARE(result.sumList, zeros(buckets));
    // Every bucket is empty, so every bucket is both a peak and a trough.
    QCOMPARE(result.peakVal, qint64(0));
    QCOMPARE(result.troughVal, qint64(0));
    QCOMPARE(result.peakDtList, result.dtList);
    QCOMPARE(result.troughDtList, result.dtList);
}

void tst_EventDatabase::sums_data()
{
    QTest::addColumn<RuleFilter>("filter");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QList<qint64>>("expected");

    const QString in = QStringLiteral("Door_1min_in");
    const QString out = QStringLiteral("Door_1min_out");
    const QString stay = QStringLiteral("Door_1min_stay");
    // Buckets of 60 minutes over 08:00-11:00; see sums() for the rows.
    QTest::newRow("two-cameras-entries") << filterOf({ { "A", { in } }, { "B", { in } } }) << 0
                                         << QList<qint64> { 16, 24, 5 };
    QTest::newRow("one-camera-two-rules") << filterOf({ { "A", { in, out } } }) << 0 << QList<qint64> { 106, 4, 5 };
    QTest::newRow("cameras-with-different-rules") << filterOf({ { "A", { in, out } }, { "B", { in } } }) << 0
                                                  << QList<qint64> { 116, 24, 5 };
    QTest::newRow("same-camera-in-two-pairs") << filterOf({ { "A", { in } }, { "A", { in, out } } }) << 0
                                              << QList<qint64> { 106, 4, 5 };
    QTest::newRow("unknown-camera") << filterOf({ { "Z", { in } } }) << 0 << QList<qint64> { 0, 0, 0 };
    QTest::newRow("camera-without-rules") << filterOf({ { "A", {} } }) << 0 << QList<qint64> { 0, 0, 0 };
    QTest::newRow("empty-filter") << RuleFilter() << 0 << QList<qint64> { 0, 0, 0 };
    QTest::newRow("occupancy-summed-in-mode-0") << filterOf({ { "A", { stay } }, { "B", { stay } } }) << 0
                                                << QList<qint64> { 14, 3, 0 };
    // Per minute 4, 4, 6 -> 14/3; then 1.5; then no rows.
    QTest::newRow("occupancy-mean-of-minute-totals") << filterOf({ { "A", { stay } }, { "B", { stay } } }) << 1
                                                     << QList<qint64> { 5, 2, 0 };
    QTest::newRow("occupancy-negative-half-rounds-away") << filterOf({ { "N", { stay } } }) << 1
                                                         << QList<qint64> { -2, 0, 0 };
    QTest::newRow("injection-id-is-data") << filterOf({ { kInjection, { in } } }) << 0 << QList<qint64> { 7, 0, 0 };
    QTest::newRow("injection-rule-is-data") << filterOf({ { "A", { "Door_1min_in') OR (1=1" } } }) << 0
                                            << QList<qint64> { 0, 0, 0 };
}

void tst_EventDatabase::sums()
{
    QFETCH(RuleFilter, filter);
    QFETCH(int, mode);
    QFETCH(QList<qint64>, expected);

    const QString in = QStringLiteral("Door_1min_in");
    const QString out = QStringLiteral("Door_1min_out");
    const QString stay = QStringLiteral("Door_1min_stay");
    QVERIFY(write({
        row("A", in, "2024-05-06T07:59", 10000), // before the range
        row("A", in, "2024-05-06T08:00", 1),
        row("A", in, "2024-05-06T08:01", 2),
        row("A", in, "2024-05-06T08:59", 3),
        row("A", in, "2024-05-06T09:00", 4),
        row("A", in, "2024-05-06T10:30", 5),
        row("A", in, "2024-05-06T11:00", 10000), // the range ends here
        row("A", out, "2024-05-06T08:30", 100),
        row("B", in, "2024-05-06T08:30", 10),
        row("B", in, "2024-05-06T09:59", 20),
        row("C", in, "2024-05-06T08:00", 1000),
        row(kInjection, in, "2024-05-06T08:10", 7),
        row("A", stay, "2024-05-06T08:00", 3),
        row("A", stay, "2024-05-06T08:01", 4),
        row("A", stay, "2024-05-06T08:02", 4),
        row("B", stay, "2024-05-06T08:00", 1),
        row("B", stay, "2024-05-06T08:02", 2),
        row("A", stay, "2024-05-06T09:00", 1),
        row("A", stay, "2024-05-06T09:01", 2),
        row("N", stay, "2024-05-06T08:00", -1),
        row("N", stay, "2024-05-06T08:01", -2),
    }));

    const SumListResult result =
        query(filter, mode, local("2024-05-06T08:00:00"), local("2024-05-06T11:00:00"), 60);
    QCOMPARE(result.sumList, expected);
    QCOMPARE(result.dtList,
             (QList<QDateTime> { local("2024-05-06T08:00"), local("2024-05-06T09:00"), local("2024-05-06T10:00") }));
    QCOMPARE(result.sumOfAll, std::accumulate(expected.begin(), expected.end(), qint64(0)));
    QCOMPARE(result.peakVal, *std::max_element(expected.begin(), expected.end()));
    QCOMPARE(result.troughVal, *std::min_element(expected.begin(), expected.end()));
}

void tst_EventDatabase::peaksAndTroughsKeepEveryTie()
{
    const QString in = QStringLiteral("Door_1min_in");
    // Half-hour buckets 5, 0, 5, 2, 0, 5 from 12:00.
    QVERIFY(write({
        row("A", in, "2024-05-06T12:00", 2),
        row("A", in, "2024-05-06T12:29", 3),
        row("A", in, "2024-05-06T13:15", 5),
        row("A", in, "2024-05-06T13:30", 2),
        row("A", in, "2024-05-06T14:30", 5),
    }));
    const SumListResult result =
        query(filterOf({ { "A", { in } } }), 0, local("2024-05-06T12:00"), local("2024-05-06T15:00"), 30);
    QCOMPARE(result.sumList, (QList<qint64> { 5, 0, 5, 2, 0, 5 }));
    QCOMPARE(result.sumOfAll, qint64(17));
    QCOMPARE(result.peakVal, qint64(5));
    QCOMPARE(result.peakDtList,
             (QList<QDateTime> { local("2024-05-06T12:00"), local("2024-05-06T13:00"), local("2024-05-06T14:30") }));
    QCOMPARE(result.troughVal, qint64(0));
    QCOMPARE(result.troughDtList, (QList<QDateTime> { local("2024-05-06T12:30"), local("2024-05-06T14:00") }));
}

void tst_EventDatabase::daylightSavingDays_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QVector<qint64>>("rowsUtc"); // epoch seconds with value 1 + their position
    QTest::addColumn<int>("buckets");
    QTest::addColumn<QList<Bucket>>("expected");
    QTest::addColumn<QString>("thirdBucket"); // local label of bucket 2

    auto utc = [](const char* text) {
        return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toSecsSinceEpoch();
    };
    // 31 March 2024: 02:00 CET becomes 03:00 CEST (01:00 UTC); the day has 23 hours.
    QTest::newRow("clocks-forward") << QDate(2024, 3, 31)
                                    << QVector<qint64> { utc("2024-03-31T00:30:00Z"), utc("2024-03-31T01:30:00Z") }
                                    << 23
                                    << QList<Bucket> { { 1, 1 }, { 2, 2 } } << "03:00";
    // 27 October 2024: 03:00 CEST becomes 02:00 CET (01:00 UTC); 02:xx happens twice, 25 hours.
    QTest::newRow("clocks-back") << QDate(2024, 10, 27)
                                 << QVector<qint64> { utc("2024-10-26T23:30:00Z"), utc("2024-10-27T00:30:00Z"),
                                                      utc("2024-10-27T01:30:00Z"), utc("2024-10-27T02:30:00Z") }
                                 << 25 << QList<Bucket> { { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 } } << "02:00";
}

void tst_EventDatabase::daylightSavingDays()
{
    QFETCH(QDate, day);
    QFETCH(QVector<qint64>, rowsUtc);
    QFETCH(int, buckets);
    QFETCH(QList<Bucket>, expected);
    QFETCH(QString, thirdBucket);

    QVector<EventDatabase::CounterRow> rows;
    for (int i = 0; i < rowsUtc.size(); ++i)
        rows.append({ QStringLiteral("A"), QStringLiteral("Door_1min_in"), rowsUtc[i], i + 1 });
    QVERIFY(write(rows));
    const QDateTime start(day, QTime(0, 0));
    const SumListResult result = query(filterOf({ { "A", { "Door_1min_in" } } }), 0, start,
                                       QDateTime(day, QTime(23, 59, 59, 999)), 60);
    QCOMPARE(result.sumList.size(), buckets);
    QCOMPARE(result.dtList.value(2).toString(QStringLiteral("hh:mm")), thirdBucket);
    QCOMPARE(result.dtList.last(), QDateTime(day, QTime(23, 0)));
    QList<qint64> expectedSums = zeros(buckets);
    for (const Bucket& bucket : expected)
        expectedSums[bucket.first] = bucket.second;
    QCOMPARE(result.sumList, expectedSums);
    for (int i = 1; i < buckets; ++i)
        QCOMPARE(result.dtList[i - 1].secsTo(result.dtList[i]), 3600);
}

void tst_EventDatabase::bucketTimesKeepTheStartsZone()
{
    // Repeated ranges reuse their bucket times; the same instants as UTC or at an offset must not.
    const RuleFilter filter = filterOf({ { "A", { "Door_1min_in" } } });
    const QDateTime start = local("2024-05-06T08:00");
    const QDateTime end = local("2024-05-06T10:00");
    for (const QDateTime& from : { start, start.toUTC(), start, start.toOffsetFromUtc(3600) }) {
        const SumListResult result = query(filter, 0, from, end, 60);
        QCOMPARE(result.dtList.size(), 2);
        QCOMPARE(result.dtList.last(), start.addSecs(3600));
        QCOMPARE(result.dtList.last().timeSpec(), from.timeSpec());
        QCOMPARE(result.dtList.last().offsetFromUtc(), from.offsetFromUtc());
    }
}

void tst_EventDatabase::rejectedArguments_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QDateTime>("start");

    const QDateTime start = local("2024-05-06T08:00");
    QTest::newRow("zero-interval") << "VCA" << 0 << 0 << start;
    QTest::newRow("negative-interval") << "VCA" << 0 << -30 << start;
    QTest::newRow("unknown-mode") << "VCA" << 2 << 30 << start;
    QTest::newRow("unknown-category") << "LPR" << 0 << 30 << start;
    QTest::newRow("invalid-start") << "VCA" << 0 << 30 << QDateTime();
    QTest::newRow("millions-of-buckets") << "VCA" << 0 << 1 << local("2000-01-01T00:00");
}

void tst_EventDatabase::rejectedArguments()
{
    QFETCH(QString, category);
    QFETCH(int, mode);
    QFETCH(int, interval);
    QFETCH(QDateTime, start);

    SumListResult result;
    result.sumList = { 1, 2 };
    QVERIFY(!m_db->QuerySumList(category, filterOf({ { "A", { "Door_1min_in" } } }), mode, start,
                                local("2024-05-06T12:00"), interval, 0, result, true));
    QVERIFY(result.sumList.isEmpty());
}

void tst_EventDatabase::writesReplaceAndSurviveReopen()
{
    const QString in = QStringLiteral("Door_1min_in");
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 5), row("A", in, "2024-05-06T08:01", 6) }));
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 1) }));

    auto database = QSharedPointer<EventDatabase>::create();
    EventDatabaseFactory factory(database);
    QSharedPointer<IEventDatabaseControl> control;
    QVERIFY(!factory.GetEventDatabaseControl(control));
    QVERIFY(!control);

    m_db.reset();
    QString error;
    QVERIFY2(database->open(EventDatabase::filePathIn(m_dir.path()), &error), qPrintable(error));
    QVERIFY(factory.GetEventDatabaseControl(control));
    QVERIFY(control);
    SumListResult result;
    QVERIFY(control->QuerySumList(QStringLiteral("VCA"), filterOf({ { "A", { in } } }), 0, local("2024-05-06T08:00"),
                                  local("2024-05-06T08:02"), 1, 0, result, true));
    QCOMPARE(result.sumList, (QList<qint64> { 1, 6 }));
}

void tst_EventDatabase::rollbackKeepsNothing()
{
    const QString in = QStringLiteral("Door_1min_in");
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 5) }));
    QString error;
    QVERIFY(m_db->beginWrite(&error));
    QVERIFY(m_db->writeRows({ row("A", in, "2024-05-06T08:00", 9), row("A", in, "2024-05-06T08:01", 9) }, &error));
    // A row that is not on a minute boundary fails the batch.
    QVERIFY(!m_db->writeRows({ { QStringLiteral("A"), in, local("2024-05-06T08:02").toSecsSinceEpoch() + 30, 1 } },
                             &error));
    QVERIFY2(error.contains(QLatin1String("not the start of a minute")), qPrintable(error));
    m_db->rollbackWrite();

    const SumListResult result =
        query(filterOf({ { "A", { in } } }), 0, local("2024-05-06T08:00"), local("2024-05-06T08:03"), 1);
    QCOMPARE(result.sumList, (QList<qint64> { 5, 0, 0 }));
}

void tst_EventDatabase::workersReadCommittedRowsAlike()
{
    const QString in = QStringLiteral("Door_1min_in");
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 5), row("A", in, "2024-05-06T08:01", 6),
                    row("A", in, "2024-05-06T08:03", 6) }));
    const RuleFilter filter = filterOf({ { "A", { in } } });
    const QDateTime start = local("2024-05-06T08:00");
    const QDateTime end = local("2024-05-06T08:04");
    // Two layouts, so that each worker's bucket times are made anew now and then.
    const QList<int> intervals { 1, 2 };
    QList<SumListResult> expected;
    for (int interval : intervals)
        expected << query(filter, 0, start, end, interval);

    // Rows written but not committed on the owner's connection: no worker may see them.
    QString error;
    QVERIFY2(m_db->beginWrite(&error), qPrintable(error));
    QVERIFY2(m_db->writeRows({ row("A", in, "2024-05-06T08:00", 100) }, &error), qPrintable(error));
    constexpr int kQueries = 16;
    QVector<SumListResult> results(kQueries);
    QVector<char> answered(kQueries, 0);
    {
        QThreadPool workers;
        workers.setMaxThreadCount(4);
        for (int i = 0; i < kQueries; ++i) {
            workers.start([&, i] {
                answered[i] = m_db->QuerySumList(QStringLiteral("VCA"), filter, 0, start, end,
                                                 intervals.at(i % intervals.size()), 0, results[i], true);
            });
        }
        QVERIFY(workers.waitForDone(60000));
    }
    m_db->rollbackWrite();

    for (int i = 0; i < kQueries; ++i) {
        const SumListResult& want = expected.at(i % intervals.size());
        QVERIFY2(answered[i], qPrintable(QString::number(i)));
        QCOMPARE(results[i].sumList, want.sumList);
        QCOMPARE(results[i].dtList, want.dtList);
        QCOMPARE(results[i].sumOfAll, want.sumOfAll);
        QCOMPARE(results[i].peakDtList, want.peakDtList);
        QCOMPARE(results[i].troughDtList, want.troughDtList);
    }
    QCOMPARE(expected.first().sumList, (QList<qint64> { 5, 6, 0, 6 }));
}

void tst_EventDatabase::workersFollowCloseAndReopen()
{
    const QString in = QStringLiteral("Door_1min_in");
    const RuleFilter filter = filterOf({ { "A", { in } } });
    // One worker thread, so that every query runs on the same thread and its connection.
    QThreadPool worker;
    worker.setMaxThreadCount(1);
    const auto onWorker = [&](QList<qint64>* sums) {
        bool answered = false;
        worker.start([&] {
            SumListResult result;
            answered = m_db->QuerySumList(QStringLiteral("VCA"), filter, 0, local("2024-05-06T08:00"),
                                          local("2024-05-06T08:01"), 1, 0, result, true);
            *sums = result.sumList;
        });
        return worker.waitForDone(30000) && answered;
    };

    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 5) }));
    QList<qint64> sums;
    QVERIFY(onWorker(&sums));
    QCOMPARE(sums, QList<qint64> { 5 });

    m_db->close();
    QVERIFY(!onWorker(&sums));

    QString error;
    const QString otherFile = EventDatabase::filePathIn(m_dir.filePath(QStringLiteral("other")));
    QVERIFY2(m_db->open(otherFile, &error), qPrintable(error));
    QVERIFY(write({ row("A", in, "2024-05-06T08:00", 7) }));
    QVERIFY(onWorker(&sums));
    QCOMPARE(sums, QList<qint64> { 7 });
}

QTEST_GUILESS_MAIN(tst_EventDatabase)
#include "tst_eventdatabase.moc"
