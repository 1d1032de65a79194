// The chart program as the report plug-in runs it, and the time axis and file names behind it.

#include "ChartTimeAxis.h"
#include "RenderRequest.h"

#include <QColor>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLocale>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <unistd.h>

namespace {

// The outcome of one renderer run. exitCode stays -1 after a timeout or a crash, so that run fails
// a check for 0 and also fails a check for a value above 0.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the renderer at RENDERER_PATH and waits up to 120 s. On a timeout it kills the process,
// waits for it to end, and returns with exitCode -1, no stdout, and the error text in err. Output
// is read only once the process has finished.
Run runRenderer(const QStringList& arguments)
{
    QProcess process;
    // As a service starts it: no display, and nothing telling Qt to do without one.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY" })
        environment.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(RENDERER_PATH), arguments);
    Run run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        run.err = "did not finish: " + process.errorString().toUtf8();
        return run;
    }
    // A crashed process has no meaningful exit code, so it is given -1 like a timeout.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Writes each value followed by one space, e.g. {1, 2} gives "1 2 \n". An empty list gives just
// "\n", the form of a row with no values.
QString valuesLine(const QList<int>& values)
{
    QString line;
    for (int value : values)
        line += QString::number(value) + QLatin1Char(' ');
    return line + QLatin1Char('\n');
}

// A day of visitors: a morning and an afternoon peak, occupancy following the difference.
QString busyArea(const QString& name, int slices)
{
    // Each area is four lines: its name, then one row of entries, one of exits and one of people
    // present, each with one value per slice.
    QList<int> in, out, stay;
    int present = 0;
    for (int i = 0; i < slices; ++i) {
        // The pattern repeats every 48 slices, so each day of a multi-day run gets the same shape.
        const int phase = i % 48;
        // Worked example: phase 20 gives 5 + (140 % 23) = 5 + 2 = 7 entries. Outside phases 17..37
        // only 0 to 2 entries trickle in.
        const int entries = (phase > 16 && phase < 38) ? 5 + (phase * 7) % 23 : phase % 3;
        // Worked example: phase 20 gives 4 + (100 % 21) = 4 + 16 = 20 exits.
        const int exits = (phase > 18 && phase < 42) ? 4 + (phase * 5) % 21 : phase % 2;
        // Clamped at zero so occupancy never goes negative when exits exceed the people present.
        present = qMax(0, present + entries - exits);
        in << entries;
        out << exits;
        stay << present;
    }
    return name + QLatin1Char('\n') + valuesLine(in) + valuesLine(out) + valuesLine(stay);
}

// The name followed by three empty value rows: still a full four-line block, with zero values in
// it.
QString emptyArea(const QString& name)
{
    return name + QStringLiteral("\n\n\n\n");
}

// Returns false if the file cannot be opened or is written short. QFile closes and flushes the
// file when it goes out of scope at return.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Dates are given as Julian day numbers and times as milliseconds since midnight. The order of the
// options matters: rejectsBadCommandLine_data slices this list by position, and index 5 is
// "--startTime".
QStringList dailyArguments(const QString& dataFile, const QDate& day, int startMs, int endMs, const QString& folder,
                           int format, int interval)
{
    return { "--daily", "--renderingDataFilePath", dataFile, "--date", QString::number(day.toJulianDay()),
             "--startTime", QString::number(startMs), "--endTime", QString::number(endMs), "--savePath", folder,
             "--format", QString::number(format), "--interval", QString::number(interval) };
}

// The first five entries line up by position with those of dailyArguments, so they can be joined
// with the daily list's tail from index 5.
QStringList daysArguments(const QString& dataFile, const QDate& first, const QDate& last, int startMs, int endMs,
                          const QString& folder, int format, int interval)
{
    return { "--days", "--renderingDataFilePath", dataFile, "--startDate", QString::number(first.toJulianDay()),
             "--endDate", QString::number(last.toJulianDay()), "--startTime", QString::number(startMs),
             "--endTime", QString::number(endMs), "--savePath", folder, "--format", QString::number(format),
             "--interval", QString::number(interval) };
}

struct PixelCounts
{
    int inked = 0;    // clearly not background
    int coloured = 0; // saturated: bars and lines, never text, axes or grid
};

