/*
 * Unit tests for ReportConfig, the record of one report subscription, checked in three forms: the
 * QVariantMap read by fromMap and produced by toMap, the getters, and a binary QDataStream form
 * that starts with a one-byte marker 6 followed by the 26 fields in a fixed order. Each test
 * builds records either from filledMap or from the defaults, then compares them field by field or
 * through sameMaps. A new record takes its export path from the environment. So init sets PUBLIC
 * to a fixed folder before every test, and cleanup puts both variables back, so results do not
 * depend on the host. The _data slots supply the rows for the table-driven checks.
 */
#include "ReportConfig.h"

#include "PluginQuorvexCommon.h"
#include "SameMaps.h"

#include <QBuffer>
#include <QDataStream>
#include <QtTest>

namespace Key = PluginQuorvexCommon::Key;

namespace {

// Number of keys that toMap must produce, one per field. It matches the 26 entries of filledMap,
// so a field dropped from or added to the map form breaks the size checks.
constexpr int kFieldCount = 26;

// Turns a Key constant into the QString used as a map key.
QString key(const char* name)
{
    return QLatin1String(name);
}

// Every field set away from its default. The two variants flip every flag so that a
// flag read into, or reported from, the wrong member shows.
QVariantMap filledMap(bool flags)
{
    return {
        { key(Key::ExportConfigId), QStringLiteral("cfg-1") },
        { key(Key::ReportType), 1 },
        { key(Key::ReportName), QStringLiteral("Lobby") },
        { key(Key::ExportAreaIds), QStringList { QStringLiteral("area-2"), QStringLiteral("area-1") } },
        { key(Key::SendMail), flags },
        { key(Key::SenderName), QStringLiteral("Ops desk") },
        { key(Key::SenderMailAddr), QStringLiteral("ops@example.com") },
        { key(Key::ReceiverMailAddrs), QStringList { QStringLiteral("a@example.com"), QStringLiteral("b@example.com") } },
        { key(Key::ExportFiles), !flags },
        { key(Key::ExportPath), QStringLiteral("/srv/reports") },
        { key(Key::ExportChart), flags },
        { key(Key::ChartFormat), 1 },
        { key(Key::ExportCSV), !flags },
        { key(Key::SpecifyTimeFrame), flags },
        { key(Key::SpecifyStartTime), QTime(8, 0) },
        { key(Key::SpecifyEndTime), QTime(18, 30, 15) },
        { key(Key::FrequentlyReport), !flags },
        { key(Key::ActionFrequency), 15 },
        { key(Key::DailyReport), flags },
        { key(Key::DailyReportTime), QTime(23, 5, 10) },
        { key(Key::WeeklyReport), !flags },
        { key(Key::WeeklyReportDay), 5 },
        { key(Key::MonthlyReport), flags },
        { key(Key::MonthlyReportType), 2 },
        { key(Key::MonthlyReportDay), 28 },
        { key(Key::ReportInterval), 30 },
    };
}

// Builds a fresh record and applies the map to it, so every field comes from the map, whether
// fromMap sets it or resets it.
ReportConfig recordFrom(const QVariantMap& map)
{
    ReportConfig config;
    config.fromMap(map);
    return config;
}

} // namespace

class tst_ReportConfig : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaults();
    void gettersReturnMapValues_data();
    void gettersReturnMapValues();
    void fromMapReplacesEveryField();
    void fromMapConversions();
    void streamRoundTrip_data();
    void streamRoundTrip();
    void streamLayout();
    void olderMarkerLeavesRecordUnchanged_data();
    void olderMarkerLeavesRecordUnchanged();
    void monthlyReportDay_data();
    void monthlyReportDay();
    void publicPaths_data();
    void publicPaths();

private:
    // Environment values saved by init and restored by cleanup. A null array stands for an unset
    // variable, which restore removes with qunsetenv instead of setting it to an empty value.
    QByteArray m_savedPublic;
    QByteArray m_savedAllUsers;
};

