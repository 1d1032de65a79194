// A heatmap report of eight cameras from a real pluginserver, as a user asks for one: the time
// it takes, when each camera's snapshot is done, and the memory of the host with its browser
// helper processes (their summed PSS and RSS, sampled every 100 ms; the host's private X
// server is reported apart). The host runs without a display of its own, so it starts Xvfb.
//
//   bench_heatmapreport [--cameras N] [--concurrency N]
//
// The report is today's, over the demo's samples of the day (a few thousand per camera).
// --concurrency: snapshots drawn at once (the site file's reports.heatmapDrawingLimit; default the host's, 4).

#include "DemoHeatmap.h"
#include "SiteConfig.h"
#include "fixtures/HostProcesses.h"
#include "fixtures/BenchHost.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

struct Memory
{
    qint64 pssKiB = 0;
    qint64 rssKiB = 0;
    int processes = 0;
    qint64 xServerPssKiB = 0;
};

qint64 field(const QByteArray& text, const QByteArray& name)
{
    const int at = text.indexOf("\n" + name);
    if (at < 0)
        return 0;
    const int end = text.indexOf('\n', at + 1);
    return text.mid(at + name.size() + 1, end - at - name.size() - 1).trimmed().split(' ').value(0).toLongLong();
}

// The host and every process below it: the browser's zygote, renderers and GPU process.
Memory memoryOf(qint64 host)
{
    QHash<qint64, qint64> parents;
    QHash<qint64, QByteArray> names;
    for (const TestHosts::Process& process : TestHosts::processes()) {
        names.insert(process.pid, process.name);
        parents.insert(process.pid, process.parent);
    }
    Memory memory;
    for (auto it = parents.cbegin(); it != parents.cend(); ++it) {
        qint64 ancestor = it.key();
        while (ancestor > 1 && ancestor != host)
            ancestor = parents.value(ancestor, 0);
        if (ancestor != host)
            continue;
        // "\n" first, so the first line's field is found like the others.
        const QByteArray rollup = "\n" + TestHosts::readFile(QStringLiteral("/proc/%1/smaps_rollup").arg(it.key()));
        if (names.value(it.key()) == "Xvfb") {
            memory.xServerPssKiB += field(rollup, "Pss:");
            continue;
        }
        memory.pssKiB += field(rollup, "Pss:");
        memory.rssKiB += field(rollup, "Rss:");
        ++memory.processes;
    }
    return memory;
}