// Looks at every second pixel in both directions, so a 1280x720 image gives 640 x 360 = 230400
// samples. "Inked" uses HSL lightness below 200 of 255. "Coloured" needs both HSV saturation and
// value, so black text and grey grid lines don't count.
PixelCounts countPixels(const QImage& image)
{
    PixelCounts counts;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            const QColor color = image.pixelColor(x, y);
            if (color.lightness() < 200)
                ++counts.inked;
            if (color.hsvSaturation() > 120 && color.value() > 80)
                ++counts.coloured;
        }
    }
    return counts;
}

// One hour in milliseconds (3,600,000). 24 * hour = 86,400,000 still fits in an int.
const int hour = 60 * 60 * 1000;

} // namespace

class tst_ChartSnapshotRenderer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writesOneImagePerArea_data();
    void writesOneImagePerArea();
    void rejectsBadCommandLine_data();
    void rejectsBadCommandLine();
    void rejectsBadDataFile_data();
    void rejectsBadDataFile();
    void timeAxis_data();
    void timeAxis();
    void imageNamesDiffer_data();
    void imageNamesDiffer();
    void fullDiskLeavesNoImage();
};

// Runs once before all other slots.
void tst_ChartSnapshotRenderer::initTestCase()
{
    // Europe/Berlin as a POSIX rule: the clocks change on 31 March and 27 October 2024. The
    // program under test inherits it.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // tzset makes this process's C time functions use the new TZ, for the timeAxis rows that
    // ChartTimeAxis computes in this process. The renderer gets TZ because runRenderer copies the
    // system environment.
    tzset();
    // Fixes the default QLocale, so locale-formatted text does not depend on the machine running
    // the tests.
    QLocale::setDefault(QLocale::c());
    // Without the built renderer every process test would fail, so the check stops the run here.
    QVERIFY2(QFileInfo(QStringLiteral(RENDERER_PATH)).isExecutable(), RENDERER_PATH);
}

// Format 0 is PNG and 1 is JPEG, as checked below. Equal start and end of 0 is the whole day, and
// an end earlier than the start spans midnight.
void tst_ChartSnapshotRenderer::writesOneImagePerArea_data()
{
    QTest::addColumn<bool>("daily");
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("startMs");
    QTest::addColumn<int>("endMs");
    QTest::addColumn<int>("interval");

    QTest::newRow("daily-png-whole-day") << true << 0 << 0 << 0 << 30;
    QTest::newRow("daily-jpg-office-hours") << true << 1 << 8 * hour << 18 * hour << 30;
    QTest::newRow("daily-png-five-minutes") << true << 0 << 9 * hour << 12 * hour << 5;
    QTest::newRow("daily-jpg-across-midnight") << true << 1 << 22 * hour << 6 * hour << 60;
    QTest::newRow("days-png-week") << false << 0 << 0 << 0 << 30;
    QTest::newRow("days-jpg-office-hours") << false << 1 << 8 * hour << 18 * hour << 30;
}