void tst_ReportConfig::init()
{
    // qgetenv returns a null array for an unset variable, which lets cleanup tell an unset
    // variable from one that is set but empty.
    m_savedPublic = qgetenv("PUBLIC");
    m_savedAllUsers = qgetenv("ALLUSERSPROFILE");
    // Fixes the base of the default export path, so defaults can expect the reports folder under
    // /data/public/Documents. ALLUSERSPROFILE is left as the host has it, because PUBLIC is used
    // whenever it is set and not empty, as the publicPaths rows show.
    qputenv("PUBLIC", "/data/public");
}

void tst_ReportConfig::cleanup()
{
    // Unsetting a variable and setting it empty are different cases: publicPaths shows that an
    // empty PUBLIC falls back to ALLUSERSPROFILE, so each variable must come back in exactly its
    // earlier state.
    const auto restore = [](const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("PUBLIC", m_savedPublic);
    restore("ALLUSERSPROFILE", m_savedAllUsers);
}

void tst_ReportConfig::defaults()
{
    ReportConfig config;
    const QTime midnight(0, 0, 0);

    QVERIFY(config.getID().isEmpty());
    QCOMPARE(int(config.getReportType()), 0);
    QVERIFY(config.getName().isEmpty());
    QVERIFY(config.getAreas().isEmpty());
    QVERIFY(!config.NeedSendMail());
    QVERIFY(config.getReceiverMailAddrs().isEmpty());
    QVERIFY(!config.NeedExportFiles());
    // The expected default is the PUBLIC value from init with the reports folder under Documents
    // appended.
    QCOMPARE(config.getExportPath(), QStringLiteral("/data/public/Documents/ORMALUX Inc/TEZA/Reports"));
    QVERIFY(!config.NeedExportChart());
    QCOMPARE(int(config.getChartFormat()), 0);
    QVERIFY(!config.NeedExportCSV());
    QVERIFY(!config.HasSpecifyTimeFrame());
    QVERIFY(!config.hasFrequentlyReport());
    QVERIFY(!config.hasDailyReport());
    QVERIFY(!config.hasWeeklyReport());
    // A new record has weekly and monthly day 1 and interval 60, while fromMap with an empty map
    // gives weekly day 0, so a new record and a reset record differ.
    QCOMPARE(config.getWeeklyReportDay(), 1);
    QVERIFY(!config.hasMonthlyReport());
    QCOMPARE(int(config.getMonthlyReportType()), 0);
    QCOMPARE(config.getMonthlyReportDay(), 1);
    QCOMPARE(config.getReportInterval(), 60);

    // Midnight, not a null time: the client shows these as set.
    for (const QTime& time : { config.getSpecifyStartTime(), config.getSpecifyEndTime(), config.getDailyReportTime() }) {
        QVERIFY(time.isValid());
        QCOMPARE(time, midnight);
    }

    // Even a default record writes all 26 keys. Its map values match the getters, including the
    // export path built from the environment and midnight rather than a null time.
    const QVariantMap map = config.toMap();
    QCOMPARE(map.size(), kFieldCount);
    QCOMPARE(map.value(key(Key::ExportPath)).toString(), config.getExportPath());
    QCOMPARE(map.value(key(Key::DailyReportTime)), QVariant(midnight));
    QCOMPARE(map.value(key(Key::ActionFrequency)), QVariant(config.getFrequency()));
}

void tst_ReportConfig::gettersReturnMapValues_data()
{
    QTest::addColumn<QVariantMap>("map");
    // The two rows invert every flag, so a getter wired to the wrong member can pass in at most
    // one of them.
    QTest::newRow("flags-set") << filledMap(true);
    QTest::newRow("flags-clear") << filledMap(false);
}

void tst_ReportConfig::gettersReturnMapValues()
{
    QFETCH(QVariantMap, map);
    ReportConfig config = recordFrom(map);

    QCOMPARE(config.getID(), map.value(key(Key::ExportConfigId)).toString());
    // Enums are compared as int because the map holds them as plain numbers.
    QCOMPARE(int(config.getReportType()), map.value(key(Key::ReportType)).toInt());
    QCOMPARE(config.getName(), map.value(key(Key::ReportName)).toString());
    QCOMPARE(config.getAreas(), map.value(key(Key::ExportAreaIds)).toStringList());
    QCOMPARE(config.NeedSendMail(), map.value(key(Key::SendMail)).toBool());
    QCOMPARE(config.getSenderName(), map.value(key(Key::SenderName)).toString());
    QCOMPARE(config.getSenderMailAddr(), map.value(key(Key::SenderMailAddr)).toString());
    QCOMPARE(config.getReceiverMailAddrs(), map.value(key(Key::ReceiverMailAddrs)).toStringList());
    QCOMPARE(config.NeedExportFiles(), map.value(key(Key::ExportFiles)).toBool());
    QCOMPARE(config.getExportPath(), map.value(key(Key::ExportPath)).toString());
    QCOMPARE(config.NeedExportChart(), map.value(key(Key::ExportChart)).toBool());
    QCOMPARE(int(config.getChartFormat()), map.value(key(Key::ChartFormat)).toInt());
    QCOMPARE(config.NeedExportCSV(), map.value(key(Key::ExportCSV)).toBool());
    QCOMPARE(config.HasSpecifyTimeFrame(), map.value(key(Key::SpecifyTimeFrame)).toBool());
    QCOMPARE(config.getSpecifyStartTime(), map.value(key(Key::SpecifyStartTime)).toTime());
    QCOMPARE(config.getSpecifyEndTime(), map.value(key(Key::SpecifyEndTime)).toTime());
    QCOMPARE(config.hasFrequentlyReport(), map.value(key(Key::FrequentlyReport)).toBool());
    QCOMPARE(config.getFrequency(), map.value(key(Key::ActionFrequency)).toInt());
    QCOMPARE(config.hasDailyReport(), map.value(key(Key::DailyReport)).toBool());
    QCOMPARE(config.getDailyReportTime(), map.value(key(Key::DailyReportTime)).toTime());
    QCOMPARE(config.hasWeeklyReport(), map.value(key(Key::WeeklyReport)).toBool());
    QCOMPARE(config.getWeeklyReportDay(), map.value(key(Key::WeeklyReportDay)).toInt());
    QCOMPARE(config.hasMonthlyReport(), map.value(key(Key::MonthlyReport)).toBool());
    QCOMPARE(int(config.getMonthlyReportType()), map.value(key(Key::MonthlyReportType)).toInt());
    QCOMPARE(config.getMonthlyReportDay(), map.value(key(Key::MonthlyReportDay)).toInt());
    QCOMPARE(config.getReportInterval(), map.value(key(Key::ReportInterval)).toInt());

    // The map form carries each field under its own key, with the field's own type.
    QString difference;
    // sameMaps writes the first differing key into difference, which is printed if the check
    // fails.
    QVERIFY2(sameMaps(config.toMap(), map, &difference), qPrintable(difference));
    // And it is complete: another record filled from it reproduces every field.
    QVERIFY2(sameMaps(recordFrom(config.toMap()).toMap(), map, &difference), qPrintable(difference));
}

void tst_ReportConfig::fromMapReplacesEveryField()
{
    // Starts from a fully set record, so any field that fromMap leaves untouched still holds a
    // filledMap value and fails the checks.
    ReportConfig config = recordFrom(filledMap(true));
    config.fromMap(QVariantMap());

    // An update replaces the whole record: missing keys reset fields to null values, not to
    // the defaults of a new record; only the two periods take the usual hour, since 0 would
    // make every slice empty.
    QVERIFY(config.getID().isEmpty());
    QVERIFY(config.getName().isEmpty());
    QVERIFY(config.getExportPath().isEmpty());
    QVERIFY(config.getAreas().isEmpty());
    QVERIFY(config.getReceiverMailAddrs().isEmpty());
    QVERIFY(config.getSpecifyStartTime().isNull());
    QVERIFY(config.getSpecifyEndTime().isNull());
    QVERIFY(config.getDailyReportTime().isNull());
    // Frequency and interval fall back to 60, but the weekly day drops to 0, not to the new-record
    // default of 1.
    QCOMPARE(config.getFrequency(), 60);
    QCOMPARE(config.getWeeklyReportDay(), 0);
    QCOMPARE(config.getReportInterval(), 60);
    QCOMPARE(int(config.getReportType()), 0);
    QCOMPARE(int(config.getChartFormat()), 0);

    const QVariantMap map = config.toMap();
    QCOMPARE(map.size(), kFieldCount);
    // Checks every bool and int entry by type, so a new field of either type is covered without
    // changing this loop; strings, lists and times are checked above. The two entries expected to
    // be 60 are picked out by their literal key text.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.value().userType() == QMetaType::Bool)
            QVERIFY2(!it.value().toBool(), qPrintable(it.key()));
        else if (it.value().userType() == QMetaType::Int)
            QVERIFY2(it.value().toInt() == (it.key() == "ActionFrequency" || it.key() == "ReportInterval" ? 60 : 0),
                     qPrintable(it.key()));
    }
}

