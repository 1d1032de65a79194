// The CSV report files: one-day tables and summary, several-days blocks, names and odd input.

#include "AreaInfo.h"
#include "AreaReport.h"
#include "CountImporter.h"
#include "EventDatabase.h"
#include "EventDatabaseFactory.h"
#include "IFrameworkTools.h"
#include "IRelayControl.h"
#include "NoRelay.h"
#include "VCACSVGenerator.h"
#include "VCAExportCollector.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTextStream>
#include <QtTest>

#include <ctime>

Q_DECLARE_METATYPE(QList<AreaReport>)

namespace {

// A series of one value per slice starting at start, every step minutes.
IEventDatabaseControl::SumListResult series(const QDateTime& start, int stepMinutes, const QList<qint64>& values)
{
    IEventDatabaseControl::SumListResult result;
    for (int i = 0; i < values.size(); ++i) {
        result.dtList << start.addSecs(qint64(i) * stepMinutes * 60);
        result.sumList << values[i];
        result.sumOfAll += values[i];
    }
    return result;
}

QList<qint64> repeated(int count, qint64 value)
{
    return QVector<qint64>(count, value).toList();
}

QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return { "cannot open " + path };
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

const QDate kDay(2024, 1, 15);

// Two areas, 24 hourly slices of a day.
QList<AreaReport> twoAreaDay()
{
    QList<qint64> entranceIn, shopIn;
    for (int h = 0; h < 24; ++h) {
        entranceIn << (h >= 9 && h < 18 ? 10 + h : 0);
        shopIn << (h == 9 || h == 17 ? 30 : 1);
    }
    AreaReport entrance;
    entrance.areaName = "Entrance";
    entrance.sumListIn = series(QDateTime(kDay, QTime(0, 0)), 60, entranceIn);
    entrance.sumListIn.peakDtList = { QDateTime(kDay, QTime(17, 0)) };
    entrance.sumListOut = series(QDateTime(kDay, QTime(0, 0)), 60, QList<qint64>(entranceIn));
    entrance.sumListStay = series(QDateTime(kDay, QTime(0, 0)), 60, repeated(24, 2));
    entrance.yesterdaySumOfAllIn = 100;
    entrance.avgResidenceTime = 12.5;
    AreaReport shop;
    shop.areaName = "Shop";
    shop.sumListIn = series(QDateTime(kDay, QTime(0, 0)), 60, shopIn);
    shop.sumListIn.peakDtList = { QDateTime(kDay, QTime(9, 0)), QDateTime(kDay, QTime(17, 0)) };
    shop.sumListOut = series(QDateTime(kDay, QTime(0, 0)), 60, shopIn);
    shop.sumListStay = series(QDateTime(kDay, QTime(0, 0)), 60, repeated(24, 1));
    return { entrance, shop };
}


// Europe/Berlin in 2024: the clocks go forward on 31 March at 02:00 and back on 27 October at
// 03:00. A POSIX rule, so the test needs no zone files.
const char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// The range of one report day as report generation asks for it: the whole day ends a moment
// before midnight, a time frame a second before its end, and one that ends before it starts
// runs into the next day.
QPair<QDateTime, QDateTime> dayRange(const QDate& day, const QTime& windowStart, const QTime& windowEnd)
{
    const QTime end = windowEnd == QTime(0, 0) ? QTime(23, 59, 59, 999) : windowEnd.addSecs(-1);
    return { QDateTime(day, windowStart), QDateTime(end < windowStart ? day.addDays(1) : day, end) };
}

// One entry in every real minute of every report day, in half-hour slices that follow elapsed
// time, as the event database cuts them: the slices of a day on which the clocks change are
// one hour fewer or more.
IEventDatabaseControl::SumListResult minuteCounts(const QDate& first, const QDate& last, const QTime& windowStart,
                                                  const QTime& windowEnd)
{
    IEventDatabaseControl::SumListResult result;
    for (QDate day = first; day <= last; day = day.addDays(1)) {
        const auto range = dayRange(day, windowStart, windowEnd);
        const qint64 startMs = range.first.toMSecsSinceEpoch();
        const qint64 endMs = range.second.toMSecsSinceEpoch();
        for (qint64 ms = startMs; ms < endMs; ms += 1800000) {
            QDateTime slice = range.first;
            slice.setMSecsSinceEpoch(ms);
            const qint64 minutes = (qMin(ms + 1800000, endMs) - ms + 59999) / 60000;
            result.dtList << slice;
            result.sumList << minutes;
            result.sumOfAll += minutes;
        }
    }
    return result;
}

// The import file of the same counts: one row per real minute, in time order, so the hour
// that happens twice is given twice.
QByteArray minuteRows(const QString& camera, const QDate& first, const QDate& last, const QTime& windowStart,
                      const QTime& windowEnd)
{
    QByteArray rows = "camera,rule,minute,value\n";
    for (QDate day = first; day <= last; day = day.addDays(1)) {
        const auto range = dayRange(day, windowStart, windowEnd);
        for (QDateTime minute = range.first; minute < range.second; minute = minute.addSecs(60))
            rows += camera.toUtf8() + ",Door_1min_in," + minute.toString("yyyy-MM-dd HH:mm").toLatin1() + ",1\n";
    }
    return rows;
}

// Cells of a several-days line without its label and its final comma.
QStringList cellsOf(const QString& line)
{
    QStringList cells = line.split(',');
    cells.removeFirst();
    cells.removeLast();
    return cells;
}

// The reference files of one row of filesMatchReference, kept with the tests.
QString referenceFolder(const char* row)
{
    return QFINDTESTDATA("fixtures/csv") + QLatin1Char('/') + QLatin1String(row);
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("cannot open " + path.toUtf8());
}

// An area whose series have a slice every step minutes from start: In the given values, Out
// one less and Remain shifted by a slice, so that the files differ.
AreaReport smallArea(const QString& name, const QDateTime& start, int stepMinutes, const QList<qint64>& values)
{
    AreaReport area;
    area.areaName = name;
    area.sumListIn = series(start, stepMinutes, values);
    QList<qint64> shifted;
    for (qint64 value : values)
        shifted << value - 1;
    area.sumListOut = series(start, stepMinutes, shifted);
    area.sumListStay = series(start, stepMinutes, QList<qint64>(values.mid(1)) << 0);
    return area;
}

// The host services the collector needs to read this station's event database.
class EventDatabaseTools : public IFrameworkTools
{
public:
    explicit EventDatabaseTools(QSharedPointer<EventDatabase> database) : m_factory(std::move(database)) {}
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return &m_factory; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return nullptr; }
    ISerializationStorer* GetSerializationStorer() override { return nullptr; }
    ITezaTunnelClient* GetTunnelClient() override { return nullptr; }
    IRelayControl* GetRelayControl() override { return &m_relay; }

private:
    EventDatabaseFactory m_factory;
    NoRelay m_relay;
};

} // namespace

