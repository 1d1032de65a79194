/*
 * Unit tests for ReportConfigManager, which holds an ordered list of ReportConfig subscriptions
 * and stores it as one blob. The current blob is version byte 6, a 32-bit count and that many
 * records. Older blobs are lists of versions 3 to 5 without a count, or a single configuration of
 * versions 0 to 2 that becomes up to two subscriptions. A read always replaces the held list.
 * After damage only records read whole remain, and BlobToKeep returns the raw input. OlderBlobs
 * fixtures write the old formats, and the helpers here build the expected converted maps.
 */
#include "LogCapture.h"
#include "ReportConfigManager.h"

#include "PluginQuorvexCommon.h"
#include "QuorvexSrvLog.h"
#include "SameMaps.h"
#include "fixtures/OlderBlobs.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

namespace Key = PluginQuorvexCommon::Key;
using OlderBlobs::SingleConfig;
using OlderBlobs::singleConfigBlob;
using OlderBlobs::writeListRecord;

namespace {

QString key(const char* name)
{
    return QLatin1String(name);
}

// A subscription with every field away from its default; n makes the records differ.
QVariantMap recordMap(int n)
{
    // The tag and the modulo terms make ids, names, times and days differ for each n while keeping
    // every value in range. For n=3: start minute 3, frequency 13, weekly day 4, monthly day 23.
    // Even and odd n flip SendMail and ExportFiles.
    const QString tag = QString::number(n);
    return {
        { key(Key::ExportConfigId), QStringLiteral("cfg-") + tag },
        { key(Key::ReportType), 1 },
        { key(Key::ReportName), QStringLiteral("Report ") + tag },
        { key(Key::ExportAreaIds), QStringList { QStringLiteral("area-a") + tag, QStringLiteral("area-b") } },
        { key(Key::SendMail), n % 2 == 0 },
        { key(Key::SenderName), QStringLiteral("Sender ") + tag },
        { key(Key::SenderMailAddr), QStringLiteral("sender%1@example.com").arg(n) },
        { key(Key::ReceiverMailAddrs), QStringList { QStringLiteral("to%1@example.com").arg(n) } },
        { key(Key::ExportFiles), n % 2 != 0 },
        { key(Key::ExportPath), QStringLiteral("/srv/export/") + tag },
        { key(Key::ExportChart), true },
        { key(Key::ChartFormat), 1 },
        { key(Key::ExportCSV), true },
        { key(Key::SpecifyTimeFrame), true },
        { key(Key::SpecifyStartTime), QTime(7, n % 60) },
        { key(Key::SpecifyEndTime), QTime(19, 30) },
        { key(Key::FrequentlyReport), true },
        { key(Key::ActionFrequency), 10 + n },
        { key(Key::DailyReport), true },
        { key(Key::DailyReportTime), QTime(22, 15, n % 60) },
        { key(Key::WeeklyReport), true },
        { key(Key::WeeklyReportDay), 1 + n % 7 },
        { key(Key::MonthlyReport), true },
        { key(Key::MonthlyReportType), 2 },
        { key(Key::MonthlyReportDay), 20 + n % 8 },
        { key(Key::ReportInterval), 15 },
    };
}

// A macro rather than a function, because QVERIFY2 must return from the calling test slot when it
// fails. The do-while makes the macro a single statement.
#define COMPARE_MAPS(actual, expected)                                                                            \
    do {                                                                                                          \
        QString difference_;                                                                                      \
        QVERIFY2(sameMaps((actual), (expected), &difference_), qPrintable(difference_));                        \
    } while (false)

// Writes the whole manager in the current format, version byte and count included.
QByteArray writeManager(const ReportConfigManager& manager)
{
    QByteArray blob;
    QDataStream out(&blob, QIODevice::WriteOnly);
    manager.WriteDataToDataStream(out);
    return blob;
}

// Writes one record the same way the manager writes each entry, so tests can predict the bytes
// that follow the head.
QByteArray writeRecord(const QVariantMap& map)
{
    ReportConfig config;
    config.fromMap(map);
    QByteArray blob;
    QDataStream out(&blob, QIODevice::WriteOnly);
    config.WriteDataToDataStream(out);
    return blob;
}

// What a record of an old list version becomes: the fields it lacks take fixed values.
QVariantMap convertedListRecord(int version, QVariantMap map)
{
    // Versions below 5 lack the report type and the monthly fields. Versions below 4 also lack the
    // time frame, whose times become null rather than midnight. Every old list record gets
    // interval 60; for version 5 that is the only change.
    if (version < 5) {
        map.insert(key(Key::ReportType), 0);
        map.insert(key(Key::MonthlyReport), false);
        map.insert(key(Key::MonthlyReportType), 0);
        map.insert(key(Key::MonthlyReportDay), 1);
    }
    if (version < 4) {
        map.insert(key(Key::SpecifyTimeFrame), false);
        map.insert(key(Key::SpecifyStartTime), QTime());
        map.insert(key(Key::SpecifyEndTime), QTime());
    }
    map.insert(key(Key::ReportInterval), 60);
    return map;
}

// The subscription a converted single configuration gives, without its generated id.
QVariantMap convertedSingleConfig(const SingleConfig& c, bool chart, bool frequentRecord)
{
    // The converted subscription covers all areas under one fixed name, with the time frame,
    // weekly and monthly reporting off. frequentRecord selects which schedule this record
    // represents. The frequent record keeps the stored frequency and has a null daily time; the
    // daily record has frequency 0 and the stored daily time.
    return {
        { key(Key::ReportType), 0 },
        { key(Key::ReportName), QStringLiteral("All areas") },
        { key(Key::ExportAreaIds), QStringList() },
        { key(Key::SendMail), c.mail },
        { key(Key::SenderName), c.senderName },
        { key(Key::SenderMailAddr), c.senderMailAddr },
        { key(Key::ReceiverMailAddrs), c.receivers },
        { key(Key::ExportFiles), c.exportFiles },
        { key(Key::ExportPath), c.exportPath },
        { key(Key::ExportChart), chart },
        { key(Key::ChartFormat), int(c.chartFormat) },
        { key(Key::ExportCSV), c.csv },
        { key(Key::SpecifyTimeFrame), false },
        { key(Key::SpecifyStartTime), QTime() },
        { key(Key::SpecifyEndTime), QTime() },
        { key(Key::FrequentlyReport), frequentRecord },
        { key(Key::ActionFrequency), frequentRecord ? int(c.frequency) : 0 },
        { key(Key::DailyReport), !frequentRecord },
        { key(Key::DailyReportTime), frequentRecord ? QTime() : c.dailyTime },
        { key(Key::WeeklyReport), false },
        { key(Key::WeeklyReportDay), 1 },
        { key(Key::MonthlyReport), false },
        { key(Key::MonthlyReportType), 0 },
        { key(Key::MonthlyReportDay), 1 },
        { key(Key::ReportInterval), 60 },
    };
}

// Converted single configurations get generated ids, so comparisons drop the id and singleConfig
// checks its form separately.
QVariantMap withoutId(QVariantMap map)
{
    map.remove(key(Key::ExportConfigId));
    return map;
}

// Adds records with ids cfg-1 to cfg-count, in that order.
void fill(ReportConfigManager& manager, int count)
{
    for (int i = 1; i <= count; ++i)
        manager.AddConfig(recordMap(i));
}

// Ids in list order, which the duplicate-id and stable-id tests compare.
QStringList ids(ReportConfigManager& manager)
{
    QStringList result;
    for (const ReportConfig& config : manager.GetReportConfigList())
        result << config.getID();
    return result;
}

} // namespace