void tst_ReportConfig::fromMapConversions()
{
    QVariantMap map = filledMap(true);
    // A time given as text in hours:minutes:seconds form is parsed. Text that is not a time, like
    // the start time on the next line, gives a null time instead of rejecting the whole record.
    map.insert(key(Key::DailyReportTime), QStringLiteral("07:45:30"));
    map.insert(key(Key::SpecifyStartTime), QStringLiteral("quarter to eight"));
    // Numbers and bools given as strings are converted, and a single string for the area list
    // becomes a one-element list.
    map.insert(key(Key::ActionFrequency), QStringLiteral("20"));
    map.insert(key(Key::SendMail), QStringLiteral("true"));
    map.insert(key(Key::ExportAreaIds), QStringLiteral("only-area"));
    // Enum values outside the named ones are kept, not clamped.
    map.insert(key(Key::ReportType), 7);
    map.insert(key(Key::MonthlyReportType), -1);

    ReportConfig config = recordFrom(map);
    QCOMPARE(config.getDailyReportTime(), QTime(7, 45, 30));
    QVERIFY(config.getSpecifyStartTime().isNull());
    QCOMPARE(config.getFrequency(), 20);
    QVERIFY(config.NeedSendMail());
    QCOMPARE(config.getAreas(), QStringList { QStringLiteral("only-area") });
    QCOMPARE(int(config.getReportType()), 7);
    QCOMPARE(int(config.getMonthlyReportType()), -1);
    // toMap returns the out-of-range value 7 unchanged, so it survives a round trip through a
    // client.
    QCOMPARE(config.toMap().value(key(Key::ReportType)), QVariant(7));
}