class tst_CsvGenerator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void dailyFiles();
    void fileNotWrittenWholeIsLeftOut();
    void dailyTableLines();
    void footerAddsUpRows_data();
    void footerAddsUpRows();
    void summaryLines();
    void trend_data();
    void trend();
    void periodicFoldsHalfHours();
    void periodicOneDayAndWindow();
    void periodicAcrossClockChanges_data();
    void periodicAcrossClockChanges();
    void collectedAcrossClockChanges_data();
    void collectedAcrossClockChanges();
    void quotesInNames();
    void olderLongerFileIsReplaced();
    void unevenSeriesStayInBounds();
    void emptyAndUnwritable();
    void filesMatchReference_data();
    void filesMatchReference();
    void cleanup();

private:
    void clockChangeRows();
    // Checks one area's several-days block, from its title to its empty line, against the
    // minutes counted on each report day.
    void checkClockChangeBlock(const QStringList& lines);
};

void tst_CsvGenerator::initTestCase()
{
    qputenv("TZ", kBerlin);
    tzset();
    QCOMPARE(QDateTime(QDate(2024, 3, 30), QTime(12, 0)).offsetFromUtc(), 3600);
    QCOMPARE(QDateTime(QDate(2024, 3, 31), QTime(12, 0)).offsetFromUtc(), 7200);
}

void tst_CsvGenerator::dailyFiles()
{
    QTemporaryDir dir;
    VCACSVGenerator generator;
    const QStringList paths = generator.GenerateDaily(twoAreaDay(), kDay, dir.path());
    const QString prefix = dir.path() + "/20240115_";
    QCOMPARE(paths, (QStringList { prefix + "In.csv", prefix + "Out.csv", prefix + "Remain.csv", prefix + "Summary.csv" }));
    const QStringList periodic = generator.GeneratePeriodic(twoAreaDay(), QDate(2024, 3, 4), QDate(2024, 3, 10), dir.path());
    QCOMPARE(periodic.first(), dir.path() + "/20240304_20240310_In.csv");
    QCOMPARE(periodic.size(), 3);
}