class tst_ReportConfigManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void roundTrip_data();
    void roundTrip();
    void emptyStreamGivesNoRecords();
    void truncatedCurrentBlobKeepsWholeRecords_data();
    void truncatedCurrentBlobKeepsWholeRecords();
    void olderRecordInsideCurrentBlobIsDamage();
    void damagedBlobs_data();
    void damagedBlobs();
    void badStatusBeforeReadIsKept();
    void oldListVersions_data();
    void oldListVersions();
    void oldListStrayByteIsSkipped();
    void oldListTruncatedRecordIsDropped();
    void singleConfig_data();
    void singleConfig();
    void singleConfigIdsAreStable();
    void undefinedVersion_data();
    void undefinedVersion();
    void duplicateIdsActOnFirst();
    void unknownIdChangesNothing();

private:

    // Collects log output so undefinedVersion can look for its line. m_logAvailable records
    // whether the logging library is present, since without it there is nothing to check.
    LogCapture m_log;
    bool m_logAvailable = false;
};

void tst_ReportConfigManager::initTestCase()
{
    // Checked once per run. If initTestCase fails, QtTest runs none of the test slots.
    QVERIFY2(m_log.start(), "cannot make a folder for the log");
    m_logAvailable = QuorvexSrvLog().isAvailable();
}

