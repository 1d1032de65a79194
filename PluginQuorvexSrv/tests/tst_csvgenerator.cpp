// The CSV report files: one-day tables and summary, several-days blocks, names and odd input.

#include "AreaReport.h"
#include "VCACSVGenerator.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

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

} // namespace

class tst_CsvGenerator : public QObject
{
    Q_OBJECT

private slots:
    void dailyFiles();
    void dailyTableLines();
    void summaryLines();
    void trend_data();
    void trend();
    void periodicFoldsHalfHours();
    void periodicOneDayAndWindow();
    void quotesInNames();
    void olderLongerFileIsReplaced();
    void unevenSeriesStayInBounds();
    void emptyAndUnwritable();
};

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
    QList<AreaReport> reports = twoAreaDay();
    reports[1].sumListIn.sumOfAll = 1000; // the footer shows the series' own total
    VCACSVGenerator().GenerateDaily(reports, kDay, dir.path());
    const QStringList in = readLines(dir.path() + "/20240115_In.csv");
    QCOMPARE(in.size(), 26);
    QCOMPARE(in[0], QString("\"In\",\"Entrance\",\"Shop\",\"Total\""));
    QCOMPARE(in[1], QString("\"0:00\",0,1,1"));
    QCOMPARE(in[10], QString("\"9:00\",19,30,49"));
    QCOMPARE(in[25], QString("\"Total\",%1,1000,%2").arg(reports[0].sumListIn.sumOfAll).arg(reports[0].sumListIn.sumOfAll + 1000));
    const QStringList remain = readLines(dir.path() + "/20240115_Remain.csv");
    QCOMPARE(remain[0], QString("\"Remain\",\"Entrance\",\"Shop\",\"Total\""));
    QCOMPARE(remain[5], QString("\"4:00\",2,1,3"));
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