// A file the disk cannot take whole is neither kept nor named; the others are made.
void tst_CsvGenerator::fileNotWrittenWholeIsLeftOut()
{
    // A folder where the Out file goes: it cannot be put in place, whoever runs the test. (A full
    // disk is the test of the host's reports on a small file system.)
    QTemporaryDir dir;
    const QString prefix = dir.path() + "/20240115_";
    QVERIFY(QDir().mkpath(prefix + "Out.csv"));
    VCACSVGenerator generator;
    const QStringList paths = generator.GenerateDaily(twoAreaDay(), kDay, dir.path());
    QCOMPARE(paths, (QStringList { prefix + "In.csv", prefix + "Remain.csv", prefix + "Summary.csv" }));
    // The cause is kept for the run's record; nothing but the files written is left behind.
    QVERIFY2(generator.LastError().startsWith("cannot write " + prefix + "Out.csv: "), qPrintable(generator.LastError()));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList { "20240115_In.csv", "20240115_Remain.csv", "20240115_Summary.csv" }));
    // The next report that writes them all has no cause to give.
    QVERIFY(QDir(prefix + "Out.csv").removeRecursively());
    QCOMPARE(generator.GenerateDaily(twoAreaDay(), kDay, dir.path()).size(), 4);
    QCOMPARE(generator.LastError(), QString());
}

void tst_CsvGenerator::dailyTableLines()
{
    QTemporaryDir dir;
    const QList<AreaReport> reports = twoAreaDay();
    VCACSVGenerator().GenerateDaily(reports, kDay, dir.path());
    const QStringList in = readLines(dir.path() + "/20240115_In.csv");
    QCOMPARE(in.size(), 26);
    QCOMPARE(in[0], QString("\"In\",\"Entrance\",\"Shop\",\"Total\""));
    QCOMPARE(in[1], QString("\"0:00\",0,1,1"));
    QCOMPARE(in[10], QString("\"9:00\",19,30,49"));
    const qint64 entrance = reports[0].sumListIn.sumOfAll;
    const qint64 shop = reports[1].sumListIn.sumOfAll;
    QCOMPARE(in[25], QString("\"Total\",%1,%2,%3").arg(entrance).arg(shop).arg(entrance + shop));
    const QStringList remain = readLines(dir.path() + "/20240115_Remain.csv");
    QCOMPARE(remain[0], QString("\"Remain\",\"Entrance\",\"Shop\",\"Total\""));
    QCOMPARE(remain[5], QString("\"4:00\",2,1,3"));
}

void tst_CsvGenerator::footerAddsUpRows_data()
{
    QTest::addColumn<int>("series"); // 0 In, 1 Out, 2 Remain
    QTest::addColumn<qint64>("ownTotal");
    QTest::addColumn<QString>("file");
    // Occupancy slices are clamped at 0 by the collector, its total is not.
    QTest::newRow("remain-clamped-negative-total") << 2 << qint64(-7) << "Remain";
    QTest::newRow("remain-clamped-smaller-total") << 2 << qint64(3) << "Remain";
    QTest::newRow("in-relayed-total-off") << 0 << qint64(1000) << "In";
    QTest::newRow("out-relayed-total-off") << 1 << qint64(-1) << "Out";
}

void tst_CsvGenerator::footerAddsUpRows()
{
    QFETCH(int, series);
    QFETCH(qint64, ownTotal);
    QFETCH(QString, file);
    QTemporaryDir dir;
    const auto pick = [series](AreaReport& report) -> IEventDatabaseControl::SumListResult& {
        return series == 0 ? report.sumListIn : series == 1 ? report.sumListOut : report.sumListStay;
    };
    QList<AreaReport> reports = twoAreaDay();
    // The first area shows 0 in every row, the second 1 in four rows; both carry another total.
    pick(reports[0]).sumList = repeated(24, 0);
    pick(reports[0]).sumOfAll = ownTotal;
    pick(reports[1]).sumList = QList<qint64> { 1, 1, 1, 1 } + repeated(20, 0);
    pick(reports[1]).sumOfAll = ownTotal;
    VCACSVGenerator().GenerateDaily(reports, kDay, dir.path());
    const QStringList lines = readLines(dir.path() + "/20240115_" + file + ".csv");
    QCOMPARE(lines.size(), 26);
    QCOMPARE(lines[1], QString("\"0:00\",0,1,1"));
    QCOMPARE(lines[25], QString("\"Total\",0,4,4"));
}