void tst_ReportConfigManager::roundTrip_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("head");

    // The head is the version byte 06 followed by the count as four big-endian bytes,
    // QDataStream's default order: a count of 3 gives 00000003.
    QTest::newRow("three-records") << 3 << QByteArray::fromHex("0600000003");
    QTest::newRow("empty-list") << 0 << QByteArray::fromHex("0600000000");
}

void tst_ReportConfigManager::roundTrip()
{
    QFETCH(int, count);
    QFETCH(QByteArray, head);

    ReportConfigManager written;
    fill(written, count);
    const QByteArray blob = writeManager(written);
    QCOMPARE(blob.left(head.size()).toHex(), head.toHex());
    QByteArray records;
    for (int i = 1; i <= count; ++i)
        records += writeRecord(recordMap(i));
    // After the head the blob is just the records back to back, each exactly as writeRecord
    // produces it.
    QCOMPARE(blob.mid(head.size()).toHex(), records.toHex());

    // Records held before a read are replaced, not kept.
    ReportConfigManager read;
    // This held record must be gone after the read.
    read.AddConfig(recordMap(99));
    QDataStream in(blob);
    read.ReadDataFromDataStream(in);
    QCOMPARE(in.status(), QDataStream::Ok);

    const QList<QVariant> maps = read.GetReportConfigMaps();
    QCOMPARE(maps.size(), count);
    for (int i = 0; i < count; ++i)
        COMPARE_MAPS(maps.at(i).toMap(), recordMap(i + 1));
}

void tst_ReportConfigManager::emptyStreamGivesNoRecords()
{
    // Nothing stored yet: the version reads as 0 and there is no configuration to convert.
    ReportConfigManager manager;
    fill(manager, 2);
    // Reading an empty stream still clears the two records held before it, and adds none.
    QDataStream in(QByteArray {});
    manager.ReadDataFromDataStream(in);
    QVERIFY(manager.GetReportConfigList().isEmpty());
}

void tst_ReportConfigManager::truncatedCurrentBlobKeepsWholeRecords_data()
{
    QTest::addColumn<int>("cut");
    QTest::addColumn<int>("kept");
    // cut 5 removes five bytes from inside the last record. Cut 0 leaves only the last record's
    // first byte, its marker. Cut -1 shortens the blob to three bytes, which ends inside the
    // count.
    QTest::newRow("cut-in-last-record") << 5 << 2;
    QTest::newRow("cut-after-last-marker") << 0 << 2;
    QTest::newRow("cut-in-count") << -1 << 0;
}

void tst_ReportConfigManager::truncatedCurrentBlobKeepsWholeRecords()
{
    QFETCH(int, cut);
    QFETCH(int, kept);

    ReportConfigManager written;
    fill(written, 3);
    QByteArray blob = writeManager(written);
    const int lastRecordSize = writeRecord(recordMap(3)).size();
    // For cut 0, chop(lastRecordSize - 1) leaves one byte of record three. The reader finds its
    // marker and then runs out of data, while records one and two, already read whole, remain.
    if (cut < 0)
        blob.truncate(3);
    else if (cut == 0)
        blob.chop(lastRecordSize - 1);
    else
        blob.chop(cut);

    ReportConfigManager read;
    QDataStream in(blob);
    read.ReadDataFromDataStream(in);
    const QList<QVariant> maps = read.GetReportConfigMaps();
    QCOMPARE(maps.size(), kept);
    for (int i = 0; i < kept; ++i)
        COMPARE_MAPS(maps.at(i).toMap(), recordMap(i + 1));
    // ReadPastEnd is passed on to the caller in every row.
    QCOMPARE(in.status(), QDataStream::ReadPastEnd);
    // The damaged blob is kept as it was, to be saved before it is next replaced.
    QCOMPARE(read.BlobToKeep(), blob);
    // A damaged current blob does not count as reading an older format.
    QVERIFY(!read.ReadOlderFormat());
}

