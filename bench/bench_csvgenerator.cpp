// The CSV files of a 50-area counting report written by VCACSVGenerator (a day of 1-minute
// slices; a month of half-hour slices) against writing the very same bytes with one plain
// write per file, in the same run into the same folder (the temporary folder, or the one given
// as the first argument).

#include "AreaReport.h"
#include "VCACSVGenerator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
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

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s: %s", qPrintable(path), qPrintable(file.errorString()));
    return file.readAll();
}

void compare(const char* form, const std::function<QStringList(const QString& folder)>& generate, const QString& root)
{
    const QString generatedDir = root + QStringLiteral("/generated-") + QLatin1String(form);
    const QString plainDir = root + QStringLiteral("/plain-") + QLatin1String(form);
    QDir().mkpath(generatedDir);
    QDir().mkpath(plainDir);

    const QStringList paths = generate(generatedDir);
    if (paths.isEmpty())
        qFatal("the generator wrote no %s files", form);
    QList<QPair<QString, QByteArray>> files;
    qint64 bytes = 0;
    for (const QString& path : paths) {
        files.append({ plainDir + QLatin1Char('/') + QFileInfo(path).fileName(), readAll(path) });
        bytes += files.last().second.size();
    }

    const Timing generated = measure(generatedDir, [&] { generate(generatedDir); });
    const Timing plain = measure(plainDir, [&] {
        for (const auto& file : qAsConst(files)) {
            QFile out(file.first);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(file.second) != file.second.size())
                qFatal("cannot write %s: %s", qPrintable(file.first), qPrintable(out.errorString()));
        }
    });
    for (const auto& file : qAsConst(files)) {
        if (readAll(file.first) != file.second)
            qFatal("the plain copy of %s differs", qPrintable(file.first));
    }
    std::printf("%-12s %d files, %.2f MB: generator %.2f ms (best %.2f), plain write %.2f ms (best %.2f), "
                "ratio %.2f (goal: 3 or less)\n",
                form, int(files.size()), bytes / 1e6, generated.medianMs, generated.bestMs, plain.medianMs,
                plain.bestMs, generated.medianMs / plain.medianMs);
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
            dir.path());
    compare("several-days", [&](const QString& folder) {
        return generator.GeneratePeriodic(monthReports, monthStart, monthEnd, folder);
    }, dir.path());
    return 0;
}