void tst_CsvGenerator::summaryLines()
{
    QTemporaryDir dir;
    const QList<AreaReport> reports = twoAreaDay();
    VCACSVGenerator().GenerateDaily(reports, kDay, dir.path());
    const qint64 entrance = reports[0].sumListIn.sumOfAll;
    const qint64 shop = reports[1].sumListIn.sumOfAll;
    QCOMPARE(readLines(dir.path() + "/20240115_Summary.csv"),
             (QStringList { "\"\",\"Entrance\",\"Shop\",\"Total\"",
                            QString("\"All Visit\",%1,%2,%3").arg(entrance).arg(shop).arg(entrance + shop),
                            "\"Peak hour\",\"17:00 - 18:00\",\"9:00 - 10:00 | 17:00 - 18:00\",\"\"",
                            "\"Duration of stay\",12.5,0,",
                            QString("\"Avg. visit\",%1,%2,").arg(entrance / 24).arg(shop / 24),
                            QString("\"Trend\",\"%1\",\"+999%\",\"\"")
                                .arg(QString::asprintf("%+.0f%%", (entrance - 100) * 1.0)) }));
}

void tst_CsvGenerator::trend_data()
{
    QTest::addColumn<qint64>("today");
    QTest::addColumn<qint64>("yesterday");
    QTest::addColumn<QString>("cell");
    QTest::newRow("no-yesterday") << qint64(0) << qint64(0) << "+999%";
    QTest::newRow("rise") << qint64(125) << qint64(100) << "+25%";
    QTest::newRow("fall") << qint64(90) << qint64(100) << "-10%";
    QTest::newRow("same") << qint64(100) << qint64(100) << "+0%";
    QTest::newRow("eleven-times") << qint64(1100) << qint64(100) << "+1000%";
}

void tst_CsvGenerator::trend()
{
    QFETCH(qint64, today);
    QFETCH(qint64, yesterday);
    QFETCH(QString, cell);
    QTemporaryDir dir;
    AreaReport report;
    report.areaName = "A";
    report.sumListIn.sumOfAll = today;
    report.yesterdaySumOfAllIn = yesterday;
    VCACSVGenerator().GenerateDaily({ report }, kDay, dir.path());
    const QStringList summary = readLines(dir.path() + "/20240115_Summary.csv");
    QCOMPARE(summary[5], QString("\"Trend\",\"%1\",\"\"").arg(cell));
}

void tst_CsvGenerator::periodicFoldsHalfHours()
{
    QTemporaryDir dir;
    const QDate start(2024, 3, 4), end(2024, 3, 10);
    AreaReport shop;
    shop.areaName = "Shop";
    QList<qint64> values;
    for (int d = 0; d < 7; ++d)
        for (int s = 0; s < 48; ++s)
            values << d * 100 + s; // day d, half hour s
    shop.sumListOut = series(QDateTime(start, QTime(0, 0)), 30, values);
    // 30-minute steps across the week: every day's slices are that day's
    for (int i = 0; i < shop.sumListOut.dtList.size(); ++i)
        shop.sumListOut.dtList[i] = QDateTime(start.addDays(i / 48), QTime(0, 0).addSecs((i % 48) * 1800));
    VCACSVGenerator().GeneratePeriodic({ shop }, start, end, dir.path());
    const QStringList out = readLines(dir.path() + "/20240304_20240310_Out.csv");
    QCOMPARE(out.size(), 2 + 24 + 1 + 1);
    QCOMPARE(out[0], QString("\"Out\",\"Shop\","));
    QCOMPARE(out[1], QString("\"2024/03/04 - 2024/03/10\",\"03/04\",\"03/05\",\"03/06\",\"03/07\",\"03/08\",\"03/09\",\"03/10\","));
    // Hour 9 holds the half hours 18 and 19 of each day.
    QString nine = "\"09:00\",";
    QString total = "\"Total\",";
    for (int d = 0; d < 7; ++d) {
        nine += QString::number(2 * d * 100 + 37) + ',';
        total += QString::number(48 * d * 100 + 47 * 48 / 2) + ',';
    }
    QCOMPARE(out[2 + 9], nine);
    QCOMPARE(out[26], total);
    QCOMPARE(out[27], QString());
}

void tst_CsvGenerator::periodicOneDayAndWindow()
{
    QTemporaryDir dir;
    const QDate day(2024, 3, 4);
    AreaReport area;
    area.areaName = "A";
    area.sumListIn = series(QDateTime(day, QTime(8, 0)), 30, repeated(20, 1)); // 08:00 to 18:00
    VCACSVGenerator().GeneratePeriodic({ area }, day, day, dir.path());
    const QStringList in = readLines(dir.path() + "/20240304_20240304_In.csv");
    QCOMPARE(in[1], QString("\"2024/03/04 - 2024/03/04\",\"03/04\","));
    QCOMPARE(in[2], QString("\"08:00\",2,"));
    QCOMPARE(in[11], QString("\"17:00\",2,"));
    QCOMPARE(in[12], QString("\"Total\",20,"));
}