void tst_ReportConfigManager::olderRecordInsideCurrentBlobIsDamage()
{
    // The writer marks every record with the container's version; a lone older marker after a
    // whole record is damage, not a record of defaults.
    QByteArray blob = QByteArray::fromHex("0600000002");
    blob += writeRecord(recordMap(1));
    blob += QByteArray::fromHex("05");
    blob += writeRecord(recordMap(2));

    ReportConfigManager manager;
    QDataStream in(blob);
    manager.ReadDataFromDataStream(in);
    // Reading stops at the stray byte with ReadCorruptData, and only the record before it is kept.
    QCOMPARE(in.status(), QDataStream::ReadCorruptData);

    const QList<QVariant> maps = manager.GetReportConfigMaps();
    QCOMPARE(maps.size(), 1);
    COMPARE_MAPS(maps.at(0).toMap(), recordMap(1));
    QCOMPARE(manager.BlobToKeep(), blob);
}

void tst_ReportConfigManager::damagedBlobs_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<int>("kept");

    // A current blob with two records. Each row below changes these bytes in one way.
    ReportConfigManager two;
    fill(two, 2);
    const QByteArray current = writeManager(two);
    const QByteArray firstRecord = writeRecord(recordMap(1));

    // Removing three bytes cuts into the last record's closing numbers, so only the first record
    // remains.
    QTest::newRow("current-cut-by-three") << current.left(current.size() - 3) << 1;
    // The last record's monthly flag sits before its three closing numbers.
    QByteArray flipped = current;
    // The last three fields are qint32, 12 bytes, and the monthly flag sits just before them, so
    // size-13 is that flag. The value 2 is neither 0 nor 1, so the reader must refuse it as a
    // bool.
    flipped[flipped.size() - 13] = 2;
    QTest::newRow("current-bool-byte-2") << flipped << 1;
    // Its daily time: after it come a bool, a number, a bool and three numbers.
    QByteArray badTime = current;
    // After the daily time come a bool (1 byte), a number (4), a bool (1) and three numbers (12):
    // 18 bytes in all. The time's four bytes therefore start at size-22 and are replaced here by a
    // time the reader must refuse.
    badTime.replace(badTime.size() - 22, 4, QByteArray::fromHex("05265c00"));
    QTest::newRow("current-time-past-midnight") << badTime << 1;
    // One extra byte after two whole records: both records stay, but the status is not Ok.
    QTest::newRow("current-trailing-byte") << current + QByteArray(1, 'x') << 2;
    // An unknown or negative version in place of 6 means nothing at all is read.
    QTest::newRow("unknown-version-7") << QByteArray(1, 7) + current.mid(1) << 0;
    QTest::newRow("negative-version") << QByteArray(1, char(0xfe)) + current.mid(1) << 0;

    // Counts and lengths far beyond the data: none may size an allocation.
    for (const quint32 huge : { 10000000u, 0xfffffff0u }) {
        QByteArray list;
        {
            QDataStream out(&list, QIODevice::WriteOnly);
            // One record whose area list claims a huge number of entries but holds a single
            // string. The reader must fail on the data rather than size a buffer from the count,
            // and the record is dropped.
            out << qint8(6) << quint32(1) << qint8(6) << QStringLiteral("cfg-x") << qint32(0) << QStringLiteral("x")
                << huge << QStringLiteral("area");
        }
        QTest::newRow(qPrintable(QStringLiteral("area-count-%1").arg(huge))) << list << 0;
        // Version byte, four placeholder count bytes, then one whole record. The seek writes the
        // huge count over the placeholder, so one record is read whole before the data runs out.
        QByteArray records = QByteArray::fromHex("06") + QByteArray(4, 0) + firstRecord;
        {
            QDataStream out(&records, QIODevice::WriteOnly);
            out.device()->seek(1);
            out << huge;
        }
        QTest::newRow(qPrintable(QStringLiteral("record-count-%1").arg(huge))) << records << 1;
    }
    SingleConfig daily;
    daily.daily = true;
    QByteArray longAddress = singleConfigBlob(2, daily);
    // Sender address of version 2: after the flags (6 bytes), the format, the time and the frequency.
    longAddress.replace(1 + 1 + 1 + 4 + 1 + 4 + 1 + 4 + 1, 4, QByteArray::fromHex("7ffffffe"));
    QTest::newRow("v2-string-length-huge") << longAddress << 0;
    // One byte after a whole version 2 configuration: the single daily subscription stays, but the
    // read reports damage.
    QTest::newRow("v2-trailing-byte") << singleConfigBlob(2, daily) + QByteArray(1, 0) << 1;

    // Old list formats full of one byte: the version's own marker again and again.
    for (const char version : { 3, 4, 5 }) {
        QTest::newRow(qPrintable(QStringLiteral("v%1-repeated-marker").arg(int(version))))
            << QByteArray(64 * 1024, version) << 0;
    }
    QByteArray v3;
    {
        QDataStream out(&v3, QIODevice::WriteOnly);
        out << qint8(3);
        writeListRecord(out, 3, recordMap(1));
    }
    // One whole version 3 record followed by bytes that all equal its marker. The record stays and
    // the rest counts as damage.
    QTest::newRow("v3-record-then-repeated-bytes") << v3 + QByteArray(4096, 3) << 1;
}