void tst_ReportConfig::streamRoundTrip_data()
{
    QTest::addColumn<bool>("fill");
    QTest::addColumn<QVariantMap>("map");

    // Enum values outside their named ranges, one of them negative, must be streamed and read back
    // unchanged as plain numbers.
    QVariantMap outOfRange = filledMap(false);
    outOfRange.insert(key(Key::ReportType), 7);
    outOfRange.insert(key(Key::ChartFormat), -3);
    outOfRange.insert(key(Key::MonthlyReportType), 9);
    // A null daily time and a null export path must come back from the stream exactly as they went
    // in.
    QVariantMap nullTimes = filledMap(true);
    nullTimes.insert(key(Key::DailyReportTime), QTime());
    nullTimes.insert(key(Key::ExportPath), QString());

    // The default row streams an untouched new record. fill is false so fromMap is never called
    // with the empty map, which would reset the fields instead.
    QTest::newRow("default") << false << QVariantMap();
    QTest::newRow("flags-set") << true << filledMap(true);
    QTest::newRow("flags-clear") << true << filledMap(false);
    QTest::newRow("out-of-range-enums") << true << outOfRange;
    QTest::newRow("null-time-empty-path") << true << nullTimes;
}

void tst_ReportConfig::streamRoundTrip()
{
    QFETCH(bool, fill);
    QFETCH(QVariantMap, map);

    ReportConfig original;
    if (fill)
        original.fromMap(map);
    QByteArray blob;
    {
        QDataStream out(&blob, QIODevice::WriteOnly);
        original.WriteDataToDataStream(out);
    }

    // Read into a record holding other values, so nothing passes by staying unchanged.
    ReportConfig copy = recordFrom(filledMap(!map.value(key(Key::SendMail)).toBool()));
    QDataStream in(blob);
    copy.ReadDataFromDataStream(in);
    // Ok together with atEnd shows the reader consumed exactly the bytes the writer produced.
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(in.atEnd());

    QString difference;
    QVERIFY2(sameMaps(copy.toMap(), original.toMap(), &difference), qPrintable(difference));
}