void tst_ChartSnapshotRenderer::writesOneImagePerArea()
{
    QFETCH(bool, daily);
    QFETCH(int, format);
    QFETCH(int, startMs);
    QFETCH(int, endMs);
    QFETCH(int, interval);

    QTemporaryDir dir;
    // A folder name with a space, not yet made; the check against absolutePath below requires the
    // renderer to create it and write into it.
    const QString folder = dir.filePath(QStringLiteral("out folder"));
    const QString dataFile = dir.filePath(QStringLiteral("temp"));
    // 27 Dec 2021 to 2 Jan 2022 makes seven days across a year change.
    const QDate first(2021, 12, 27);
    const QDate last = daily ? first : QDate(2022, 1, 2);
    RenderRequest request;
    request.firstDay = first;
    request.lastDay = last;
    request.windowStartMs = startMs;
    request.windowEndMs = endMs;
    request.intervalMinutes = interval;
    // The data holds exactly as many values per row as the request's slices, whatever
    // RenderRequest works out for the window and interval.
    const int slices = request.slicesPerDay() * request.dayCount();
    // Two areas of one name, and one without values that still gets its chart.
    const QString text = busyArea(QStringLiteral("Main entrance"), slices)
        + busyArea(QStringLiteral("Main entrance"), slices) + emptyArea(QStringLiteral("Car park / Level 2"));
    QVERIFY(writeFile(dataFile, text.toUtf8()));

    const QStringList arguments = daily
        ? dailyArguments(dataFile, first, startMs, endMs, folder, format, interval)
        : daysArguments(dataFile, first, last, startMs, endMs, folder, format, interval);
    const Run run = runRenderer(arguments);
    // On failure the renderer's stderr is shown as the message.
    QVERIFY2(run.exitCode == 0, run.err.constData());

    // stdout carries the absolute image paths joined by '|', one per area.
    const QStringList paths = QString::fromUtf8(run.out).split(QLatin1Char('|'));
    QCOMPARE(paths.size(), 3);
    // Three distinct paths: the two areas sharing one name must not overwrite each other's image.
    QCOMPARE(QSet<QString>(paths.begin(), paths.end()).size(), 3);
    for (int i = 0; i < paths.size(); ++i) {
        const QString& path = paths.at(i);
        const QFileInfo info(path);
        QVERIFY2(info.isAbsolute() && info.isFile(), qPrintable(path));
        QCOMPARE(info.absolutePath(), QFileInfo(folder).absoluteFilePath());
        QCOMPARE(info.suffix(), format == 0 ? QStringLiteral("png") : QStringLiteral("jpg"));

        QImageReader reader(path);
        // QImageReader detects the format from the file content, so this checks the real encoding
        // and not just the suffix; Qt names JPEG "jpeg".
        QCOMPARE(reader.format(), format == 0 ? QByteArray("png") : QByteArray("jpeg"));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(path + ": " + reader.errorString()));
        QCOMPARE(image.size(), QSize(1280, 720));

        const PixelCounts counts = countPixels(image);
        QVERIFY2(counts.inked > 1000,
                 qPrintable(QStringLiteral("%1: only %2 dark pixels").arg(path).arg(counts.inked)));
        // Assumes the paths come in data-file order: the two busy areas first, then the empty one,
        // which must show axes and text but no series.
        const bool hasValues = i < 2;
        if (hasValues)
            QVERIFY2(counts.coloured > 2000, qPrintable(QStringLiteral("%1: series missing").arg(path)));
        else
            QVERIFY2(counts.coloured < 50, qPrintable(QStringLiteral("%1: series drawn without values").arg(path)));
    }
}

// The data file does not exist. A command line the renderer accepted would still fail, but with
// the data file blamed, not the option the row names.
void tst_ChartSnapshotRenderer::rejectsBadCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("blamed");

    const QString data = QStringLiteral("/nonexistent/temp");
    const QDate day(2022, 1, 1);
    const QStringList good = dailyArguments(data, day, 0, 0, "/tmp", 0, 30);
    // The option must be in good, and its value is the next entry.
    auto replaced = [&good](const QString& option, const QString& value) {
        QStringList arguments = good;
        arguments[arguments.indexOf(option) + 1] = value;
        return arguments;
    };
    // Removes the option together with the value after it.
    auto without = [&good](const QString& option) {
        QStringList arguments = good;
        const int index = arguments.indexOf(option);
        arguments.erase(arguments.begin() + index, arguments.begin() + index + 2);
        return arguments;
    };

    // With no arguments at all, the error must name the form option.
    QTest::newRow("nothing") << QStringList() << "--daily";
    QTest::newRow("no-form") << QStringList(good.mid(1)) << "--daily";
    QTest::newRow("both-forms") << (QStringList { "--days" } + good) << "--days";
    QTest::newRow("unknown-option") << (good + QStringList { "--colour", "red" }) << "--colour";
    // Dropping the last entry leaves "--interval" at the end with no value.
    QTest::newRow("value-missing-at-end") << QStringList(good.mid(0, good.size() - 1)) << "--interval";
    QTest::newRow("option-twice") << (good + QStringList { "--format", "1" }) << "--format";
    QTest::newRow("date-missing") << without("--date") << "--date";
    QTest::newRow("date-not-a-number") << replaced("--date", "2022-01-01") << "--date";
    // 24 * hour is refused: a time must lie within one day, below 86,400,000 ms.
    QTest::newRow("start-time-past-midnight") << replaced("--startTime", QString::number(24 * hour)) << "--startTime";
    QTest::newRow("end-time-negative") << replaced("--endTime", "-1") << "--endTime";
    QTest::newRow("format-2") << replaced("--format", "2") << "--format";
    QTest::newRow("interval-0") << replaced("--interval", "0") << "--interval";
    QTest::newRow("save-path-missing") << without("--savePath") << "--savePath";
    QTest::newRow("daily-with-end-date") << (good + QStringList { "--endDate", "2459581" }) << "--endDate";
    // The first five days entries (form, data file, start date) joined with good from
    // "--startTime" on: a days run with no end date.
    QTest::newRow("days-without-end-date")
        << QStringList(daysArguments(data, day, day, 0, 0, "/tmp", 0, 30).mid(0, 5) + good.mid(5)) << "--endDate";
    // An end date one day before the start date.
    QTest::newRow("days-ending-before-start")
        << daysArguments(data, day, day.addDays(-1), 0, 0, "/tmp", 0, 30) << "--endDate";
}

