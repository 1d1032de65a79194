// CSV import of counter rows: accepted layouts, a defect per file that keeps nothing of it,
// several files where one fails, rows of cameras and rule keys the site does not have, and the
// hour that happens twice when the clocks go back.

#include "CountImporter.h"
#include "EventDatabase.h"
#include "ImportCountsCommand.h"

#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include <ctime>

using SumListResult = IEventDatabaseControl::SumListResult;

// Each test gets a fresh temporary directory with an event database file opened in it (init).
// cleanup discards both again.
class tst_CountImporter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void goodFile_data();
    void goodFile();
    void badRowKeepsNothing_data();
    void badRowKeepsNothing();
    void futureRows_data();
    void futureRows();
    void severalFilesOneBad();
    void unknownSeries_data();
    void unknownSeries();
    void repeatedHourWhenClocksGoBack();

private:
    QString writeFile(const QString& name, const QByteArray& content);
    // Hourly sums of one series over a local day.
    QList<qint64> hourly(const QString& camera, const QString& rule, const QDate& day);
    qint64 sumAt8(const QString& camera, const QString& rule);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<EventDatabase> m_db;
};

void tst_CountImporter::initTestCase()
{
    // A zone with daylight saving, the same on every machine (a POSIX rule needs no tz files).
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // tzset makes the C library take the new TZ at once, before any local time in the test is
    // converted.
    tzset();
}

void tst_CountImporter::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_db = std::make_unique<EventDatabase>();
    QString error;
    QVERIFY2(m_db->open(EventDatabase::filePathIn(m_dir->path()), &error), qPrintable(error));
}

void tst_CountImporter::cleanup()
{
    // The database is closed before its directory is removed.
    m_db.reset();
    m_dir.reset();
}

// Writes a file into the test's directory; a failed write ends the whole run, since no test can go
// on without its file.
QString tst_CountImporter::writeFile(const QString& name, const QByteArray& content)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Each entry of sumList is one hour of the local day, so the fall-back day has 25. A failed query
// only warns, and the list then stays as it was filled.
QList<qint64> tst_CountImporter::hourly(const QString& camera, const QString& rule, const QDate& day)
{
    SumListResult result;
    IEventDatabaseControl::RuleFilter filter;
    filter.insert({ camera, { rule } });
    if (!m_db->QuerySumList(QStringLiteral("VCA"), filter, 0, QDateTime(day, QTime(0, 0)),
                            QDateTime(day, QTime(23, 59, 59, 999)), 60, 0, result, true))
        qWarning("QuerySumList failed");
    return result.sumList;
}

qint64 tst_CountImporter::sumAt8(const QString& camera, const QString& rule)
{
    // Index 8 is 08:00–08:59 on 6 May 2024, a day without a clock change. value() gives 0 when the
    // list is shorter, for example after a failed query.
    return hourly(camera, rule, QDate(2024, 5, 6)).value(8);
}

