/*
 * Runs the demo on a host. It seeds a month of people counts, adds a counting report subscription
 * through the report plug-in's requests, and asks for a daily and a weekly report. It then seeds
 * heatmaps, adds a heatmap subscription copied from the counting one, and asks for its report.
 * Finally it lists exported files and outbox mails. Seeding or subscription failures end the run
 * at once, while a failed report only makes run return false at the end.
 */
#include "DemoRun.h"

#include "DemoHeatmap.h"
#include "DemoTraffic.h"
#include "EventDatabase.h"
#include "HostRuntime.h"
#include "IPluginObjectBase.h"
#include "PluginHost.h"
#include "PluginQuorvexCommon.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTime>
#include <QTimer>

namespace {

// 31 days ending today: the first day is today minus 30.
constexpr int kDemoDays = 31;
constexpr char kReportName[] = "Demo store";
constexpr char kHeatmapReportName[] = "Demo store heatmaps";

// The start of the minute under way: the demo's data ends before it.
QDateTime currentMinute()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Seconds are dropped, so seeded data stops at the start of the current minute.
    return QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()));
}

QString seconds(const QElapsedTimer& timer)
{
    return QString::number(timer.elapsed() / 1000.0, 'f', 1) + QStringLiteral(" s");
}

} // namespace

DemoRun::DemoRun(HostRuntime& host, QTextStream& out, QTextStream& err)
    : m_host(host)
    , m_out(out)
    , m_err(err)
{
}

bool DemoRun::run()
{
    if (!seedTraffic())
        return false;
    // The export path is built from the PUBLIC environment variable, and listDeliveries rebuilds
    // the same directory from it, so the two must stay in step.
    const QString publicDir = QString::fromLocal8Bit(qgetenv("PUBLIC"));
    const QVariantMap counting { { "ExportConfigId", "demo-counting" },
                                 { "ReportType", PluginQuorvexCommon::CountingReport },
                                 { "ReportName", kReportName },
                                 { "ExportAreaIds", QStringList() },
                                 { "SendMail", true },
                                 { "SenderName", "Demo store reports" },
                                 { "SenderMailAddr", "reports@demo-store.example" },
                                 { "ReceiverMailAddrs", QStringList { "manager@demo-store.example" } },
                                 { "ExportFiles", true },
                                 { "ExportPath", publicDir + "/Documents/ORMALUX Inc/TEZA/Reports" },
                                 { "ExportChart", true },
                                 { "ChartFormat", PluginQuorvexCommon::PNG },
                                 { "ExportCSV", true },
                                 { "SpecifyTimeFrame", false },
                                 { "SpecifyStartTime", QTime(0, 0) },
                                 { "SpecifyEndTime", QTime(0, 0) },
                                 { "FrequentlyReport", false },
                                 { "ActionFrequency", 60 },
                                 { "DailyReport", true },
                                 { "DailyReportTime", QTime(6, 30) },
                                 { "WeeklyReport", true },
                                 { "WeeklyReportDay", 1 },
                                 { "MonthlyReport", false },
                                 { "MonthlyReportType", PluginQuorvexCommon::CalendarMonth },
                                 { "MonthlyReportDay", 1 },
                                 { "ReportInterval", 60 } };
    if (!addSubscription(counting))
        return false;
    bool delivered = reportNow("demo-counting", 0, QStringLiteral("today's report (hourly slices)"));
    // reportNow is called before delivered is tested, so the weekly report is still made after a
    // failed daily one.
    delivered = reportNow("demo-counting", 1, QStringLiteral("this week's report (a column per day)")) && delivered;

    // The entrance's two heatmap cameras: one snapshot of four layers each.
    QVariantMap heatmaps = counting;
    // The copy keeps the counting subscription's mail, export and schedule settings and changes
    // only identity, type, area and the weekly schedule.
    heatmaps.insert("ExportConfigId", "demo-heatmaps");
    heatmaps.insert("ReportType", PluginQuorvexCommon::HeatmapReport);
    heatmaps.insert("ReportName", kHeatmapReportName);
    heatmaps.insert("ExportAreaIds", QStringList { "area-1" });
    heatmaps.insert("WeeklyReport", false);
    // Short-circuiting means the heatmap subscription is added only when the heatmap samples were
    // seeded.
    if (!seedHeatmaps() || !addSubscription(heatmaps))
        return false;
    delivered = reportNow("demo-heatmaps", 0, QStringLiteral("today's heatmap snapshots")) && delivered;

    listDeliveries({ QString::fromLatin1(kReportName), QString::fromLatin1(kHeatmapReportName) });
    return delivered;
}

bool DemoRun::seedHeatmaps()
{
    QList<SiteCamera> cameras;
    for (const SiteArea& area : m_host.site().areas)
        cameras << area.cameras;
    const QDateTime until = currentMinute();
    const QDate today = until.date();
    m_out << "seeding heatmap samples and floor plans for " << m_host.site().heatmapCameras().size()
          << " heatmap cameras ..." << Qt::endl;
    QString error;
    // Seeds the same 31 days as the counts, with seed 1, cut at the current minute.
    if (!DemoHeatmap::seed(m_host.dataDir(), cameras, today.addDays(1 - kDemoDays), today, &error, 1, until)) {
        m_err << "pluginserver: cannot seed the demo's heatmaps: " << error << Qt::endl;
        return false;
    }
    return true;
}