void tst_ReportConfig::streamLayout()
{
    const QVariantMap map = filledMap(true);
    const auto str = [&map](const char* name) { return map.value(key(name)).toString(); };
    const auto list = [&map](const char* name) { return map.value(key(name)).toStringList(); };
    const auto flag = [&map](const char* name) { return map.value(key(name)).toBool(); };
    // Numbers are written as qint32, so the expected layout has four-byte ints whatever type the
    // map holds.
    const auto num = [&map](const char* name) { return qint32(map.value(key(name)).toInt()); };
    const auto time = [&map](const char* name) { return map.value(key(name)).toTime(); };

    // The record follows the byte order the host chose for the stream.
    for (const auto order : { QDataStream::BigEndian, QDataStream::LittleEndian }) {
        QByteArray expected;
        QDataStream fixture(&expected, QIODevice::WriteOnly);
        fixture.setByteOrder(order);
        // Expected layout: marker 6, then the fields in exactly this order. Bools are one byte,
        // strings and string lists use QDataStream's own encoding, enums and numbers are qint32,
        // and times are QTime. Moving any field in the writer changes the bytes.
        fixture << qint8(6) << str(Key::ExportConfigId) << num(Key::ReportType) << str(Key::ReportName)
                << list(Key::ExportAreaIds) << flag(Key::SendMail) << str(Key::SenderName)
                << str(Key::SenderMailAddr) << list(Key::ReceiverMailAddrs) << flag(Key::ExportFiles)
                << str(Key::ExportPath) << flag(Key::ExportChart) << num(Key::ChartFormat) << flag(Key::ExportCSV)
                << flag(Key::SpecifyTimeFrame) << time(Key::SpecifyStartTime) << time(Key::SpecifyEndTime)
                << flag(Key::FrequentlyReport) << num(Key::ActionFrequency) << flag(Key::DailyReport)
                << time(Key::DailyReportTime) << flag(Key::WeeklyReport) << num(Key::WeeklyReportDay)
                << flag(Key::MonthlyReport) << num(Key::MonthlyReportType) << num(Key::MonthlyReportDay)
                << num(Key::ReportInterval);

        QByteArray actual;
        QDataStream out(&actual, QIODevice::WriteOnly);
        out.setByteOrder(order);
        recordFrom(map).WriteDataToDataStream(out);
        // Comparing hex text makes a failure show where the bytes first differ.
        QCOMPARE(actual.toHex(), expected.toHex());
    }
}

void tst_ReportConfig::olderMarkerLeavesRecordUnchanged_data()
{
    QTest::addColumn<char>("marker");
    // Marker 5, zero and a negative byte must all be refused the same way.
    QTest::newRow("marker-5") << char(5);
    QTest::newRow("marker-0") << char(0);
    QTest::newRow("marker-negative") << char(-1);
}

void tst_ReportConfig::olderMarkerLeavesRecordUnchanged()
{
    QFETCH(char, marker);

    // A complete record follows the marker; none of it may be consumed.
    QByteArray blob;
    {
        QDataStream out(&blob, QIODevice::WriteOnly);
        // A whole record from the current writer. Only its first byte is replaced afterwards.
        recordFrom(filledMap(false)).WriteDataToDataStream(out);
    }
    // Overwrites the record's marker, its first byte.
    blob[0] = marker;

    ReportConfig config = recordFrom(filledMap(true));
    // A QBuffer is used instead of a stream over the array so the test can read the device
    // position afterwards.
    QBuffer buffer(&blob);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QDataStream in(&buffer);
    config.ReadDataFromDataStream(in);

    // Position 1 shows the reader took only the marker byte. The status stays Ok and the record
    // keeps every filledMap(true) value.
    QCOMPARE(buffer.pos(), qint64(1));
    QCOMPARE(in.status(), QDataStream::Ok);
    QString difference;
    QVERIFY2(sameMaps(config.toMap(), filledMap(true), &difference), qPrintable(difference));
}