void tst_CsvGenerator::clockChangeRows()
{
    QTest::addColumn<QDate>("first");
    QTest::addColumn<QDate>("last");
    QTest::addColumn<QTime>("windowStart");
    QTest::addColumn<QTime>("windowEnd");
    QTest::addColumn<QList<qint64>>("dayMinutes"); // the minutes counted on each report day
    QTest::addColumn<QString>("twoAm");           // cells of the 02:00 row; empty: no such row

    const QTime midnight(0, 0);
    const QList<qint64> week { 1440, 1440, 1440, 1440, 1440, 1440 };
    QTest::newRow("week-into-summer-time") << QDate(2024, 3, 25) << QDate(2024, 3, 31) << midnight << midnight
                                           << week + QList<qint64> { 1380 } << "60,60,60,60,60,60,";
    QTest::newRow("week-into-winter-time") << QDate(2024, 10, 21) << QDate(2024, 10, 27) << midnight << midnight
                                           << week + QList<qint64> { 1500 } << "60,60,60,60,60,60,120";
    QTest::newRow("week-from-summer-time") << QDate(2024, 3, 31) << QDate(2024, 4, 6) << midnight << midnight
                                           << QList<qint64> { 1380 } + week << ",60,60,60,60,60,60";
    QTest::newRow("days-over-spring-change") << QDate(2024, 3, 30) << QDate(2024, 4, 1) << midnight << midnight
                                             << QList<qint64> { 1440, 1380, 1440 } << "60,,60";
    QTest::newRow("days-over-autumn-change") << QDate(2024, 10, 26) << QDate(2024, 10, 28) << midnight << midnight
                                             << QList<qint64> { 1440, 1500, 1440 } << "60,120,60";
    QTest::newRow("the-long-day-alone") << QDate(2024, 10, 27) << QDate(2024, 10, 27) << midnight << midnight
                                        << QList<qint64> { 1500 } << "120";
    // The night of the change belongs to the report day it starts on.
    QTest::newRow("night-window-autumn") << QDate(2024, 10, 26) << QDate(2024, 10, 28) << QTime(22, 0) << QTime(6, 0)
                                         << QList<qint64> { 540, 480, 480 } << "120,60,60";
    QTest::newRow("night-window-spring") << QDate(2024, 3, 30) << QDate(2024, 3, 31) << QTime(22, 0) << QTime(6, 0)
                                         << QList<qint64> { 420, 480 } << ",60";
    QTest::newRow("office-hours-untouched") << QDate(2024, 3, 30) << QDate(2024, 4, 1) << QTime(8, 0) << QTime(18, 0)
                                            << QList<qint64> { 600, 600, 600 } << QString();
}

void tst_CsvGenerator::checkClockChangeBlock(const QStringList& lines)
{
    QFETCH(QDate, first);
    QFETCH(QDate, last);
    QFETCH(QList<qint64>, dayMinutes);
    QFETCH(QString, twoAm);
    const int days = int(first.daysTo(last)) + 1;
    QVERIFY2(lines.size() > 4, qPrintable(lines.join('\n')));
    QCOMPARE(cellsOf(lines[1]).size(), days);
    const int totalLine = lines.size() - 2;
    QVERIFY(lines[totalLine].startsWith("\"Total\","));
    QCOMPARE(lines.last(), QString());

    // Every hour row has a cell per day, and each day's cells add up to its total.
    QVector<qint64> columnSums(days, 0);
    QString twoAmCells;
    for (int i = 2; i < totalLine; ++i) {
        const QStringList cells = cellsOf(lines[i]);
        QVERIFY2(cells.size() == days, qPrintable(lines[i]));
        for (int d = 0; d < days; ++d)
            columnSums[d] += cells[d].toLongLong();
        if (lines[i].startsWith("\"02:00\","))
            twoAmCells = cells.join(',');
    }
    QCOMPARE(twoAmCells, twoAm);
    QList<qint64> totals;
    for (const QString& cell : cellsOf(lines[totalLine]))
        totals << cell.toLongLong();
    QCOMPARE(totals, dayMinutes);
    QCOMPARE(columnSums.toList(), dayMinutes);
}

void tst_CsvGenerator::periodicAcrossClockChanges_data()
{
    clockChangeRows();
}

