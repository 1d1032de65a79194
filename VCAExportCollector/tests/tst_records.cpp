// The report records in their map form (what stations exchange) and their rendering text.

#include "AreaInfo.h"
#include "AreaReport.h"
#include "AreaReportForRendering.h"
#include "SumListResultVariant.h"

#include <QtTest>

#include <limits>

using SumListResult = IEventDatabaseControl::SumListResult;

namespace {

// Compares member by member, so a member that one direction of a conversion drops is caught.
bool sameSeries(const SumListResult& a, const SumListResult& b)
{
    return a.sumList == b.sumList && a.dtList == b.dtList && a.sumOfAll == b.sumOfAll && a.peakVal == b.peakVal
        && a.troughVal == b.troughVal && a.peakDtList == b.peakDtList && a.troughDtList == b.troughDtList;
}

// Builds a consistent series with one value per hour from first, with its sum and with every time
// at which the peak and the trough occur. values must not be empty, because max_element and
// min_element are dereferenced.
SumListResult series(const QList<qint64>& values, const QDateTime& first)
{
    SumListResult result;
    for (int i = 0; i < values.size(); ++i) {
        result.sumList << values.at(i);
        result.dtList << first.addSecs(3600 * i);
        result.sumOfAll += values.at(i);
    }
    // For {4, 9, 9, 1}, the peak is 9 at the second and third hour and the trough is 1 at the
    // fourth.
    result.peakVal = *std::max_element(values.begin(), values.end());
    result.troughVal = *std::min_element(values.begin(), values.end());
    for (int i = 0; i < values.size(); ++i) {
        if (values.at(i) == result.peakVal)
            result.peakDtList << result.dtList.at(i);
        if (values.at(i) == result.troughVal)
            result.troughDtList << result.dtList.at(i);
    }
    return result;
}

} // namespace

class tst_Records : public QObject
{
    Q_OBJECT

private slots:
    void areaReportRoundTrip();
    void areaReportFromEmptyMap();
    void seriesElementsThatDoNotConvert();
    void areaInfoRoundTripAndKeys();
    void renderingText_data();
    void renderingText();
};

// The series chosen cover a repeated peak, a negative value, the largest qint64 and a later day,
// so that narrowing, sign loss or a dropped time would show.
void tst_Records::areaReportRoundTrip()
{
    const QDateTime first(QDate(2024, 3, 10), QTime(8, 0), Qt::LocalTime);
    AreaReport report;
    report.areaName = QStringLiteral("Entrance Nord");
    report.sumListIn = series({ 4, 9, 9, 1 }, first);
    report.sumListOut = series({ 0, -3 }, first.addDays(1));
    // If the count went through int or double on the way, the largest qint64 would not come back
    // whole.
    report.sumListStay = series({ std::numeric_limits<qint64>::max(), 2 }, first);
    report.avgResidenceTime = 12.75;
    report.yesterdaySumOfAllIn = 321;

    // The relay carries the map in QDataStream form; go through it as well.
    QByteArray wire;
    {
        QDataStream out(&wire, QIODevice::WriteOnly);
        out << report.toVariant();
    }
    QVariant received;
    QDataStream in(wire);
    in >> received;

    AreaReport read;
    // Read from the variant that came back through the stream, not from the map that went in.
    read.fromVariant(received);
    QCOMPARE(read.areaName, report.areaName);
    QVERIFY(sameSeries(read.sumListIn, report.sumListIn));
    QVERIFY(sameSeries(read.sumListOut, report.sumListOut));
    QVERIFY(sameSeries(read.sumListStay, report.sumListStay));
    QCOMPARE(read.avgResidenceTime, 12.75);
    QCOMPARE(read.yesterdaySumOfAllIn, qint64(321));
    // The two 9s of the in-series sit at 09:00 and 10:00, so both peak times must survive.
    QCOMPARE(read.sumListIn.peakDtList, (QList<QDateTime> { first.addSecs(3600), first.addSecs(7200) }));
}

// fromVariant must reset every field from the map, even one the map lacks, rather than keep the
// old contents.
void tst_Records::areaReportFromEmptyMap()
{
    AreaReport report;
    report.areaName = QStringLiteral("old");
    report.sumListIn = series({ 1, 2 }, QDateTime(QDate(2024, 1, 1), QTime(0, 0)));
    report.avgResidenceTime = 3.5;
    report.yesterdaySumOfAllIn = 7;
    // Everything set above must be wiped by this one call.
    report.fromVariant(QVariantMap());

    QCOMPARE(report.areaName, QString());
    for (const SumListResult* s : { &report.sumListIn, &report.sumListOut, &report.sumListStay }) {
        QVERIFY(s->sumList.isEmpty() && s->dtList.isEmpty() && s->peakDtList.isEmpty() && s->troughDtList.isEmpty());
        QCOMPARE(s->sumOfAll, qint64(0));
        // Not the extremes of a fresh series: an absent key reads as 0.
        QCOMPARE(s->peakVal, qint64(0));
        QCOMPARE(s->troughVal, qint64(0));
    }
    QCOMPARE(report.avgResidenceTime, 0.0);
    QCOMPARE(report.yesterdaySumOfAllIn, qint64(0));
}