void tst_ReportConfig::monthlyReportDay_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("storedDay");
    QTest::addColumn<int>("day");

    // For types 0 and 1 the getter reports day 1 whatever day is stored. Every other type,
    // including unknown and negative ones, reports the stored day.
    QTest::newRow("calendar-month") << 0 << 15 << 1;
    QTest::newRow("calendar-month-alt") << 1 << 15 << 1;
    QTest::newRow("day-of-month") << 2 << 15 << 15;
    QTest::newRow("unknown-type-7") << 7 << 15 << 15;
    QTest::newRow("negative-type") << -1 << 31 << 31;
    // The day is not capped here; the schedules do that per month.
    QTest::newRow("day-out-of-range") << 2 << 45 << 45;
}

void tst_ReportConfig::monthlyReportDay()
{
    QFETCH(int, type);
    QFETCH(int, storedDay);
    QFETCH(int, day);

    // filledMap(true) sets monthly type 2 and day 28; only these two fields are overridden here.
    QVariantMap map = filledMap(true);
    map.insert(key(Key::MonthlyReportType), type);
    map.insert(key(Key::MonthlyReportDay), storedDay);
    const ReportConfig config = recordFrom(map);

    QCOMPARE(config.getMonthlyReportDay(), day);
    // The stored day stays what the client sent.
    QCOMPARE(config.toMap().value(key(Key::MonthlyReportDay)).toInt(), storedDay);
}

void tst_ReportConfig::publicPaths_data()
{
    QTest::addColumn<QByteArray>("publicDir");
    QTest::addColumn<QByteArray>("allUsersDir");
    QTest::addColumn<QString>("downloads");
    QTest::addColumn<QString>("exportPath");

    // A null QByteArray leaves the variable unset.
    QTest::newRow("public-windows") << QByteArray("C:\\Users\\Public") << QByteArray("C:\\ProgramData")
                                    << "C:/Users/Public/Downloads"
                                    << "C:/Users/Public/Documents/ORMALUX Inc/TEZA/Reports";
    // With PUBLIC unset, ALLUSERSPROFILE becomes the base. Its backslashes are turned into forward
    // slashes, as in the first row.
    QTest::newRow("all-users-when-public-unset") << QByteArray() << QByteArray("C:\\ProgramData")
                                                 << "C:/ProgramData/Downloads"
                                                 << "C:/ProgramData/Documents/ORMALUX Inc/TEZA/Reports";
    // An empty PUBLIC counts as absent, so the ALLUSERSPROFILE value in POSIX form is used.
    QTest::newRow("all-users-when-public-empty") << QByteArray("") << QByteArray("/var/lib/station")
                                                 << "/var/lib/station/Downloads"
                                                 << "/var/lib/station/Documents/ORMALUX Inc/TEZA/Reports";
    // With neither variable set the base is empty, so both paths start at the root slash.
    QTest::newRow("both-unset") << QByteArray() << QByteArray() << "/Downloads"
                                << "/Documents/ORMALUX Inc/TEZA/Reports";
    // PUBLIC is used on its own when ALLUSERSPROFILE is unset.
    QTest::newRow("public-posix") << QByteArray("/srv/data/public") << QByteArray() << "/srv/data/public/Downloads"
                                  << "/srv/data/public/Documents/ORMALUX Inc/TEZA/Reports";
}

void tst_ReportConfig::publicPaths()
{
    QFETCH(QByteArray, publicDir);
    QFETCH(QByteArray, allUsersDir);
    QFETCH(QString, downloads);
    QFETCH(QString, exportPath);

    // Same rules as the restore lambda in cleanup, which puts the host values back after each row.
    const auto set = [](const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("PUBLIC", publicDir);
    set("ALLUSERSPROFILE", allUsersDir);

    // Static, so it needs no record. It picks up the variables set just above.
    QCOMPARE(ReportConfig::getPublicDownloadPathForAllUsers(), downloads);
    // The environment is read again for each new record.
    QCOMPARE(ReportConfig().getExportPath(), exportPath);
}

// Runs with a core application only, since only QtCore types are used.
QTEST_GUILESS_MAIN(tst_ReportConfig)

#include "tst_reportconfig.moc"