void tst_CsvGenerator::periodicAcrossClockChanges()
{
    QFETCH(QDate, first);
    QFETCH(QDate, last);
    QFETCH(QTime, windowStart);
    QFETCH(QTime, windowEnd);
    QTemporaryDir dir;
    AreaReport area;
    area.areaName = "Hall";
    area.sumListIn = minuteCounts(first, last, windowStart, windowEnd);
    // A second area after the first: each block stands on its own.
    AreaReport second = area;
    second.areaName = "Annex";
    VCACSVGenerator().GeneratePeriodic({ area, second }, first, last, dir.path());
    const QString name = QString("%1_%2_In.csv").arg(first.toString("yyyyMMdd"), last.toString("yyyyMMdd"));
    const QStringList lines = readLines(dir.filePath(name));
    const int block = lines.size() / 2;
    QCOMPARE(lines.mid(block + 1), lines.mid(1, block - 1));
    checkClockChangeBlock(lines.mid(0, block));
}

void tst_CsvGenerator::collectedAcrossClockChanges_data()
{
    clockChangeRows();
}

// The whole road of the counts: an import file of per-minute rows, the event database, the
// collector's local computation and the several-days file.
void tst_CsvGenerator::collectedAcrossClockChanges()
{
    QFETCH(QDate, first);
    QFETCH(QDate, last);
    QFETCH(QTime, windowStart);
    QFETCH(QTime, windowEnd);
    QTemporaryDir dir;
    auto database = QSharedPointer<EventDatabase>::create();
    QString error;
    QVERIFY2(database->open(EventDatabase::filePathIn(dir.path()), &error), qPrintable(error));
    QFile rows(dir.filePath("counts.csv"));
    QVERIFY(rows.open(QIODevice::WriteOnly));
    rows.write(minuteRows("cam-1", first, last, windowStart, windowEnd));
    rows.close();
    qint64 imported = 0;
    QVERIFY2(CountImporter(*database).importFile(rows.fileName(), &error, &imported), qPrintable(error));

    EventDatabaseTools tools(database);
    VCAExportCollector collector;
    QVERIFY(collector.Init(&tools, "5A1C7E3B90D24F6A8B3E1D07C4F2A965", "QueryReportOfArea"));
    AreaInfo hall;
    hall.areaID = "hall";
    hall.areaName = "Hall";
    RuleInfoOfCam camera;
    camera.camID = "cam-1";
    camera.ruleNameList = QStringList { "Door" };
    hall.ruleInfoOfCamList = { camera };
    AreaReport report;
    // Report generation asks for a time frame up to a second before its end, the whole day to
    // a moment before midnight.
    const auto range = dayRange(first, windowStart, windowEnd);
    collector.QueryReportOfArea(first, last, windowStart, range.second.time(), 30, hall, report, 0);
    QCOMPARE(report.sumListIn.sumOfAll, imported);

    const QStringList paths = VCACSVGenerator().GeneratePeriodic({ report }, first, last, dir.path());
    QCOMPARE(paths.size(), 3);
    checkClockChangeBlock(readLines(paths.first()));
}

void tst_CsvGenerator::quotesInNames()
{
    QTemporaryDir dir;
    QList<AreaReport> reports = twoAreaDay();
    reports[0].areaName = "Door \"A\", north";
    VCACSVGenerator generator;
    generator.GenerateDaily(reports, kDay, dir.path());
    generator.GeneratePeriodic(reports, kDay, kDay, dir.path());
    QVERIFY(readLines(dir.path() + "/20240115_In.csv")[0].startsWith("\"In\",\"Door \"\"A\"\", north\",\"Shop\""));
    QCOMPARE(readLines(dir.path() + "/20240115_20240115_In.csv")[0], QString("\"In\",\"Door \"\"A\"\", north\","));
}

void tst_CsvGenerator::olderLongerFileIsReplaced()
{
    QTemporaryDir dir;
    QFile old(dir.path() + "/20240115_In.csv");
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(100000, 'x'));
    old.close();
    AreaReport area;
    area.areaName = "A";
    VCACSVGenerator().GenerateDaily({ area }, kDay, dir.path());
    QCOMPARE(readLines(dir.path() + "/20240115_In.csv"), (QStringList { "\"In\",\"A\",\"Total\"", "\"Total\",0,0" }));
}

void tst_CsvGenerator::unevenSeriesStayInBounds()
{
    QTemporaryDir dir;
    QList<AreaReport> reports = twoAreaDay();
    reports[1].sumListIn.sumList = reports[1].sumListIn.sumList.mid(0, 3); // shorter than the first area's
    reports[1].sumListIn.dtList = reports[1].sumListIn.dtList.mid(0, 3);
    VCACSVGenerator generator;
    QCOMPARE(generator.GenerateDaily(reports, kDay, dir.path()).size(), 4);
    QCOMPARE(readLines(dir.path() + "/20240115_In.csv")[10], QString("\"9:00\",19,0,19"));
    reports[0].sumListIn.sumList.removeLast(); // a series that does not fill its days
    QCOMPARE(generator.GeneratePeriodic(reports, kDay, kDay.addDays(1), dir.path()).size(), 3);
}