void tst_CountImporter::goodFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<qint64>("inAt8");
    QTest::addColumn<qint64>("outAt8");

    // Both in-rows, 08:00 and 08:59, fall in hour 8: 3 + 4 = 7.
    QTest::newRow("plain") << QByteArray("A,Door_1min_in,2024-05-06 08:00,3\n"
                                         "A,Door_1min_in,2024-05-06 08:59,4\n"
                                         "A,Door_1min_out,2024-05-06 08:30,5\n")
                           << "A" << qint64(3) << qint64(7) << qint64(5);
    // A byte order mark, CRLF endings and a last line without a newline still give 2 rows.
    QTest::newRow("bom-crlf-no-final-newline") << QByteArray("\xEF\xBB\xBF"
                                                             "A,Door_1min_in,2024-05-06 08:00,3\r\n"
                                                             "A,Door_1min_out,2024-05-06 08:30,5")
                                               << "A" << qint64(2) << qint64(3) << qint64(5);
    // The header and the blank lines are not counted. Spaces around fields are dropped, and a zero
    // value is still a row: 2 rows, in 3 + 0 = 3, and no out-rows.
    QTest::newRow("header-blank-lines-spaces-zero")
        << QByteArray("\ncamera,rule,time,value\n  A , Door_1min_in , 2024-05-06 08:00 , 3 \n\n"
                      "A,Door_1min_in,2024-05-06 08:10,0\n")
        << "A" << qint64(2) << qint64(3) << qint64(0);
    // Doubled quotes inside a quoted field stand for one quote, and spaces outside the quotes are
    // dropped, so both rows belong to the camera `cam, "north"`.
    QTest::newRow("quoted-comma-and-quote") << QByteArray("\"cam, \"\"north\"\"\",\"Door_1min_in\",2024-05-06 08:00,3\n"
                                                          " \"cam, \"\"north\"\"\" ,Door_1min_out,2024-05-06 08:01,1\n")
                                            << "cam, \"north\"" << qint64(2) << qint64(3) << qint64(1);
    // The camera id holding SQL text is stored as a series of its own. Its hour 8 sums to 3, and
    // A's 50 does not reach it.
    QTest::newRow("injection-id-is-data") << QByteArray("x' OR 1=1 --,Door_1min_in,2024-05-06 08:00,3\n"
                                                        "A,Door_1min_in,2024-05-06 08:00,50\n")
                                          << "x' OR 1=1 --" << qint64(2) << qint64(3) << qint64(0);
    // The second row of the same minute replaces the first (9, not 12), yet both count as
    // imported.
    QTest::newRow("later-row-replaces-same-minute") << QByteArray("A,Door_1min_in,2024-05-06 08:00,3\n"
                                                                  "A,Door_1min_in,2024-05-06 08:00,9\n")
                                                    << "A" << qint64(2) << qint64(9) << qint64(0);
}

void tst_CountImporter::goodFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, camera);
    QFETCH(qint64, rows);
    QFETCH(qint64, inAt8);
    QFETCH(qint64, outAt8);

    CountImporter importer(*m_db);
    QString error;
    // Starts at -1 so that an import that never sets the count fails the comparison.
    qint64 imported = -1;
    QVERIFY2(importer.importFile(writeFile("counts.csv", content), &error, &imported), qPrintable(error));
    QCOMPARE(imported, rows);
    QCOMPARE(sumAt8(camera, "Door_1min_in"), inAt8);
    QCOMPARE(sumAt8(camera, "Door_1min_out"), outAt8);
}

void tst_CountImporter::badRowKeepsNothing_data()
{
    QTest::addColumn<QByteArray>("defect");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("goodRows");

    // Each defect follows a header, good rows and a blank line.
    QTest::newRow("three-fields") << QByteArray("A,Door_1min_in,2024-05-06 08:01") << "expected 4 fields" << 1;
    // The rows before the defect have already been written to the database.
    QTest::newRow("after-a-written-batch") << QByteArray("A,Door_1min_in,2024-05-06 08:01") << "expected 4 fields"
                                           << 5000;
    // More fields than four fail as fewer do.
    QTest::newRow("five-fields") << QByteArray("A,Door_1min_in,2024-05-06 08:01,1,2") << "expected 4 fields" << 1;
    // 30 February does not exist.
    QTest::newRow("no-such-date") << QByteArray("A,Door_1min_in,2024-02-30 08:00,1") << "not a local time" << 1;
    // Times are given to the minute only.
    QTest::newRow("seconds-given") << QByteArray("A,Door_1min_in,2024-05-06 08:00:00,1") << "not a local time" << 1;
    QTest::newRow("fraction-value") << QByteArray("A,Door_1min_in,2024-05-06 08:01,3.5") << "not a whole number" << 1;
    QTest::newRow("empty-camera") << QByteArray(",Door_1min_in,2024-05-06 08:01,1") << "camera id is empty" << 1;
    // A rule key of only spaces is trimmed to an empty one.
    QTest::newRow("empty-rule") << QByteArray("A, ,2024-05-06 08:01,1") << "rule key is empty" << 1;
    QTest::newRow("unclosed-quote") << QByteArray("\"A,Door_1min_in,2024-05-06 08:01,1") << "no closing quote" << 1;
    // A header line after the first is read as data, and its value field fails first.
    QTest::newRow("second-header") << QByteArray("camera,rule,time,value") << "not a whole number" << 1;
    QTest::newRow("not-utf8") << QByteArray("A\xff,Door_1min_in,2024-05-06 08:01,1") << "not UTF-8" << 1;
    // 31 March 2024 is the last Sunday of March, when this zone's clocks go from 02:00 to 03:00,
    // so 02:30 never happens.
    QTest::newRow("clocks-forward-gap") << QByteArray("A,Door_1min_in,2024-03-31 02:30,1") << "does not exist" << 1;
    // The message repeats the time as the file wrote it.
    QTest::newRow("far-future") << QByteArray("A,Door_1min_in,9999-12-31 23:59,1")
                                << "9999-12-31 23:59 lies in the future" << 1;
    // Two days from now, taken from the clock when the data are built, lies beyond the one-day
    // allowance tested in futureRows.
    const QByteArray dayAfterTomorrow = QDateTime::currentDateTime().addDays(2).toString("yyyy-MM-dd hh:mm").toLatin1();
    QTest::newRow("day-after-tomorrow") << "A,Door_1min_in," + dayAfterTomorrow + ",1"
                                        << QString(dayAfterTomorrow + " lies in the future") << 1;
    // Values must lie from 0 to 100000.
    QTest::newRow("negative") << QByteArray("A,Door_1min_in,2024-05-06 08:01,-1") << "outside 0 to 100000" << 1;
    // Two of these in one slot overflowed the sum.
    QTest::newRow("largest-number") << QByteArray("A,Door_1min_in,2024-05-06 08:01,9223372036854775807")
                                    << "outside 0 to 100000" << 1;
    // 100000 digits push the line past the line-length limit before the value is ever parsed.
    QTest::newRow("line-over-64k") << "A,Door_1min_in,2024-05-06 08:01," + QByteArray(100000, '1')
                                   << "longer than 65536 bytes" << 1;
    // The message quotes the start of the field only.
    QTest::newRow("long-junk-value") << "A,Door_1min_in,2024-05-06 08:01," + QByteArray(10000, 'x')
                                     << "not a whole number" << 1;
}