void tst_ReportConfigManager::damagedBlobs()
{
    QFETCH(QByteArray, blob);
    QFETCH(int, kept);

    ReportConfigManager manager;
    fill(manager, 3);
    QDataStream in(blob);
    manager.ReadDataFromDataStream(in);

    // Every row must leave a status other than Ok.
    QVERIFY(in.status() != QDataStream::Ok);
    const QList<ReportConfig> configs = manager.GetReportConfigList();
    QCOMPARE(configs.size(), kept);
    // What stays are stored records read whole, none of those held before.
    for (const ReportConfig& config : configs)
        QVERIFY2(config.getID() == QStringLiteral("cfg-1") || config.getID() == QStringLiteral("cfg-2")
                     || QUuid::fromString(config.getID()).version() == QUuid::Sha1,
                 qPrintable(config.getID()));
    // The blob kept for saving is exactly the input, however much of it was read.
    QCOMPARE(manager.BlobToKeep(), blob);
    QVERIFY(!manager.ReadOlderFormat());
}

void tst_ReportConfigManager::badStatusBeforeReadIsKept()
{
    ReportConfigManager written;
    fill(written, 2);
    const QByteArray blob = writeManager(written);

    // Qt's list read resets the status for its own checks and puts a bad one back after.
    ReportConfigManager read;
    QDataStream in(blob);
    // The bad status is set before reading. The records are still read, and afterwards the status
    // is still the one set here, not reset to Ok.
    in.setStatus(QDataStream::ReadCorruptData);
    read.ReadDataFromDataStream(in);
    QCOMPARE(ids(read), ids(written));
    QCOMPARE(in.status(), QDataStream::ReadCorruptData);
}

void tst_ReportConfigManager::oldListVersions_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("version-3") << 3;
    QTest::newRow("version-4") << 4;
    QTest::newRow("version-5") << 5;
}