void tst_ChartSnapshotRenderer::rejectsBadCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, blamed);

    const Run run = runRenderer(arguments);
    // A check for a value above 0 excludes both success and the -1 of a crash or timeout.
    QVERIFY(run.exitCode > 0);
    // Stdout must stay empty, so the caller never gets paths from a run that failed.
    QVERIFY2(run.out.isEmpty(), run.out.constData());
    QVERIFY2(QString::fromUtf8(run.err).contains(blamed), run.err.constData());
}

void tst_ChartSnapshotRenderer::rejectsBadDataFile_data()
{
    // A default-constructed QByteArray is null, not merely empty.
    QTest::addColumn<QByteArray>("content"); // null: no file at all
    QTest::addColumn<QString>("blamed");

    QTest::newRow("missing") << QByteArray() << "cannot read";
    // The third line, "1 x ", holds a value that is not a number.
    QTest::newRow("not-a-number") << QByteArray("Hall\n1 2 \n1 x \n0 0 \n") << "line 3";
    // The file has six lines, which is not a whole number of four-line area blocks: "Yard" has
    // only one line after its name.
    QTest::newRow("block-cut-short") << QByteArray("Hall\n1 2 \n1 2 \n0 0 \nYard\n1 \n") << "6 lines";
}

void tst_ChartSnapshotRenderer::rejectsBadDataFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, blamed);

    QTemporaryDir dir;
    const QString dataFile = dir.filePath(QStringLiteral("temp"));
    if (!content.isNull())
        QVERIFY(writeFile(dataFile, content));
    // The save folder is the same directory as the data file.
    const Run run = runRenderer(dailyArguments(dataFile, QDate(2022, 1, 1), 0, 0, dir.path(), 0, 30));
    QVERIFY(run.exitCode > 0);
    QVERIFY2(run.out.isEmpty(), run.out.constData());
    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(err.contains(dataFile) && err.contains(blamed), run.err.constData());
    // Only the data file may be left, and nothing at all for "missing": a rejected run leaves no
    // image in the save folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), content.isNull() ? QStringList() : QStringList { "temp" });
}