void tst_CountImporter::badRowKeepsNothing()
{
    QFETCH(QByteArray, defect);
    QFETCH(QString, message);
    QFETCH(int, goodRows);

    // A row stored before must keep its value although the file has the same minute.
    CountImporter importer(*m_db);
    QString error;
    QVERIFY2(importer.importFile(writeFile("before.csv", "A,Door_1min_in,2024-05-06 08:00,7\n"), &error),
             qPrintable(error));

    QByteArray content = "camera,rule,time,value\n";
    const QDateTime first(QDate(2024, 5, 6), QTime(8, 0));
    for (int i = 0; i < goodRows; ++i)
        content += "A,Door_1min_in," + first.addSecs(60 * i).toString("yyyy-MM-dd hh:mm").toLatin1() + ",100\n";
    // The row after the defect would add 1000 at 08:02 if reading went on.
    content += "\n" + defect + "\nA,Door_1min_in,2024-05-06 08:02,1000\n";
    const QString path = writeFile("bad.csv", content);
    QVERIFY(!importer.importFile(path, &error));
    // The error starts with path:line, pointing at the defect's line.
    QVERIFY2(error.startsWith(QStringLiteral("%1:%2: ").arg(path).arg(goodRows + 3)), qPrintable(error));
    QVERIFY2(error.contains(message), qPrintable(error));
    // The message stays within 200 characters of the path, so a long bad line is not echoed whole.
    QVERIFY2(error.size() < path.size() + 200, qPrintable(error.left(300)));
    // Still 7: neither the good rows (100 each, one at 08:00), even a 5000-row batch already
    // written, nor the row after the defect stays.
    QCOMPARE(sumAt8("A", "Door_1min_in"), qint64(7));
}

// A day after now is the latest minute taken: a counter's clock a little ahead, or a zone east of
// the host's, is no mistake.
void tst_CountImporter::futureRows_data()
{
    QTest::addColumn<int>("minutesFromNow");
    QTest::addColumn<bool>("taken");

    QTest::newRow("an-hour-ago") << -60 << true;
    // An hour or 23 hours ahead still lies within the one-day allowance; 25 hours or a year ahead
    // does not.
    QTest::newRow("in-an-hour") << 60 << true;
    QTest::newRow("in-23-hours") << 23 * 60 << true;
    QTest::newRow("in-25-hours") << 25 * 60 << false;
    QTest::newRow("in-a-year") << 365 * 24 * 60 << false;
}