void tst_ReportConfigManager::oldListVersions()
{
    QFETCH(int, version);

    QByteArray blob;
    {
        QDataStream out(&blob, QIODevice::WriteOnly);
        // An old list starts with its version byte, with no count after it; records follow until
        // the data ends.
        out << qint8(version);
        writeListRecord(out, version, recordMap(1));
        writeListRecord(out, version, recordMap(2));
    }

    ReportConfigManager manager;
    // A held record that the read must replace.
    fill(manager, 1);
    QDataStream in(blob);
    manager.ReadDataFromDataStream(in);
    QCOMPARE(in.status(), QDataStream::Ok);

    const QList<QVariant> maps = manager.GetReportConfigMaps();
    QCOMPARE(maps.size(), 2);
    COMPARE_MAPS(maps.at(0).toMap(), convertedListRecord(version, recordMap(1)));
    COMPARE_MAPS(maps.at(1).toMap(), convertedListRecord(version, recordMap(2)));
    // The conversion is flagged, and the original bytes stay available through BlobToKeep.
    QVERIFY(manager.ReadOlderFormat());
    QCOMPARE(manager.BlobToKeep(), blob);

    // The converted records are stored in the current form from then on.
    ReportConfigManager reread;
    // Writing the converted manager and reading it back gives the same maps, so a second pass
    // through the current format loses nothing.
    QDataStream current(writeManager(manager));
    reread.ReadDataFromDataStream(current);
    QCOMPARE(reread.GetReportConfigMaps(), maps);
}

void tst_ReportConfigManager::oldListStrayByteIsSkipped()
{
    QByteArray blob;
    {
        QDataStream out(&blob, QIODevice::WriteOnly);
        out << qint8(4);
        writeListRecord(out, 4, recordMap(1));
        // A byte 7 between records is not this list's marker. The reader passes over it and still
        // reads the next record.
        out << qint8(7);
        writeListRecord(out, 4, recordMap(2));
    }

    ReportConfigManager manager;
    QDataStream in(blob);
    manager.ReadDataFromDataStream(in);

    const QList<QVariant> maps = manager.GetReportConfigMaps();
    QCOMPARE(maps.size(), 2);
    COMPARE_MAPS(maps.at(0).toMap(), convertedListRecord(4, recordMap(1)));
    COMPARE_MAPS(maps.at(1).toMap(), convertedListRecord(4, recordMap(2)));
}

void tst_ReportConfigManager::oldListTruncatedRecordIsDropped()
{
    QByteArray blob;
    {
        QDataStream out(&blob, QIODevice::WriteOnly);
        out << qint8(5);
        writeListRecord(out, 5, recordMap(1));
        // The second record ends after its name.
        out << qint8(5) << QStringLiteral("cfg-cut") << qint32(1) << QStringLiteral("Cut short");
    }

    ReportConfigManager manager;
    QDataStream in(blob);
    manager.ReadDataFromDataStream(in);

    // The record cut short is not a subscription; the whole one before it stays.
    const QList<ReportConfig> configs = manager.GetReportConfigList();
    QCOMPARE(configs.size(), 1);
    COMPARE_MAPS(configs.at(0).toMap(), convertedListRecord(5, recordMap(1)));
    // ReadPastEnd is passed on even though a whole record was kept.
    QCOMPARE(in.status(), QDataStream::ReadPastEnd);
    QCOMPARE(manager.BlobToKeep(), blob);
}

void tst_ReportConfigManager::singleConfig_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QVariantList>("expected");

    SingleConfig daily;
    daily.daily = true;
    SingleConfig frequent;
    frequent.frequent = true;
    frequent.chart = true;
    SingleConfig both;
    both.daily = true;
    both.frequent = true;
    // Versions 0 and 1 carry no schedule flags, so they never give a subscription.
    SingleConfig scheduledButOld = both;

    // Daily schedule only: one daily record.
    QTest::newRow("v2-daily") << singleConfigBlob(2, daily)
                              << QVariantList { convertedSingleConfig(daily, false, false) };
    // Frequent schedule only: one frequent record.
    QTest::newRow("v2-frequent") << singleConfigBlob(2, frequent)
                                 << QVariantList { convertedSingleConfig(frequent, true, true) };
    // With both schedules set there are two records, the frequent one first and then the daily
    // one.
    QTest::newRow("v2-frequent-then-daily")
        << singleConfigBlob(2, both)
        << QVariantList { convertedSingleConfig(both, false, true), convertedSingleConfig(both, false, false) };
    QTest::newRow("v2-no-schedule") << singleConfigBlob(2, SingleConfig()) << QVariantList();
    QTest::newRow("v1") << singleConfigBlob(1, scheduledButOld) << QVariantList();
    QTest::newRow("v0") << singleConfigBlob(0, scheduledButOld) << QVariantList();
    // With the top bit set, the version byte reads as negative in qint8, and such a blob gives no
    // records.
    QTest::newRow("negative-version") << singleConfigBlob(2, both).replace(0, 1, "\x80", 1) << QVariantList();
}