void tst_CsvGenerator::emptyAndUnwritable()
{
    QTemporaryDir dir;
    VCACSVGenerator generator;
    QVERIFY(generator.GenerateDaily({}, kDay, dir.path()).isEmpty());
    QVERIFY(generator.GeneratePeriodic({}, kDay, kDay, dir.path()).isEmpty());
    QVERIFY(QDir(dir.path()).isEmpty());
    QVERIFY(generator.GenerateDaily(twoAreaDay(), kDay, dir.path() + "/missing").isEmpty());
}

// Every byte of every file, one-day and several-days, against reference files kept with the
// tests: names that need quoting or are not ASCII (written in the locale's encoding), no rows,
// days with a clock change, odd values and damaged series.
void tst_CsvGenerator::filesMatchReference_data()
{
    QTest::addColumn<QByteArray>("codec"); // the locale's encoding while the files are written
    QTest::addColumn<QList<AreaReport>>("reports");
    QTest::addColumn<QDate>("first");
    QTest::addColumn<QDate>("last");

    QTest::newRow("two-areas-hourly") << QByteArray("UTF-8") << twoAreaDay() << kDay << kDay.addDays(2);

    QList<AreaReport> named = twoAreaDay();
    named[0].areaName = "Door \"A\", north";
    named[1].areaName = QString::fromUtf8("Caf\u00e9 \u00dcber \u2013 \u5317\u53e3 \U0001F6D2");
    named << smallArea("\"", QDateTime(kDay, QTime(0, 0)), 60, repeated(24, 3))
          << smallArea(QString(), QDateTime(kDay, QTime(0, 0)), 60, repeated(24, 4));
    QTest::newRow("quotes-commas-non-ascii") << QByteArray("UTF-8") << named << kDay << kDay;
    QList<AreaReport> latin1 = twoAreaDay();
    latin1[0].areaName = QString::fromUtf8("Gr\u00f6\u00dfe Caf\u00e9");
    latin1[1].areaName = QString::fromUtf8("\u5317\u53e3 \u00e9");
    QTest::newRow("latin1-locale") << QByteArray("ISO-8859-1") << latin1 << kDay << kDay;

    AreaReport empty;
    empty.areaName = "Empty";
    AreaReport alsoEmpty;
    alsoEmpty.areaName = "Also empty";
    QTest::newRow("no-rows") << QByteArray("UTF-8") << QList<AreaReport> { empty, alsoEmpty } << kDay
                             << kDay.addDays(2);

    // Half-hour slices over the days around each change, the second area with other counts.
    const auto clockChange = [](const QDate& first, const QDate& last, const QTime& start, const QTime& end) {
        AreaReport hall;
        hall.areaName = "Hall";
        hall.sumListIn = minuteCounts(first, last, start, end);
        hall.sumListOut = hall.sumListIn;
        hall.sumListStay = hall.sumListIn;
        for (qint64& value : hall.sumListOut.sumList)
            value /= 3;
        AreaReport annex = hall;
        annex.areaName = "Annex";
        for (int i = 0; i < annex.sumListIn.sumList.size(); ++i)
            annex.sumListIn.sumList[i] = i % 7;
        return QList<AreaReport> { hall, annex };
    };
    const QTime midnight(0, 0);
    QTest::newRow("spring-change") << QByteArray("UTF-8")
                                   << clockChange(QDate(2024, 3, 30), QDate(2024, 4, 1), midnight, midnight)
                                   << QDate(2024, 3, 30) << QDate(2024, 4, 1);
    QTest::newRow("autumn-change-night") << QByteArray("UTF-8")
                                         << clockChange(QDate(2024, 10, 26), QDate(2024, 10, 28), QTime(22, 0),
                                                        QTime(6, 0))
                                         << QDate(2024, 10, 26) << QDate(2024, 10, 28);

    // Negative and large counts, durations that need a fraction or an exponent, peaks that are
    // missing, damaged or run past midnight, trends up, down and without a day before.
    QList<AreaReport> odd;
    const QList<double> durations { 0.0, 7.0, 1234567.0, 59.9999999, 1e-5, -3.0, 0.1 + 0.2, 12.5 };
    for (int a = 0; a < durations.size(); ++a) {
        AreaReport area = smallArea(QString("Odd %1").arg(a), QDateTime(kDay, QTime(23, 0)), 30,
                                    { qint64(a) * 1000000000000LL - 5, -qint64(a), 0 });
        area.avgResidenceTime = durations[a];
        area.yesterdaySumOfAllIn = a % 3 == 0 ? 0 : area.sumListIn.sumOfAll + (a % 2 ? 7 : -7);
        if (a == 1)
            area.sumListIn.peakDtList = { QDateTime() };
        else if (a > 1)
            area.sumListIn.peakDtList = { QDateTime(kDay, QTime(23, 30)), QDateTime(kDay, QTime(a, 5)) };
        odd << area;
    }
    QTest::newRow("odd-values") << QByteArray("UTF-8") << odd << kDay << kDay.addDays(1);

    // The first area's values end before its times, the second's series is shorter, and a
    // slice has lost its time.
    QList<AreaReport> uneven = twoAreaDay();
    uneven[0].sumListIn.sumList = uneven[0].sumListIn.sumList.mid(0, 20);
    uneven[0].sumListOut.dtList[5] = QDateTime();
    uneven[0].sumListStay.dtList[0] = QDateTime();
    uneven[1].sumListIn.sumList = uneven[1].sumListIn.sumList.mid(0, 3);
    uneven[1].sumListIn.dtList = uneven[1].sumListIn.dtList.mid(0, 3);
    QTest::newRow("uneven-and-damaged") << QByteArray("UTF-8") << uneven << kDay << kDay.addDays(1);

    // Half hours from half past, one of them missing, and an area with hourly slices between
    // two with the same half hours.
    const auto halfHours = [](const QString& name, int firstMinute, int step, int skip) {
        AreaReport area;
        area.areaName = name;
        QList<qint64> values;
        for (int day = 0; day < 3; ++day) {
            for (int minute = firstMinute; minute < 18 * 60; minute += step) {
                if (area.sumListIn.dtList.size() == skip) {
                    skip = -1;
                    continue;
                }
                area.sumListIn.dtList << QDateTime(kDay.addDays(day), QTime(0, 0).addSecs(minute * 60));
                values << (minute / step + day) % 5;
            }
        }
        area.sumListIn.sumList = values;
        area.sumListOut = area.sumListIn;
        area.sumListStay = area.sumListIn;
        return area;
    };
    QTest::newRow("half-hours-from-half-past") << QByteArray("UTF-8")
                                               << QList<AreaReport> { halfHours("Hall", 8 * 60 + 30, 30, 25),
                                                                      halfHours("Kiosk", 9 * 60, 60, -1),
                                                                      halfHours("Annex", 8 * 60 + 30, 30, 25) }
                                               << kDay << kDay.addDays(2);

    QTest::newRow("range-backwards") << QByteArray("UTF-8") << twoAreaDay() << kDay << kDay.addDays(-1);
}