void tst_CountImporter::futureRows()
{
    QFETCH(int, minutesFromNow);
    QFETCH(bool, taken);

    const QDateTime at = QDateTime::currentDateTime().addSecs(minutesFromNow * 60LL);
    const QString path = writeFile("counts.csv", "A,Door_1min_in,2024-05-06 08:00,1\nA,Door_1min_in,"
                                                     + at.toString("yyyy-MM-dd hh:mm").toLatin1() + ",5\n");
    CountImporter importer(*m_db);
    QString error;
    QCOMPARE(importer.importFile(path, &error), taken);
    if (taken) {
        SumListResult around;
        IEventDatabaseControl::RuleFilter filter;
        filter.insert({ "A", { "Door_1min_in" } });
        // The window of two hours either side of `at` leaves out the 2024 row, so sumOfAll counts
        // only the 5.
        QVERIFY(m_db->QuerySumList(QStringLiteral("VCA"), filter, 0, at.addSecs(-7200), at.addSecs(7200), 240, 0,
                                   around, true));
        QCOMPARE(around.sumOfAll, qint64(5));
    } else {
        QVERIFY2(error.startsWith(path + ":2: ") && error.contains("lies in the future"), qPrintable(error));
    }
}

void tst_CountImporter::severalFilesOneBad()
{
    const QString first = writeFile("first.csv", "cam-1,Door_1min_in,2024-05-06 08:00,3\n");
    const QString bad = writeFile("bad.csv", "cam-3,Door_1min_in,2024-05-06 08:00,5\ncam-3,Door_1min_in,yesterday,1\n");
    const QString last = writeFile("last.csv", "cam-5,Door_1min_in,2024-05-06 08:00,4\n");
    const QString missing = m_dir->filePath("missing.csv");
    m_db.reset(); // the command opens the database itself

    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    // A failing or missing file makes the command return 1, yet the files around it are still
    // imported and reported.
    QCOMPARE(runImportCounts(m_dir->path(), QString(), { first, bad, missing, last }, out, err), 1);
    QVERIFY2(errText.contains(bad + ":2: "), qPrintable(errText));
    QVERIFY2(errText.contains(missing + ": cannot open"), qPrintable(errText));
    QVERIFY2(outText.contains(first + ": 1 rows imported") && outText.contains(last + ": 1 rows imported"),
             qPrintable(outText));

    // Importing the good files again replaces their rows instead of adding to them.
    QCOMPARE(runImportCounts(m_dir->path(), QString(), { first, last }, out, err), 0);

    m_db = std::make_unique<EventDatabase>();
    QString error;
    QVERIFY2(m_db->open(EventDatabase::filePathIn(m_dir->path()), &error), qPrintable(error));
    // 3 and not 6: the second import replaced cam-1's row.
    QCOMPARE(sumAt8("cam-1", "Door_1min_in"), qint64(3));
    // 0: the valid first row of bad.csv (cam-3, 5) went with the file's failing row.
    QCOMPARE(sumAt8("cam-3", "Door_1min_in"), qint64(0));
    QCOMPARE(sumAt8("cam-5", "Door_1min_in"), qint64(4));
}