QString mib(qint64 kib)
{
    return QString::number(kib / 1024.0, 'f', 0) + QStringLiteral(" MiB");
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Fewer than one camera is raised to one; a concurrency of 0 means no --concurrency was given,
    // so the site file leaves the drawing limit to the host.
    const int cameraCount = qMax(1, Bench::option(arguments, "--cameras", 8));
    const int concurrency = Bench::option(arguments, "--concurrency", 0);

    QTemporaryDir dir;
    const QString dataDir = dir.filePath("data");
    const QString exportDir = dir.filePath("export");
    QJsonArray cameras;
    QList<SiteCamera> siteCameras;
    // Each camera gets the same id "hm-N" and the rule "Door" in the site JSON and in the list
    // handed to the seeding below, so the seeded samples belong to cameras the host knows.
    for (int i = 1; i <= cameraCount; ++i) {
        const QString id = QStringLiteral("hm-%1").arg(i);
        cameras.append(QJsonObject { { "id", id }, { "name", QStringLiteral("Floor %1").arg(i) },
                                     { "rules", QJsonArray { "Door" } }, { "heatmap", true } });
        SiteCamera camera { id, id, { QStringLiteral("Door") } };
        camera.heatmap = true;
        siteCameras << camera;
    }
    QJsonObject site { { "station", "bench" },
                       { "areas", QJsonArray { QJsonObject { { "id", "floor" }, { "cameras", cameras } } } } };
    if (concurrency > 0)
        site.insert("reports", QJsonObject { { "heatmapDrawingLimit", concurrency } });
    QFile siteFile(dir.filePath("site.json"));
    // A failed open or a failed write ends the bench with 1 before anything is seeded.
    if (!siteFile.open(QIODevice::WriteOnly) || siteFile.write(QJsonDocument(site).toJson()) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(siteFile.fileName()));
        return 1;
    }
    siteFile.close();

    // The timer first measures only the seeding of today's samples; it is restarted just before
    // the report is asked for.
    const QDate today = QDate::currentDate();
    QElapsedTimer timer;
    timer.start();
    QString error;
    if (!DemoHeatmap::seed(dataDir, siteCameras, today, today, &error)) {
        std::fprintf(stderr, "cannot seed the heatmap data: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("seeded today's samples of %d cameras in %.1f s\n", cameraCount, timer.elapsed() / 1000.0);

    Bench::Host host;
    if (!host.start(dataDir, siteFile.fileName(), 3600))
        return 1;

    Bench::Client client(dataDir, 0);
    QNetworkReply* added = client.post("AddReportConfig",
                                       QJsonObject { { "ExportConfigId", "bench-heat" }, { "ReportType", 1 },
                                                     { "ReportName", "Bench heat" }, { "ExportAreaIds", QJsonArray() },
                                                     { "SendMail", false }, { "ExportFiles", true },
                                                     { "ExportPath", exportDir }, { "ChartFormat", 1 },
                                                     { "DailyReport", true }, { "DailyReportTime", "06:30:00" } });
    Bench::waitFor(added, 3600 * 1000);
    if (Bench::Client::code(added) != QLatin1String("0")) {
        std::fprintf(stderr, "the subscription was refused\n");
        return 1;
    }

    // The idle figure is taken after the subscription is accepted and before the report is asked
    // for.
    const Memory idle = memoryOf(host.processId());
    Memory peak;
    const QString workFolder = dataDir + QStringLiteral("/public/Downloads");
    QMap<QString, qint64> doneAt;
    timer.restart();
    // The timer restarts here, so the total time and every snapshot's finish time count from this
    // request.
    QNetworkReply* report =
        client.post("SendReportNow", QJsonObject { { "ExportConfigId", "bench-heat" }, { "ScheduleType", 0 } });
    QTimer sampler;
    // A sample with more host PSS replaces the whole peak, so xServerPssKiB is the X server's size
    // in that sample, not its own maximum. RSS and the process count keep their maxima on their
    // own.
    const auto sample = [&] {
        const Memory now = memoryOf(host.processId());
        if (now.pssKiB > peak.pssKiB)
            peak = now;
        peak.rssKiB = qMax(peak.rssKiB, now.rssKiB);
        peak.processes = qMax(peak.processes, now.processes);
        // A snapshot's time is the first sample that finds it, so times are only as fine as the
        // 100 ms period, and a file made and removed between two samples is never seen.
        QDirIterator made(workFolder, { "*_heatmap.png" }, QDir::Files, QDirIterator::Subdirectories);
        while (made.hasNext()) {
            const QString name = made.next();
            if (!doneAt.contains(name))
                doneAt.insert(name, timer.elapsed());
        }
    };
    // A QTimer fires only while this thread runs an event loop, so sampling happens only while the
    // reply is awaited below.
    QObject::connect(&sampler, &QTimer::timeout, sample);
    sampler.start(100);
    Bench::waitFor(report, 3600 * 1000);
    sampler.stop();
    // One last sample after the reply catches snapshots written in the final interval and the last
    // memory readings.
    sample();
    const qint64 totalMs = timer.elapsed();
    const QString code = Bench::Client::code(report);
    // Exported images are looked for in a folder named after the report's "ReportName" under the
    // export path.
    const int exported = QDir(exportDir + "/Bench heat").entryList({ "*_heatmap.png" }, QDir::Files).size();

    std::printf("heatmap report of %d cameras, %s: code %s, %d images exported\n", cameraCount,
                concurrency > 0 ? qPrintable(QStringLiteral("concurrency %1").arg(concurrency))
                                : "default concurrency",
                qPrintable(code), exported);
    // The per-camera figure is the total divided by the camera count. For example, 24 s for 8
    // cameras gives 3.00 s.
    std::printf("  total %.2f s, %.2f s per camera\n", totalMs / 1000.0, totalMs / 1000.0 / cameraCount);
    // QMap keeps its values in file-name order, so they are sorted to give the finish times in
    // time order.
    QList<qint64> times = doneAt.values();
    std::sort(times.begin(), times.end());
    QStringList timeline;
    for (qint64 ms : qAsConst(times))
        timeline << QString::number(ms / 1000.0, 'f', 1);
    std::printf("  snapshots done at (s): %s\n", qPrintable(timeline.join(QStringLiteral(", "))));
    std::printf("  memory of the host and its browser processes (PSS / RSS summed):\n");
    std::printf("    idle before the report: %s / %s in %d processes\n", qPrintable(mib(idle.pssKiB)),
                qPrintable(mib(idle.rssKiB)), idle.processes);
    std::printf("    peak during the report: %s / %s, up to %d processes\n", qPrintable(mib(peak.pssKiB)),
                qPrintable(mib(peak.rssKiB)), peak.processes);
    // This line appears only when an Xvfb process under the host was seen in the peak sample.
    if (peak.xServerPssKiB > 0)
        std::printf("    the private X server besides: %s PSS\n", qPrintable(mib(peak.xServerPssKiB)));

    host.stop();
    // The exit code is 0 only when the report answered "0" and exactly one image was exported per
    // camera.
    return code == QLatin1String("0") && exported == cameraCount ? 0 : 1;
}