void tst_CsvGenerator::filesMatchReference()
{
    QFETCH(QByteArray, codec);
    QFETCH(QList<AreaReport>, reports);
    QFETCH(QDate, first);
    QFETCH(QDate, last);
    QTextCodec* localeCodec = QTextCodec::codecForName(codec);
    QVERIFY(localeCodec);
    QTextCodec::setCodecForLocale(localeCodec);

    QTemporaryDir dir;
    VCACSVGenerator generator;
    const QStringList paths = generator.GenerateDaily(reports, first, dir.path())
        + generator.GeneratePeriodic(reports, first, last, dir.path());
    const QString reference = referenceFolder(QTest::currentDataTag());
    QStringList names;
    for (const QString& path : paths)
        names << QFileInfo(path).fileName();
    QStringList sortedNames = names;
    sortedNames.sort();
    QCOMPARE(sortedNames, QDir(reference).entryList(QDir::Files, QDir::Name));
    for (const QString& path : paths) {
        const QByteArray actual = fileBytes(path);
        const QByteArray expected = fileBytes(reference + QLatin1Char('/') + QFileInfo(path).fileName());
        if (actual == expected)
            continue;
        // Name the first line that differs.
        const QList<QByteArray> actualLines = actual.split('\n');
        const QList<QByteArray> expectedLines = expected.split('\n');
        int line = 0;
        while (line < actualLines.size() && line < expectedLines.size() && actualLines[line] == expectedLines[line])
            ++line;
        QVERIFY2(false, qPrintable(QString("%1 line %2: %3, expected %4")
                                       .arg(QFileInfo(path).fileName(), QString::number(line + 1),
                                            QString::fromUtf8(actualLines.value(line)),
                                            QString::fromUtf8(expectedLines.value(line)))));
    }
}

void tst_CsvGenerator::cleanup()
{
    QTextCodec::setCodecForLocale(nullptr);
}

QTEST_GUILESS_MAIN(tst_CsvGenerator)
#include "tst_csvgenerator.moc"
