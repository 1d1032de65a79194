// The CSV files of a 50-area counting report written by VCACSVGenerator (a day of 1-minute
// slices; a month of half-hour slices) against a loop that only formats the same cells, worked
// out beforehand (one day: per series a header of the area names, each slice's time, its value
// per area and the total, and the summary's rows of figures per area; several days: per series
// and area a title, the line of dates, a row per hour with a sum per day and the day totals),
// with std::to_chars into one buffer per file and writes it, in the same run into the same
// folder (the temporary folder, or the one given as the first argument). Text cells (names,
// time labels, peak hours, trends) are ready-made bytes for the loop; both sides write the same
// files, byte for byte, which the benchmark checks before it times them.

#include "AreaReport.h"
#include "VCACSVGenerator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kAreas = 50;
constexpr int kRuns = 15;

// Visitors per minute of the day: closed at night, a midday and an evening peak.
double trafficAt(int minuteOfDay)
{
    const double hour = minuteOfDay / 60.0;
    if (hour < 8 || hour >= 22)
        return 0;
    return 4 + 6 * std::exp(-std::pow(hour - 12.5, 2) / 2) + 8 * std::exp(-std::pow(hour - 18, 2) / 3);
}

IEventDatabaseControl::SumListResult series(const QList<qint64>& values, const QList<QDateTime>& times)
{
    IEventDatabaseControl::SumListResult result;
    result.sumList = values;
    result.dtList = times;
    for (int i = 0; i < values.size(); ++i) {
        result.sumOfAll += values[i];
        if (values[i] > result.peakVal) {
            result.peakVal = values[i];
            result.peakDtList = { times[i] };
        } else if (values[i] == result.peakVal) {
            result.peakDtList.append(times[i]);
        }
        if (values[i] < result.troughVal) {
            result.troughVal = values[i];
            result.troughDtList = { times[i] };
        } else if (values[i] == result.troughVal) {
            result.troughDtList.append(times[i]);
        }
    }
    return result;
}

// kAreas reports over the days from first to last in slices of intervalMinutes, each area with
// its own scale and a little deterministic noise.
QList<AreaReport> makeReports(const QDate& first, const QDate& last, int intervalMinutes)
{
    QList<QDateTime> times;
    for (QDate day = first; day <= last; day = day.addDays(1))
        for (int minute = 0; minute < 24 * 60; minute += intervalMinutes)
            times.append(QDateTime(day, QTime(0, 0).addSecs(minute * 60)));
    QList<AreaReport> reports;
    quint32 noise = 12345;
    for (int area = 0; area < kAreas; ++area) {
        const double scale = 0.5 + (area % 7) * 0.25;
        QList<qint64> in, out, stay;
        qint64 present = 0;
        for (const QDateTime& time : times) {
            const int minuteOfDay = time.time().hour() * 60 + time.time().minute();
            noise = noise * 1103515245u + 12345u;
            const double jitter = 0.8 + (noise >> 16) % 40 / 100.0;
            const qint64 entries = qint64(trafficAt(minuteOfDay) * scale * intervalMinutes * jitter);
            // Most leave soon after they came; the rest go at closing time.
            const qint64 leaving = qint64(entries * 0.95) + (minuteOfDay >= 21 * 60 ? present / 2 : 0);
            const qint64 exits = std::min(present + entries, leaving);
            present += entries - exits;
            in.append(entries);
            out.append(exits);
            stay.append(present);
        }
        AreaReport report;
        report.areaName = QStringLiteral("Area %1 \"%2\"").arg(area + 1).arg(area % 3 == 0 ? "hall" : "shop");
        report.sumListIn = series(in, times);
        report.sumListOut = series(out, times);
        report.sumListStay = series(stay, times);
        report.avgResidenceTime = 12.5 + area;
        report.yesterdaySumOfAllIn = report.sumListIn.sumOfAll * 9 / 10;
        reports.append(report);
    }
    return reports;
}

struct Timing
{
    double bestMs = 0;
    double medianMs = 0;
};