void tst_ReportConfigManager::singleConfig()
{
    QFETCH(QByteArray, blob);
    QFETCH(QVariantList, expected);

    ReportConfigManager manager;
    fill(manager, 1);
    QDataStream in(blob);
    manager.ReadDataFromDataStream(in);

    const QList<QVariant> maps = manager.GetReportConfigMaps();
    QCOMPARE(maps.size(), expected.size());
    // Generated ids must be UUIDs in braced form, all distinct from one another.
    QSet<QString> seenIds;
    for (int i = 0; i < maps.size(); ++i) {
        const QVariantMap map = maps.at(i).toMap();
        COMPARE_MAPS(withoutId(map), expected.at(i).toMap());
        const QString id = map.value(key(Key::ExportConfigId)).toString();
        // QUuid::fromString returns a null UUID for text that is not a UUID.
        QVERIFY2(!QUuid::fromString(id).isNull() && id.startsWith(QLatin1Char('{')), qPrintable(id));
        seenIds.insert(id);
    }
    QCOMPARE(seenIds.size(), maps.size());
}

void tst_ReportConfigManager::singleConfigIdsAreStable()
{
    // The tasks made from one read must still find their subscription after the next read.
    SingleConfig config;
    config.daily = true;
    const QByteArray blob = singleConfigBlob(2, config);

    ReportConfigManager manager;
    // The same blob is read twice into the same manager, and the ids must match. Otherwise tasks
    // made after the first read could not find their subscription after the second.
    QDataStream first(blob);
    manager.ReadDataFromDataStream(first);
    const QStringList firstIds = ids(manager);
    QDataStream second(blob);
    manager.ReadDataFromDataStream(second);
    const QStringList secondIds = ids(manager);

    QCOMPARE(firstIds.size(), 1);
    QCOMPARE(firstIds, secondIds);
    QCOMPARE(second.status(), QDataStream::Ok);
    // The converted list is to be stored in the current form, the old blob kept beside it.
    QVERIFY(manager.ReadOlderFormat());
    QCOMPARE(manager.BlobToKeep(), blob);

    // Another stored configuration gives other ids.
    config.dailyTime = QTime(7, 0);
    QDataStream other(singleConfigBlob(2, config));
    manager.ReadDataFromDataStream(other);
    QCOMPARE(ids(manager).size(), 1);
    QVERIFY(ids(manager).first() != firstIds.first());
}

void tst_ReportConfigManager::undefinedVersion_data()
{
    QTest::addColumn<char>("version");
    QTest::addColumn<bool>("logged");

    // Positive versions above the known ones are logged as undefined, together with their number.
    QTest::newRow("version-7") << char(7) << true;
    QTest::newRow("version-9") << char(9) << true;
    QTest::newRow("version-127") << char(127) << true;
    // No version was ever negative: such a blob is damaged.
    QTest::newRow("version-0x80") << char(-128) << false;
}