// Positions are in slice units: slice k spans k - 0.5 to k + 0.5. So -0.5 is the left edge of the
// first slice, and n - 0.5 is the right edge of slice n - 1.
void tst_ChartSnapshotRenderer::timeAxis_data()
{
    QTest::addColumn<bool>("daily");
    QTest::addColumn<QDate>("first");
    QTest::addColumn<QDate>("last");
    QTest::addColumn<int>("startMs");
    QTest::addColumn<int>("endMs");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("valueCount");
    QTest::addColumn<int>("sliceCount");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<double>>("positions");

    const QDate day(2022, 1, 1);
    // 48 half-hour slices with a label every two hours, i.e. every 4 slices: 00:00 at -0.5, 02:00
    // at 3.5, up to 24:00 at 47.5.
    QTest::newRow("whole-day-half-hours")
        << true << day << day << 0 << 0 << 30 << 48 << 48
        << QStringList { "00:00", "02:00", "04:00", "06:00", "08:00", "10:00", "12:00", "14:00", "16:00", "18:00",
                         "20:00", "22:00", "24:00" }
        << QList<double> { -0.5, 3.5, 7.5, 11.5, 15.5, 19.5, 23.5, 27.5, 31.5, 35.5, 39.5, 43.5, 47.5 };
    // 08:00 to 18:00 in 30-minute slices is 20 slices, with a label every hour, i.e. every 2
    // slices.
    QTest::newRow("office-hours")
        << true << day << day << 8 * hour << 18 * hour << 30 << 20 << 20
        << QStringList { "08:00", "09:00", "10:00", "11:00", "12:00", "13:00", "14:00", "15:00", "16:00", "17:00",
                         "18:00" }
        << QList<double> { -0.5, 1.5, 3.5, 5.5, 7.5, 9.5, 11.5, 13.5, 15.5, 17.5, 19.5 };
    // Labels keep to round clock times, so the first one falls inside a slice.
    QTest::newRow("window-off-the-grid")
        << true << day << day << 8 * hour + 10 * 60000 << 11 * hour << 20 << 9 << 9
        << QStringList { "08:20", "08:40", "09:00", "09:20", "09:40", "10:00", "10:20", "10:40", "11:00" }
        << QList<double> { 0, 1, 2, 3, 4, 5, 6, 7, 8 };
    // 22:00 to 02:00 gives 4 hourly slices, and the labels wrap to 00:00 after 23:00.
    QTest::newRow("across-midnight")
        << true << day << day << 22 * hour << 2 * hour << 60 << 4 << 4
        << QStringList { "22:00", "23:00", "00:00", "01:00", "02:00" } << QList<double> { -0.5, 0.5, 1.5, 2.5, 3.5 };
    // The window holds 2 hourly slices, but 3 values stretch the axis to 3 slices and the labels
    // run on to 11:00.
    QTest::newRow("data-longer-than-window")
        << true << day << day << 8 * hour << 10 * hour << 60 << 3 << 3
        << QStringList { "08:00", "09:00", "10:00", "11:00" } << QList<double> { -0.5, 0.5, 1.5, 2.5 };
    // With no values the axis keeps the window's 2 slices.
    QTest::newRow("no-values-keep-window")
        << true << day << day << 8 * hour << 10 * hour << 60 << 0 << 2
        << QStringList { "08:00", "09:00", "10:00" } << QList<double> { -0.5, 0.5, 1.5 };
    // 4 days x 48 half-hour slices = 192. Each label stands at the right edge of its day's last
    // slice.
    QTest::newRow("days-across-new-year")
        << false << QDate(2021, 12, 30) << QDate(2022, 1, 2) << 0 << 0 << 30 << 192 << 192
        << QStringList { "Thu 30 Dec", "Fri 31 Dec", "Sat 1 Jan", "Sun 2 Jan" }
        << QList<double> { 47.5, 95.5, 143.5, 191.5 };
    // 2 days x 20 office-hour slices = 40.
    QTest::newRow("days-office-hours")
        << false << QDate(2022, 1, 3) << QDate(2022, 1, 4) << 8 * hour << 18 * hour << 30 << 40 << 40
        << QStringList { "Mon 3 Jan", "Tue 4 Jan" } << QList<double> { 19.5, 39.5 };
    // Days of 46 and 50 half-hour slices: each day's group is as long as its data.
    QTest::newRow("days-week-into-summer-time")
        << false << QDate(2024, 3, 25) << QDate(2024, 3, 31) << 0 << 0 << 30 << 334 << 334
        << QStringList { "Mon 25 Mar", "Tue 26 Mar", "Wed 27 Mar", "Thu 28 Mar", "Fri 29 Mar", "Sat 30 Mar",
                         "Sun 31 Mar" }
        << QList<double> { 47.5, 95.5, 143.5, 191.5, 239.5, 287.5, 333.5 };
    // 48 + 50 + 48 = 146 slices. Sunday's group ends at 47.5 + 50 = 97.5.
    QTest::newRow("days-over-autumn-change")
        << false << QDate(2024, 10, 26) << QDate(2024, 10, 28) << 0 << 0 << 30 << 146 << 146
        << QStringList { "Sat 26 Oct", "Sun 27 Oct", "Mon 28 Oct" } << QList<double> { 47.5, 97.5, 145.5 };
    // Saturday's night, 22:00 to 06:00, holds the spring change and has 7 hourly slices; Sunday's
    // night has 8. The labels stand at 6.5 and 14.5.
    QTest::newRow("days-night-window-spring")
        << false << QDate(2024, 3, 30) << QDate(2024, 3, 31) << 22 * hour << 6 * hour << 60 << 15 << 15
        << QStringList { "Sat 30 Mar", "Sun 31 Mar" } << QList<double> { 6.5, 14.5 };
    // No clock change falls between 08:00 and 18:00, so each day keeps 20 slices: 3 x 20 = 60.
    QTest::newRow("days-office-hours-no-change")
        << false << QDate(2024, 3, 30) << QDate(2024, 4, 1) << 8 * hour << 18 * hour << 30 << 60 << 60
        << QStringList { "Sat 30 Mar", "Sun 31 Mar", "Mon 1 Apr" } << QList<double> { 19.5, 39.5, 59.5 };
    // A clock time after the change stands where its slice is.
    QTest::newRow("daily-spring-day")
        << true << QDate(2024, 3, 31) << QDate(2024, 3, 31) << 0 << 0 << 60 << 23 << 23
        << QStringList { "00:00", "04:00", "06:00", "08:00", "10:00", "12:00", "14:00", "16:00", "18:00", "20:00",
                         "22:00", "24:00" }
        << QList<double> { -0.5, 2.5, 4.5, 6.5, 8.5, 10.5, 12.5, 14.5, 16.5, 18.5, 20.5, 22.5 };
    // A 25-hour day. The hour from 02:00 comes twice, so 03:00 follows four slices and stands at
    // 3.5.
    QTest::newRow("daily-autumn-day")
        << true << QDate(2024, 10, 27) << QDate(2024, 10, 27) << 0 << 0 << 60 << 25 << 25
        << QStringList { "00:00", "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "24:00" }
        << QList<double> { -0.5, 3.5, 6.5, 9.5, 12.5, 15.5, 18.5, 21.5, 24.5 };
    // 1440 minutes is one slice per day over 31 days. The labels are expected in day/month form,
    // each at the right edge of its slice.
    QTest::newRow("days-repeating-day-numbers")
        << false << QDate(2022, 2, 10) << QDate(2022, 3, 12) << 0 << 0 << 1440 << 31 << 31
        << [] {
               QStringList texts;
               for (QDate d(2022, 2, 10); d <= QDate(2022, 3, 12); d = d.addDays(1))
                   texts << QStringLiteral("%1/%2").arg(d.day()).arg(d.month());
               return texts;
           }()
        << [] {
               QList<double> positions;
               for (int d = 0; d < 31; ++d)
                   positions << d + 0.5;
               return positions;
           }();
}

// Builds the request in this process without running the renderer. valueCount is passed apart from
// the request, as the count of values read from the data.
void tst_ChartSnapshotRenderer::timeAxis()
{
    QFETCH(bool, daily);
    QFETCH(QDate, first);
    QFETCH(QDate, last);
    QFETCH(int, startMs);
    QFETCH(int, endMs);
    QFETCH(int, interval);
    QFETCH(int, valueCount);
    QFETCH(int, sliceCount);
    QFETCH(QStringList, texts);
    QFETCH(QList<double>, positions);

    RenderRequest request;
    request.form = daily ? RenderRequest::Daily : RenderRequest::Days;
    request.firstDay = first;
    request.lastDay = last;
    request.windowStartMs = startMs;
    request.windowEndMs = endMs;
    request.intervalMinutes = interval;
    const ChartTimeAxis axis = ChartTimeAxis::forRequest(request, valueCount);

    QCOMPARE(axis.sliceCount, sliceCount);
    // labelsCentred is expected true exactly for the days form.
    QCOMPARE(axis.labelsCentred, !daily);
    QStringList actualTexts;
    QList<double> actualPositions;
    for (const ChartTimeAxis::Label& label : axis.labels) {
        actualTexts << label.text;
        actualPositions << label.position;
    }
    QCOMPARE(actualTexts, texts);
    // QCOMPARE on lists of doubles compares each element, so the positions must come out as
    // exactly these halves.
    QCOMPARE(actualPositions, positions);
}

// Each row changes one input to imagePath, keeping all the others.
void tst_ChartSnapshotRenderer::imageNamesDiffer_data()
{
    QTest::addColumn<QString>("changed");

    QTest::newRow("next-area-same-name") << "index";
    QTest::newRow("other-area-name") << "name";
    QTest::newRow("several-days-from-same-day") << "form";
    QTest::newRow("other-day") << "day";
    QTest::newRow("other-window") << "window";
    QTest::newRow("other-slice-length") << "interval";
    QTest::newRow("jpeg") << "format";
}

void tst_ChartSnapshotRenderer::imageNamesDiffer()
{
    QFETCH(QString, changed);

    RenderRequest request;
    request.firstDay = request.lastDay = QDate(2022, 1, 1);
    request.windowStartMs = 8 * hour;
    request.windowEndMs = 18 * hour;
    request.intervalMinutes = 30;
    request.savePath = QStringLiteral("/reports");
    const QString areaName = QStringLiteral("Hall");
    // The reference name: area index 0 of area "Hall" under the request's default form and format.
    const QString base = request.imagePath(0, areaName);

    int index = 0;
    QString name = areaName;
    RenderRequest other = request;
    if (changed == "index")
        index = 1;
    else if (changed == "name")
        name = QStringLiteral("Yard");
    else if (changed == "form")
        other.form = RenderRequest::Days;
    else if (changed == "day")
        other.firstDay = other.lastDay = QDate(2022, 1, 2);
    else if (changed == "window")
        other.windowEndMs = 17 * hour;
    else if (changed == "interval")
        other.intervalMinutes = 15;
    else if (changed == "format")
        other.format = 1;
    // Only inequality is checked. For "index" and "name", other is still an unchanged copy of
    // request.
    QVERIFY(base != other.imagePath(index, name));
}

// On a full disk no image is left behind, cut short or empty, and none is named as written.
void tst_ChartSnapshotRenderer::fullDiskLeavesNoImage()
{
    // Only root may mount a tmpfs.
    if (::geteuid() != 0)
        QSKIP("the full disk is a small tmpfs the test mounts, which needs root");
    QTemporaryDir dir;
    QTemporaryDir disk;
    // A 64 KiB tmpfs on the second temporary folder. execute returns a nonzero value if mount
    // fails or cannot start.
    if (QProcess::execute("mount", { "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk.path() }) != 0)
        QSKIP("cannot mount a tmpfs here");
    // Unmounts even when a check returns early. Being declared after disk, it runs before disk's
    // destructor removes the mount point.
    const auto unmount = qScopeGuard([&disk] { QProcess::execute("umount", { disk.path() }); });
    QFile filler(disk.filePath("filler"));
    // Unbuffered, so every write reaches the file system and the failure shows at the write that
    // fails.
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    // Writes 512-byte blocks until one comes back short, leaving the tmpfs full.
    while (filler.write(QByteArray(512, 'x')) == 512) { }
    QVERIFY2(filler.errorString().contains("No space left on device"), qPrintable(filler.errorString()));

    const QString dataFile = dir.filePath(QStringLiteral("temp"));
    // The data file lives on the ordinary temporary folder; only the save folder is full. 48
    // values match a whole day at 30 minutes.
    QVERIFY(writeFile(dataFile, busyArea(QStringLiteral("Hall"), 48).toUtf8()));
    const Run run = runRenderer(dailyArguments(dataFile, QDate(2022, 1, 1), 0, 0, disk.path(), 0, 30));
    // The renderer is expected to exit with 4 when it cannot write an image.
    QCOMPARE(run.exitCode, 4);
    QVERIFY2(run.out.isEmpty(), run.out.constData());
    QVERIFY2(run.err.contains("No space left on device"), run.err.constData());
    // Hidden files are listed too, so a hidden partial image left behind would also fail the
    // check.
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "filler" });
}

// The test itself opens no window; drawing happens only in the renderer process.
QTEST_GUILESS_MAIN(tst_ChartSnapshotRenderer)
#include "tst_chartsnapshotrenderer.moc"