// Elements keep their slot when they do not convert: a non-number becomes 0, a numeric string
// converts ("12" gives 12), and unreadable text gives an invalid time. Scalars convert the same
// way ("40" gives 40), unknown keys are ignored, and an absent trough reads 0.
void tst_Records::seriesElementsThatDoNotConvert()
{
    const QDateTime t(QDate(2024, 5, 1), QTime(9, 0));
    const QVariantMap map { { "sumList", QVariantList { 5, "not a number", "12" } },
                            { "dtList", QVariantList { t, "garbage", t.addSecs(60) } },
                            { "peakVal", "40" },
                            { "unknownKey", 1 } };
    SumListResult result;
    sumListResultFromVariant(map, result);
    QCOMPARE(result.sumList, (QList<qint64> { 5, 0, 12 }));
    QCOMPARE(result.dtList.size(), 3);
    QCOMPARE(result.dtList.at(0), t);
    QVERIFY(!result.dtList.at(1).isValid());
    QCOMPARE(result.peakVal, qint64(40));
    QCOMPARE(result.troughVal, qint64(0));
}

// The map form is what other stations read, so its key names are part of the exchange.
void tst_Records::areaInfoRoundTripAndKeys()
{
    AreaInfo area;
    area.areaID = QStringLiteral("A-7");
    area.areaName = QStringLiteral("Hall");
    area.stationRelayPath = QStringLiteral("station-2");
    area.ruleInfoOfCamList = { { "cam-1", "Door cam", { "Door", "Gate" } }, { "cam-2", "Side", {} } };

    const QVariantMap map = area.toVariant().toMap();
    // Other stations read these keys, the misspelt relay path key included.
    QCOMPARE(map.keys(), (QStringList { "areaID", "areaName", "ruleInfoOfCamList", "stationRelatPath" }));
    QCOMPARE(map.value("stationRelatPath").toString(), QString("station-2"));
    const QVariantMap camera = map.value("ruleInfoOfCamList").toList().first().toMap();
    QCOMPARE(camera.keys(), (QStringList { "camID", "camName", "ruleNameList" }));
    // The rule names travel as a QVariant list, not as a QStringList.
    QCOMPARE(camera.value("ruleNameList").type(), QVariant::List);

    AreaInfo read;
    read.fromVariant(map);
    QCOMPARE(read.areaID, area.areaID);
    QCOMPARE(read.areaName, area.areaName);
    QCOMPARE(read.stationRelayPath, area.stationRelayPath);
    QCOMPARE(read.ruleInfoOfCamList.size(), 2);
    QCOMPARE(read.ruleInfoOfCamList.at(0).camID, QString("cam-1"));
    QCOMPARE(read.ruleInfoOfCamList.at(0).camName, QString("Door cam"));
    QCOMPARE(read.ruleInfoOfCamList.at(0).ruleNameList, (QStringList { "Door", "Gate" }));
    QCOMPARE(read.ruleInfoOfCamList.at(1).ruleNameList, QStringList());

    // A rule that is not a string keeps its place as an empty name.
    RuleInfoOfCam rules;
    // The nested list sits in the middle, so its position is kept as well.
    rules.fromVariant(QVariantMap { { "ruleNameList", QVariantList { "Door", QVariantList { 1 }, "Gate" } } });
    QCOMPARE(rules.ruleNameList, (QStringList { "Door", "", "Gate" }));
}

// The rendering text is the area name followed by one line each for in, out and stay, with every
// value followed by a space; an empty series gives an empty line.
void tst_Records::renderingText_data()
{
    QTest::addColumn<QList<qint64>>("in");
    QTest::addColumn<QList<qint64>>("out");
    QTest::addColumn<QList<qint64>>("stay");
    QTest::addColumn<QString>("text");
    QTest::newRow("no-values") << QList<qint64>() << QList<qint64>() << QList<qint64>() << "Hall\n\n\n\n";
    // Negative counts are printed as they are, with their sign.
    QTest::newRow("negative-value") << QList<qint64> { 3, -1 } << QList<qint64>() << QList<qint64>()
                                    << "Hall\n3 -1 \n\n\n";
    QTest::newRow("all-series") << QList<qint64> { 10 } << QList<qint64> { 2, 0 } << QList<qint64> { 8 }
                                << "Hall\n10 \n2 0 \n8 \n";
}

void tst_Records::renderingText()
{
    QFETCH(QList<qint64>, in);
    QFETCH(QList<qint64>, out);
    QFETCH(QList<qint64>, stay);
    QFETCH(QString, text);
    AreaReport report;
    report.areaName = QStringLiteral("Hall");
    report.sumListIn.sumList = in;
    report.sumListOut.sumList = out;
    report.sumListStay.sumList = stay;
    // Built from the report, it takes the name and the series; the stay series is compared here
    // too.
    const AreaReportForRendering rendering(report);
    QCOMPARE(rendering.areaName, QString("Hall"));
    QCOMPARE(rendering.sumListStay, stay);
    QCOMPARE(rendering.toRenderingText(), text);
}

// Runs without a GUI.
QTEST_GUILESS_MAIN(tst_Records)
#include "tst_records.moc"