// Each run writes new files, as a report run does (its work folder is emptied after every run);
// rewriting a file in place would also time the file system's flush of the truncated file.
Timing measure(const QString& folder, const std::function<void()>& run)
{
    const auto emptyFolder = [&folder] {
        QDir dir(folder);
        for (const QString& name : dir.entryList(QDir::Files))
            dir.remove(name);
    };
    emptyFolder();
    run(); // warm the page cache and the allocator
    std::vector<double> samples;
    for (int i = 0; i < kRuns; ++i) {
        emptyFolder();
        QElapsedTimer timer;
        timer.start();
        run();
        samples.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    return { samples.front(), samples[samples.size() / 2] };
}

char* put(char* out, qint64 value)
{
    return std::to_chars(out, out + 20, value).ptr;
}

char* put(char* out, double value)
{
    return std::to_chars(out, out + 32, value, std::chars_format::general, 6).ptr;
}

char* put(char* out, const QByteArray& text)
{
    std::memcpy(out, text.constData(), size_t(text.size()));
    return out + text.size();
}

// The cells of one file: rows of ready-made text, numbers and fractional numbers each after a
// comma, and ready-made text again.
struct Row
{
    QByteArray head;
    std::vector<qint64> values;
    QByteArray tail;
    std::vector<double> reals;
};
using File = std::vector<Row>;

QByteArray quoted(const QString& text)
{
    QString cell = text;
    cell.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return '"' + cell.toUtf8() + '"';
}

QByteArray namesRow(const QByteArray& first, const QList<AreaReport>& reports)
{
    QByteArray row = first;
    for (const AreaReport& report : reports)
        row += ',' + quoted(report.areaName);
    return row + ",\"Total\"\n";
}

const IEventDatabaseControl::SumListResult& seriesOf(const AreaReport& report, int kind)
{
    return kind == 0 ? report.sumListIn : kind == 1 ? report.sumListOut : report.sumListStay;
}

// What a one-day report's files show: per series the area names, a row per slice (its time,
// the areas' values, the total) and a total row; then the summary's rows of figures per area.
std::vector<File> dailyCells(const QList<AreaReport>& reports)
{
    std::vector<File> files;
    const char* const types[] = { "\"In\"", "\"Out\"", "\"Remain\"" };
    for (int kind = 0; kind < 3; ++kind) {
        File file;
        file.push_back({ namesRow(types[kind], reports), {}, {}, {} });
        const QList<QDateTime>& times = seriesOf(reports.first(), kind).dtList;
        std::vector<qint64> totals(size_t(reports.size()) + 1, 0);
        for (int i = 0; i < times.size(); ++i) {
            Row row { quoted(times[i].time().toString(QStringLiteral("h:mm"))), {}, "\n", {} };
            qint64 total = 0;
            for (int a = 0; a < reports.size(); ++a) {
                const qint64 value = seriesOf(reports[a], kind).sumList.value(i);
                row.values.push_back(value);
                totals[size_t(a)] += value;
                total += value;
            }
            row.values.push_back(total);
            totals.back() += total;
            file.push_back(std::move(row));
        }
        file.push_back({ "\"Total\"", totals, "\n", {} });
        files.push_back(std::move(file));
    }
    File summary;
    summary.push_back({ namesRow("\"\"", reports), {}, {}, {} });
    Row visits { "\"All Visit\"", {}, "\n", {} };
    QByteArray peaks = "\"Peak hour\"";
    Row stay { "\"Duration of stay\"", {}, ",\n", {} };
    Row average { "\"Avg. visit\"", {}, ",\n", {} };
    QByteArray trends = "\"Trend\"";
    qint64 allVisits = 0;
    for (const AreaReport& report : reports) {
        visits.values.push_back(report.sumListIn.sumOfAll);
        allVisits += report.sumListIn.sumOfAll;
        QStringList hours;
        for (const QDateTime& peak : report.sumListIn.peakDtList)
            hours << peak.time().toString(QStringLiteral("h:mm")) + QStringLiteral(" - ")
                    + peak.time().addSecs(3600).toString(QStringLiteral("h:mm"));
        peaks += ',' + quoted(hours.join(QStringLiteral(" | ")));
        stay.reals.push_back(report.avgResidenceTime);
        average.values.push_back(report.sumListIn.sumOfAll / 24);
        const qint64 yesterday = report.yesterdaySumOfAllIn;
        const double change = double(report.sumListIn.sumOfAll - yesterday) / double(yesterday) * 100.0;
        trends += ',' + quoted(yesterday == 0 ? QStringLiteral("+999%") : QString::asprintf("%+.0f%%", change));
    }
    visits.values.push_back(allVisits);
    summary.push_back(std::move(visits));
    summary.push_back({ peaks + ",\"\"\n", {}, {}, {} });
    summary.push_back(std::move(stay));
    summary.push_back(std::move(average));
    summary.push_back({ trends + ",\"\"\n", {}, {}, {} });
    files.push_back(std::move(summary));
    return files;
}

// What a several-days report's files show: per series, per area its title, the dates, a row per
// hour of the day with that hour's sum on each day, and a row of the day totals.
std::vector<File> periodicCells(const QList<AreaReport>& reports, const QDate& first, int days)
{
    std::vector<File> files;
    const char* const types[] = { "\"In\",", "\"Out\",", "\"Remain\"," };
    QByteArray dates = quoted(first.toString(QStringLiteral("yyyy/MM/dd")) + QStringLiteral(" - ")
                              + first.addDays(days - 1).toString(QStringLiteral("yyyy/MM/dd")))
        + ',';
    for (int day = 0; day < days; ++day)
        dates += quoted(first.addDays(day).toString(QStringLiteral("MM/dd"))) + ',';
    dates += '\n';
    for (int kind = 0; kind < 3; ++kind) {
        File file;
        for (const AreaReport& report : reports) {
            const IEventDatabaseControl::SumListResult& series = seriesOf(report, kind);
            std::vector<std::vector<qint64>> hours(24, std::vector<qint64>(size_t(days), 0));
            std::vector<qint64> totals(size_t(days), 0);
            for (int i = 0; i < series.dtList.size(); ++i) {
                const int day = int(first.daysTo(series.dtList[i].date()));
                const int hour = series.dtList[i].time().hour();
                hours[size_t(hour)][size_t(day)] += series.sumList[i];
                totals[size_t(day)] += series.sumList[i];
            }
            file.push_back({ types[kind] + quoted(report.areaName) + ",\n" + dates, {}, {}, {} });
            for (int hour = 0; hour < 24; ++hour)
                file.push_back({ quoted(QTime(hour, 0).toString(QStringLiteral("hh:mm"))), hours[size_t(hour)], ",\n",
                                 {} });
            file.push_back({ "\"Total\"", totals, ",\n\n", {} });
        }
        files.push_back(std::move(file));
    }
    return files;
}

// Only formatting and writing: each file's cells into one buffer, big enough for the longest
// numbers, written at once.
void formatAndWrite(const std::vector<File>& files, const QString& folder)
{
    for (size_t f = 0; f < files.size(); ++f) {
        size_t bound = 0;
        for (const Row& row : files[f])
            bound += size_t(row.head.size() + row.tail.size()) + row.values.size() * 21 + row.reals.size() * 33;
        const std::unique_ptr<char[]> buffer(new char[bound]);
        char* out = buffer.get();
        for (const Row& row : files[f]) {
            out = put(out, row.head);
            for (qint64 value : row.values) {
                *out++ = ',';
                out = put(out, value);
            }
            for (double value : row.reals) {
                *out++ = ',';
                out = put(out, value);
            }
            out = put(out, row.tail);
        }
        const qint64 size = out - buffer.get();
        QFile file(folder + QStringLiteral("/%1.csv").arg(f));
        if (!file.open(QIODevice::WriteOnly) || file.write(buffer.get(), size) != size)
            qFatal("cannot write %s: %s", qPrintable(file.fileName()), qPrintable(file.errorString()));
    }
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s: %s", qPrintable(path), qPrintable(file.errorString()));
    return file.readAll();
}

void compare(const char* form, const std::function<QStringList(const QString& folder)>& generate,
             const std::vector<File>& cells, const QString& root)
{
    const QString generatedDir = root + QStringLiteral("/generated-") + QLatin1String(form);
    const QString plainDir = root + QStringLiteral("/formatted-") + QLatin1String(form);
    QDir().mkpath(generatedDir);
    QDir().mkpath(plainDir);

    const QStringList paths = generate(generatedDir);
    if (paths.isEmpty())
        qFatal("the generator wrote no %s files", form);
    qint64 bytes = 0;
    for (const QString& path : paths)
        bytes += QFileInfo(path).size();

    // Both sides must do the same work: the same files with the same bytes.
    formatAndWrite(cells, plainDir);
    if (size_t(paths.size()) != cells.size())
        qFatal("the generator wrote %d %s files, the loop %d", int(paths.size()), form, int(cells.size()));
    for (int f = 0; f < paths.size(); ++f)
        if (readAll(paths[f]) != readAll(plainDir + QStringLiteral("/%1.csv").arg(f)))
            qFatal("%s: the loop's file %d is not the generator's %s", form, f, qPrintable(paths[f]));

    const Timing generated = measure(generatedDir, [&] { generate(generatedDir); });
    const Timing formatted = measure(plainDir, [&] { formatAndWrite(cells, plainDir); });
    const double ratio = generated.medianMs / formatted.medianMs;
    std::printf("%-12s %d files, %.2f MB each side: generator %.2f ms (best %.2f); to_chars loop %.2f ms (best %.2f); "
                "ratio %.2f (goal: at most 1.5) %s\n",
                form, int(paths.size()), bytes / 1e6, generated.medianMs, generated.bestMs, formatted.medianMs,
                formatted.bestMs, ratio, ratio <= 1.5 ? "ok" : "MISSED");
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // An optional folder to write in, e.g. /dev/shm to leave the disk out of both sides.
    const QString parent = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    QTemporaryDir dir(parent + QStringLiteral("/bench_csvgenerator-XXXXXX"));
    if (!dir.isValid())
        qFatal("cannot create a temporary folder: %s", qPrintable(dir.errorString()));

    const QDate day(2024, 5, 14);
    const QList<AreaReport> dayReports = makeReports(day, day, 1);
    const QDate monthStart(2024, 5, 1);
    const QDate monthEnd(2024, 5, 31);
    const QList<AreaReport> monthReports = makeReports(monthStart, monthEnd, 30);
    std::printf("in %s\n", qPrintable(parent));
    std::printf("%d areas; one day of 1-minute slices, %d days of 30-minute slices; median of %d runs\n", kAreas,
                int(monthStart.daysTo(monthEnd)) + 1, kRuns);

    VCACSVGenerator generator;
    compare("one-day", [&](const QString& folder) { return generator.GenerateDaily(dayReports, day, folder); },
            dailyCells(dayReports), dir.path());
    compare("several-days", [&](const QString& folder) {
        return generator.GeneratePeriodic(monthReports, monthStart, monthEnd, folder);
    }, periodicCells(monthReports, monthStart, int(monthStart.daysTo(monthEnd)) + 1), dir.path());
    return 0;
}
