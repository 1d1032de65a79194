// The demo's counts through the report collector: the summary's "Duration of stay" and trend
// agree with the stays and entries the demo drew, on a weekday and on a Sunday after the busy
// Saturday.

#include "DemoTraffic.h"
#include "EventDatabase.h"
#include "IFrameworkTools.h"
#include "IRelayControl.h"
#include "NoRelay.h"
#include "VCAExportCollector.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

class Factory : public IEventDatabaseControlFactory
{
public:
    EventDatabase* database = nullptr;
    bool GetEventDatabaseControl(QSharedPointer<IEventDatabaseControl>& control) override
    {
        // The test owns the database.
        control = QSharedPointer<IEventDatabaseControl>(database, [](IEventDatabaseControl*) {});
        return true;
    }
};

class Tools : public IFrameworkTools
{
public:
    Factory factory;
    NoRelay relay;
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return &factory; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return nullptr; }
    ISerializationStorer* GetSerializationStorer() override { return nullptr; }
    ITezaTunnelClient* GetTunnelClient() override { return nullptr; }
    IRelayControl* GetRelayControl() override { return &relay; }
};

} // namespace

class tst_DemoSummary : public QObject
{
    Q_OBJECT

private slots:
    void figuresMatchTheDrawnStays_data();
    void figuresMatchTheDrawnStays();
};

void tst_DemoSummary::figuresMatchTheDrawnStays_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<int>("interval");
    // How far the figure may be from the drawn stays: it is in whole minutes, and a slice holds
    // the mean of the minutes with counts, so the slice in which counting stops (a quarter hour
    // after closing, often with a full shop) weighs as a whole slice.
    QTest::addColumn<double>("within");
    QTest::newRow("wednesday-hourly") << QDate(2024, 5, 8) << 60 << 2.5;
    QTest::newRow("sunday-after-saturday-hourly") << QDate(2024, 5, 12) << 60 << 2.5;
    QTest::newRow("sunday-after-saturday-quarter-hours") << QDate(2024, 5, 12) << 15 << 1.0;
}

void tst_DemoSummary::figuresMatchTheDrawnStays()
{
    QFETCH(QDate, day);
    QFETCH(int, interval);
    QFETCH(double, within);
    QTemporaryDir dir;
    EventDatabase database;
    QString error;
    QVERIFY2(database.open(EventDatabase::filePathIn(dir.path()), &error), qPrintable(error));
    DemoTraffic::Settings settings;
    settings.cameraIds = QStringList { QStringLiteral("cam-1") };
    settings.ruleNames = QStringList { QStringLiteral("Door"), QStringLiteral("Gate") };
    settings.firstDay = day.addDays(-1);
    settings.lastDay = day;
    settings.seed = 5;
    const DemoTraffic traffic(settings);
    QVERIFY2(traffic.writeTo(database, &error), qPrintable(error));

    // What the demo drew: everyone has left by the end of the day, so the minutes present summed
    // over the day, over the entries, is the exact average stay.
    qint64 entries = 0;
    qint64 minutesPresent = 0;
    qint64 entriesBefore = 0;
    for (int rule = 0; rule < 2; ++rule) {
        const DemoTraffic::DaySeries series = traffic.day(0, rule, day);
        for (int i = 0; i < series.in.size(); ++i) {
            entries += series.in[i];
            minutesPresent += series.stay[i];
        }
        for (qint64 v : traffic.day(0, rule, day.addDays(-1)).in)
            entriesBefore += v;
    }
    QVERIFY(entries > 0 && entriesBefore > 0);
    const double drawnStay = double(minutesPresent) / double(entries);

    Tools tools;
    tools.factory.database = &database;
    VCAExportCollector collector;
    QVERIFY(collector.Init(&tools, QStringLiteral("own"), QStringLiteral("QueryReportOfArea")));
    AreaInfo area;
    area.areaName = QStringLiteral("Demo door");
    area.ruleInfoOfCamList = { { QStringLiteral("cam-1"), QString(), settings.ruleNames } };
    AreaReport report;
    collector.QueryReportOfArea(day, day, QTime(0, 0), QTime(23, 59, 59, 999), interval, area, report, 0);

    QCOMPARE(report.sumListIn.sumOfAll, entries);
    QCOMPARE(report.yesterdaySumOfAllIn, entriesBefore);
    QVERIFY2(qAbs(report.avgResidenceTime - drawnStay) <= within,
             qPrintable(QStringLiteral("%1 minutes from the slices, %2 drawn")
                            .arg(report.avgResidenceTime)
                            .arg(drawnStay)));
    qInfo("%s: stay %.0f minutes (drawn %.1f), entries %lld against %lld the day before (%+.0f%%)",
          qPrintable(day.toString(Qt::ISODate)), report.avgResidenceTime, drawnStay, entries, entriesBefore,
          (double(entries) - double(entriesBefore)) / double(entriesBefore) * 100);
}

QTEST_GUILESS_MAIN(tst_DemoSummary)
#include "tst_demosummary.moc"