bool DemoRun::seedTraffic()
{
    DemoTraffic::Settings settings;
    // Camera ids are deduplicated, as a camera may appear in more than one area.
    for (const SiteArea& area : m_host.site().areas)
        for (const SiteCamera& camera : area.cameras)
            if (!settings.cameraIds.contains(camera.id))
                settings.cameraIds << camera.id;
    // Today only as far as it has got: a report of today must not show hours still to come.
    settings.until = currentMinute();
    settings.lastDay = settings.until.date();
    settings.firstDay = settings.lastDay.addDays(1 - kDemoDays);
    m_out << "seeding " << kDemoDays << " days of people counts for " << settings.cameraIds.size() << " cameras ..."
          << Qt::endl;
    QElapsedTimer timer;
    timer.start();
    QString error;
    qint64 rows = 0;
    // A host without an event database fails here with an empty error text.
    if (!m_host.eventDatabase() || !DemoTraffic(settings).writeTo(*m_host.eventDatabase(), &error, &rows)) {
        m_err << "pluginserver: cannot seed the demo's counts: " << error << Qt::endl;
        return false;
    }
    m_out << "  " << rows << " per-minute rows in " << seconds(timer) << Qt::endl;
    return true;
}

bool DemoRun::addSubscription(const QVariantMap& subscription)
{
    // A reply code of "0" means success. Any other text, including request's own messages, is
    // printed after "failed, code".
    const QString code = request(QString::fromLatin1(PluginQuorvexCommon::Request::AddReportConfig), subscription, 10);
    m_out << "added the subscription \"" << subscription.value("ReportName").toString() << "\": "
          << (code == QLatin1String("0") ? QStringLiteral("ok") : QStringLiteral("failed, code ") + code) << Qt::endl;
    return code == QLatin1String("0");
}

bool DemoRun::reportNow(const QString& configId, int kind, const QString& what)
{
    m_out << "making " << what << " ..." << Qt::endl;
    QElapsedTimer timer;
    timer.start();
    // Reports get 600 s, against 10 s for adding a subscription.
    const QString code = request(QString::fromLatin1(PluginQuorvexCommon::Request::SendReportNow),
                                 QVariantMap { { "ExportConfigId", configId }, { "ScheduleType", kind } }, 600);
    m_out << "  " << (code == QLatin1String("0") ? QStringLiteral("delivered") : QStringLiteral("failed, code ") + code)
          << " in " << seconds(timer) << Qt::endl;
    return code == QLatin1String("0");
}

QString DemoRun::request(const QString& name, const QVariant& params, int timeoutSeconds)
{
    IPluginObjectBase* plugin = m_host.plugins().plugin(QString::fromLatin1(PluginQuorvexCommon::PluginId));
    if (!plugin)
        return QStringLiteral("(the report plug-in is not loaded)");
    QEventLoop loop;
    QString code;
    bool answered = false;
    // The timeout is tied to the local loop and only quits it. If the answer comes first, the loop
    // is left early and the pending timer goes with the loop when this method returns.
    QTimer::singleShot(timeoutSeconds * 1000, &loop, &QEventLoop::quit);
    RequestSenderInfo sender;
    sender.userName = QStringLiteral("demo");
    sender.clientId = this;
    // The callback may run before Request returns, so answered is checked before entering the
    // loop. Non-final replies update the code but keep waiting.
    plugin->Request(name, params, sender,
                    [&](bool final, const QString& replyCode, const QString&, const QVariant&) {
                        code = replyCode;
                        if (final) {
                            answered = true;
                            loop.quit();
                        }
                    });
    if (!answered)
        loop.exec();
    // On timeout a description takes the place of the code, so the caller reports it as a failure.
    return answered ? code : QStringLiteral("(no answer within %1 s)").arg(timeoutSeconds);
}

void DemoRun::listDeliveries(const QStringList& reportNames)
{
    const QString publicDir = QString::fromLocal8Bit(qgetenv("PUBLIC"));
    for (const QString& reportName : reportNames) {
        const QDir exported(publicDir + "/Documents/ORMALUX Inc/TEZA/Reports/" + reportName);
        m_out << "exported files in " << exported.path() << ":" << Qt::endl;
        // Lists only plain files, sorted by name.
        for (const QString& file : exported.entryList(QDir::Files, QDir::Name))
            m_out << "  " << file << Qt::endl;
    }
    const QDir outbox(m_host.dataDir() + QStringLiteral("/outbox"));
    m_out << "mails in " << outbox.path() << ":" << Qt::endl;
    for (const QFileInfo& mail : outbox.entryInfoList(QDir::Files, QDir::Name))
        m_out << "  " << mail.fileName() << " (" << mail.size() / 1024 << " KiB)" << Qt::endl;
}