void tst_ReportConfigManager::undefinedVersion()
{
    QFETCH(char, version);
    QFETCH(bool, logged);

    // A valid current list follows the version byte; none of it may be read.
    ReportConfigManager written;
    fill(written, 2);
    QByteArray blob = writeManager(written);
    // Only the version byte changes; the rest is still a valid current list.
    blob[0] = version;

    ReportConfigManager manager;
    fill(manager, 1);
    // Log text captured so far, so that only lines written by this read are checked.
    const QString logBefore = m_log.text();
    QBuffer buffer(&blob);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QDataStream in(&buffer);
    manager.ReadDataFromDataStream(in);

    // Neither the held record nor anything from the blob remains.
    QVERIFY(manager.GetReportConfigList().isEmpty());
    QCOMPARE(in.status(), QDataStream::ReadCorruptData);
    // A newer version's data must survive this version's next store.
    QCOMPARE(manager.BlobToKeep(), blob);

    if (!m_logAvailable)
        QSKIP("the logging library was not found; the log line cannot be checked");
    const QString newLog = m_log.text().mid(logBefore.size());
    const QString line = QStringLiteral("ReportConfigManager::ReadDataFromDataStream, Report config version is undefined, ")
                         + QString::number(int(qint8(version)));
    QCOMPARE(newLog.contains(line), logged);
    // A negative version is reported as a blob that could not be read whole, not as an undefined
    // version.
    if (!logged) {
        QVERIFY2(!newLog.contains(QLatin1String("undefined")), qPrintable(newLog));
        QVERIFY2(newLog.contains(QLatin1String("could not be read whole")), qPrintable(newLog));
    }
}

void tst_ReportConfigManager::duplicateIdsActOnFirst()
{
    QVariantMap first = recordMap(1);
    QVariantMap second = recordMap(2);
    // The second record takes the first record's id, so two records share it.
    second.insert(key(Key::ExportConfigId), first.value(key(Key::ExportConfigId)));
    const QString id = first.value(key(Key::ExportConfigId)).toString();

    ReportConfigManager manager;
    manager.AddConfig(first);
    manager.AddConfig(second);
    // AddConfig accepts the duplicate id.
    QCOMPARE(manager.GetReportConfigList().size(), 2);

    // Lookup returns the first record with the id. Matching is case sensitive, so the upper-case
    // form finds nothing.
    ReportConfig* found = manager.GetConfig(id);
    QVERIFY(found);
    QCOMPARE(found->getName(), first.value(key(Key::ReportName)).toString());
    QVERIFY(!manager.GetConfig(id.toUpper()));

    // An update replaces the whole record, its id included.
    QVariantMap renamed = recordMap(3);
    // UpdateConfig acts on the first match and returns true.
    QVERIFY(manager.UpdateConfig(id, renamed));
    const QList<QVariant> maps = manager.GetReportConfigMaps();
    QCOMPARE(maps.size(), 2);
    COMPARE_MAPS(maps.at(0).toMap(), renamed);
    COMPARE_MAPS(maps.at(1).toMap(), second);

    // The first record now carries the new id, so the old id finds the second.
    QCOMPARE(manager.GetConfig(id)->getName(), second.value(key(Key::ReportName)).toString());
    // The list is [cfg-3, second (id)]. Adding first gives [cfg-3, second, first]; deleting id
    // then removes the first match, the second record, leaving [cfg-3, first].
    manager.AddConfig(first);
    manager.DeleteConfig(id);
    QCOMPARE(ids(manager), (QStringList { QStringLiteral("cfg-3"), id }));
    QCOMPARE(manager.GetConfig(id)->getName(), first.value(key(Key::ReportName)).toString());
}

void tst_ReportConfigManager::unknownIdChangesNothing()
{
    ReportConfigManager manager;
    fill(manager, 2);
    const QList<QVariant> before = manager.GetReportConfigMaps();

    // For an unknown id, or a known id in other case, UpdateConfig returns false and DeleteConfig
    // leaves the list alone.
    QVERIFY(!manager.UpdateConfig(QStringLiteral("cfg-9"), recordMap(9)));
    manager.DeleteConfig(QStringLiteral("cfg-9"));
    QVERIFY(!manager.UpdateConfig(QStringLiteral("CFG-1"), recordMap(9)));
    manager.DeleteConfig(QStringLiteral("CFG-1"));
    QVERIFY(!manager.GetConfig(QStringLiteral("cfg-9")));

    // Comparing the full map lists shows that neither the order nor the content changed.
    QCOMPARE(manager.GetReportConfigMaps(), before);
}

// Runs with a core application only, since only QtCore types are used.
QTEST_GUILESS_MAIN(tst_ReportConfigManager)

#include "tst_reportconfigmanager.moc"