void tst_CountImporter::unknownSeries_data()
{
    QTest::addColumn<QByteArray>("site"); // empty: the demo site (cam-1 to cam-6, rule Door)
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("keepUnknown");
    QTest::addColumn<QStringList>("named"); // what the lines naming the unknown series say
    QTest::addColumn<QString>("camera"); // a series of the file and its sum at 8:00 afterwards
    QTest::addColumn<QString>("ruleKey");
    QTest::addColumn<qint64>("storedAt8");

    // Two rows of an unknown camera, which sum to 3 + 4 = 7 at 08:00 when kept.
    const QByteArray unknownCamera = "cam-99,Door_1min_in,2024-05-06 08:00,3\n"
                                     "cam-99,Door_1min_in,2024-05-06 08:01,4\n";
    // Door_in is not one of cam-1's keys: the demo's rule Door gives only the three keys listed in
    // keyLine.
    const QByteArray unknownKey = "cam-1,Door_in,2024-05-06 08:00,5\n";
    const QByteArray known = "cam-2,Door_1min_out,2024-05-06 08:00,6\n";
    const QString cameraLine = "2 rows of camera \"cam-99\", which is in none of the areas of station \"demo\"";
    const QString keyLine = "1 row of rule key \"Door_in\" of camera \"cam-1\", which has only \"Door_1min_in\", "
                            "\"Door_1min_out\", \"Door_1min_stay\"";

    QTest::newRow("unknown-camera") << QByteArray() << unknownCamera << false << QStringList { cameraLine }
                                    << "cam-99" << "Door_1min_in" << qint64(0);
    QTest::newRow("unknown-camera-kept") << QByteArray() << unknownCamera << true << QStringList { cameraLine }
                                         << "cam-99" << "Door_1min_in" << qint64(7);
    QTest::newRow("rule-key-of-no-camera") << QByteArray() << unknownKey << false << QStringList { keyLine }
                                           << "cam-1" << "Door_in" << qint64(0);
    QTest::newRow("rule-key-of-no-camera-kept") << QByteArray() << unknownKey << true << QStringList { keyLine }
                                                << "cam-1" << "Door_in" << qint64(5);
    // The file is one transaction: its known rows go with the unknown ones, before or after them.
    QTest::newRow("known-rows-around-them") << QByteArray() << known + unknownCamera + unknownKey + known << false
                                            << QStringList { cameraLine, keyLine } << "cam-2" << "Door_1min_out"
                                            << qint64(0);
    // known appears twice with the same minute, so the kept sum is 6 and not 12.
    QTest::newRow("known-rows-around-them-kept") << QByteArray() << known + unknownCamera + unknownKey + known << true
                                                 << QStringList { cameraLine, keyLine } << "cam-2" << "Door_1min_out"
                                                 << qint64(6);
    // A rule key of another camera of the site is not one of this camera's.
    QTest::newRow("rule-of-another-camera")
        << QByteArray(R"({"station": "north", "areas": [{"id": "a1", "cameras": [
                           {"id": "c1", "rules": ["Door"]}, {"id": "c2", "rules": ["Gate"]}]}]})")
        << QByteArray("c1,Gate_1min_in,2024-05-06 08:00,2\nc1,Door_1min_in,2024-05-06 08:00,1\n") << false
        << QStringList { "1 row of rule key \"Gate_1min_in\" of camera \"c1\", which has only \"Door_1min_in\"" }
        << "c1" << "Door_1min_in" << qint64(0);
    // Another station reads its own database: its camera's rows here would never be read.
    QTest::newRow("camera-of-another-station")
        << QByteArray(R"({"station": "north", "stations": [{"name": "south", "host": "127.0.0.1"}],
                          "areas": [{"id": "a1", "cameras": [{"id": "c1", "rules": ["Door"]}]},
                                    {"id": "a2", "station": "south", "cameras": [{"id": "c9", "rules": ["Door"]}]}]})")
        << QByteArray("c9,Door_1min_in,2024-05-06 08:00,2\n") << false
        << QStringList { "1 row of camera \"c9\", which is in none of the areas of station \"north\"" } << "c9"
        << "Door_1min_in" << qint64(0);
    // 25 unknown cameras, x100 to x124. Lines name x100 to x119, and the remaining 25 - 20 = 5 are
    // only counted.
    QByteArray many;
    for (int i = 0; i < 25; ++i)
        many += "x" + QByteArray::number(100 + i) + ",Door_1min_in,2024-05-06 08:00,1\n";
    QTest::newRow("many-unknown-cameras") << QByteArray() << many << false
                                          << QStringList { "1 row of camera \"x100\"", "1 row of camera \"x119\"",
                                                           "and 5 more cameras or rule keys" }
                                          << "x100" << "Door_1min_in" << qint64(0);
}

