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
#include <QTextStream>
#include <QtTest>

#include <ctime>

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

QTEST_GUILESS_MAIN(tst_CsvGenerator)
#include "tst_csvgenerator.moc"