void tst_CountImporter::unknownSeries()
{
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, content);
    QFETCH(bool, keepUnknown);
    QFETCH(QStringList, named);
    QFETCH(QString, camera);
    QFETCH(QString, ruleKey);
    QFETCH(qint64, storedAt8);

    const QString path = writeFile("counts.csv", content);
    const QString siteFile = site.isEmpty() ? QString() : writeFile("site.json", site);
    m_db.reset(); // the command opens the database itself

    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    // When unknown rows are kept, the exit code is 0; otherwise it is 1.
    QCOMPARE(runImportCounts(m_dir->path(), siteFile, { path }, out, err, keepUnknown), keepUnknown ? 0 : 1);
    // The streams buffer, so they are flushed before their strings are read.
    err.flush();
    out.flush();
    const QStringList errLines = errText.split('\n', Qt::SkipEmptyParts);
    for (const QString& name : named) {
        // Each expected name must appear on a line for this file, and such a line ends in "
        // (kept)" exactly when the rows were kept.
        const auto line = std::find_if(errLines.begin(), errLines.end(),
                                       [&](const QString& l) { return l.startsWith(path + ": ") && l.contains(name); });
        QVERIFY2(line != errLines.end(), qPrintable(name + " not in:\n" + errText));
        QCOMPARE(line->endsWith(" (kept)"), keepUnknown);
    }
    if (keepUnknown) {
        // When unknown rows are kept, err holds nothing but the lines about unknown series.
        QCOMPARE(errLines.size(), named.size());
        QVERIFY2(outText.contains(path + ": "), qPrintable(outText));
    } else {
        // Otherwise the whole file is dropped, the message points to --keep-unknown, and nothing
        // is reported as imported.
        QVERIFY2(errText.contains(path + ": nothing of the file is kept"), qPrintable(errText));
        QVERIFY2(errText.contains("--keep-unknown"), qPrintable(errText));
        QVERIFY2(outText.isEmpty(), qPrintable(outText));
    }

    // The command closed its own database, so the check opens the file again.
    m_db = std::make_unique<EventDatabase>();
    QString error;
    QVERIFY2(m_db->open(EventDatabase::filePathIn(m_dir->path()), &error), qPrintable(error));
    QCOMPARE(sumAt8(camera, ruleKey), storedAt8);
}

void tst_CountImporter::repeatedHourWhenClocksGoBack()
{
    // 27 October 2024: 02:00-02:59 happens in summer time, then again in winter time. B's
    // first pass comes after A's second one: each series is followed on its own.
    const QString path = writeFile("autumn.csv", "A,Door_1min_in,2024-10-27 01:59,1\n"
                                                 "A,Door_1min_in,2024-10-27 02:00,2\n"
                                                 "A,Door_1min_in,2024-10-27 02:30,3\n"
                                                 "A,Door_1min_in,2024-10-27 02:59,4\n"
                                                 "A,Door_1min_in,2024-10-27 02:00,5\n"
                                                 "A,Door_1min_in,2024-10-27 02:30,6\n"
                                                 "A,Door_1min_in,2024-10-27 03:00,7\n"
                                                 "B,Door_1min_in,2024-10-27 02:30,100\n"
                                                 "B,Door_1min_in,2024-10-27 02:10,200\n"
                                                 "A,Door_1min_in,2024-10-27 12:00,8\n");
    // A's rows 02:00–02:59 rise and then jump back to 02:00, and the jump starts the second pass
    // of that hour; B is judged only by its own earlier row.
    CountImporter importer(*m_db);
    QString error;
    QVERIFY2(importer.importFile(path, &error), qPrintable(error));

    const QList<qint64> a = hourly("A", "Door_1min_in", QDate(2024, 10, 27));
    // 25 hourly sums: 02:00 local has two buckets, 2 and 3.
    QCOMPARE(a.size(), 25);
    // Bucket 1 is 01:59 (1), bucket 2 the summer pass (2 + 3 + 4 = 9), bucket 3 the winter pass (5
    // + 6 = 11), and bucket 4 is 03:00 (7).
    QCOMPARE(a.mid(1, 4), (QList<qint64> { 1, 2 + 3 + 4, 5 + 6, 7 }));
    QCOMPARE(a.value(13), qint64(8)); // noon is bucket 13 on a 25-hour day
    // B went back in time within the repeated hour, so 02:10 is the second pass.
    QCOMPARE(hourly("B", "Door_1min_in", QDate(2024, 10, 27)).mid(2, 2), (QList<qint64> { 100, 200 }));
}

// The test runs with a QCoreApplication, needing no display.
QTEST_GUILESS_MAIN(tst_CountImporter)
#include "tst_countimporter.moc"
