// Report generation and delivery: the schedule tasks of a subscription, report runs from the
// counting data to files, and the export, mail hand-off and clean-up of a run's files.

#include "PluginQuorvexSrv.h"

#include "AreaReportForRendering.h"
#include "ChartGeneratorAdaptor.h"
#include "DailyReport.h"
#include "FolderAccess.h"
#include "FrequentlyReport.h"
#include "HeatmapSnapshotGenerator.h"
#include "IHeatmapDataProvider.h"
#include "ICSVGenerator.h"
#include "IMailman.h"
#include "IReportConfigManager.h"
#include "MonthlyReport.h"
#include "PluginQuorvexCommon.h"
#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "ReportRun.h"
#include "SafeNames.h"
#include "ScheduleClock.h"
#include "VCAExportCollector.h"
#include "VCAScheduledTaskRunner.h"
#include "WeeklyReport.h"
#include "WholeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPair>
#include <QPixmap>
#include <QPointer>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// The export folder named after a report; file systems take 255 bytes.
constexpr int MaxFolderNameBytes = 200;

// Slices of one-day reports follow the subscription; longer reports use half hours.
int intervalMinutesOf(const ReportConfig& config, int kind)
{
    return kind == 0 ? config.getReportInterval() : 30;
}

// A run sent now, or every N minutes, over a time frame that runs past midnight stops at the
// moment of the run: the time of day at which the occurrence that begins on lastDay is cut, or a
// null time when that occurrence has ended (or the frame lies within one day, or the run has no
// such moment).
QTime cutOfLastOccurrence(const ReportConfig& config, const QDate& lastDay, const QDateTime& notAfter)
{
    if (!notAfter.isValid() || !config.HasSpecifyTimeFrame()
        || config.getSpecifyEndTime() > config.getSpecifyStartTime())
        return QTime();
    return notAfter < QDateTime(lastDay.addDays(1), config.getSpecifyEndTime()) ? notAfter.time() : QTime();
}

HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT imageFormatOf(ReportConfig& config)
{
    return config.getChartFormat() == PluginQuorvexCommon::JPG ? HeatmapSnapshotGeneratorCommon::SNAPSHOT_JPG
                                                               : HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG;
}

} // namespace

// The local time a run reports on: its days, within the subscription's time frame (a frame that
// ends at or before its start runs into the next day), as the queries read them.
QPair<QDateTime, QDateTime> ReportDataWindow(const ReportConfig& config, const QDateTime& start, const QDateTime& end)
{
    if (!config.HasSpecifyTimeFrame())
        return { QDateTime(start.date(), QTime(0, 0)), QDateTime(end.date().addDays(1), QTime(0, 0)) };
    const QTime from = config.getSpecifyStartTime();
    const QTime to = config.getSpecifyEndTime();
    return { QDateTime(start.date(), from), QDateTime(to <= from ? end.date().addDays(1) : end.date(), to) };
}

void PluginQuorvexSrv::AddConfigToTaskRunner(const ReportConfig& config, bool startCursors)
{
    // Each schedule's runs say which schedule started them. The every-N-minutes runs report the
    // day so far, so like a run sent now they stop at the moment of the run.
    const auto generate = [this](const char* trigger, bool soFar = false) -> ReportGenerateCallback {
        return [this, trigger, soFar](const QDateTime& start, const QDateTime& end, const QString& configId,
                                      int kind) {
            GenerateReport(start, end, configId, kind, ResponseCallback(), QLatin1String(trigger),
                           soFar ? ScheduleClock::CurrentDateTime() : QDateTime());
        };
    };
    const auto add = [this, &config, startCursors](QSharedPointer<BasicScheduledTask> task, const char* kind) {
        const QString id = config.getID();
        task->SetDueGate([this, id, kind](const QDateTime& due, const ReportPeriod& window) {
            return ClaimScheduledWindow(id, QLatin1String(kind), due, window);
        });
        if (startCursors && m_pRunRecorder)
            m_pRunRecorder->AdvanceScheduleCursor(m_pluginId, id, QLatin1String(kind), ScheduleClock::CurrentDateTime());
        m_spTaskRunner->AddTask(std::move(task));
    };
    if (startCursors && m_pRunRecorder)
        m_pRunRecorder->RemoveScheduleCursors(m_pluginId, config.getID());
    if (config.hasFrequentlyReport())
        add(QSharedPointer<FrequentlyReport>::create(config, generate(IRunRecorder::TriggerEveryMinutes, true)),
            IRunRecorder::TriggerEveryMinutes);
    if (config.hasDailyReport())
        add(QSharedPointer<DailyReport>::create(config, generate(IRunRecorder::TriggerDaily)),
            IRunRecorder::TriggerDaily);
    if (config.hasWeeklyReport())
        add(QSharedPointer<WeeklyReport>::create(config, generate(IRunRecorder::TriggerWeekly)),
            IRunRecorder::TriggerWeekly);
    if (config.hasMonthlyReport())
        add(QSharedPointer<MonthlyReport>::create(config, generate(IRunRecorder::TriggerMonthly)),
            IRunRecorder::TriggerMonthly);
}

QSharedPointer<ReportRunRecord> PluginQuorvexSrv::StartRunRecord(const ReportConfig& config, const QString& trigger,
                                                                 const QDateTime& start, const QDateTime& end)
{
    if (!m_pRunRecorder)
        return {};
    const QString id = m_pRunRecorder->RunStarted(m_pluginId, config.getID(), config.getName(), trigger, start, end);
    if (!id.isEmpty() && !config.getSenderMailAddr().isEmpty())
        m_pRunRecorder->NoticeAddress(id, config.getSenderMailAddr());
    return id.isEmpty() ? QSharedPointer<ReportRunRecord>() : QSharedPointer<ReportRunRecord>::create(m_pRunRecorder, id);
}

void PluginQuorvexSrv::invokeGenerateReport(const QDateTime& start, const QDateTime& end, const QString& configId,
                                            int kind, ResponseCallback callback)
{
    GenerateReport(start, end, configId, kind, callback);
}

void PluginQuorvexSrv::invokeHandleQueryReport(const qint64& queryId, const QDateTime& start, const QDateTime& end,
                                               const QString& configId, int kind, ResponseCallback callback)
{
    HandleQueryReport(queryId, start, end, configId, kind, callback);
}

void PluginQuorvexSrv::GenerateReport(const QDateTime& start, const QDateTime& end, const QString& configId, int kind,
                                      ResponseCallback callback, const QString& trigger, const QDateTime& notAfter,
                                      const QDateTime& due)
{
    static const char func[] = "PluginQuorvexSrv::GenerateReport";
    if (start.daysTo(end) < 0) {
        if (callback)
            callback(true, QStringLiteral("-1"), QString(), QVariant());
        return;
    }
    const auto run = QSharedPointer<ReportRun>::create();
    run->configId = configId;
    run->start = start;
    run->end = end;
    run->callback = callback;
    m_spReportRun = run;

    ReportConfig* config = m_spReportConfigManager->GetConfig(configId);
    if (!config) {
        QS_LOG(LogError, "%s, report config is not found: %s", func, configId.toLocal8Bit().constData());
        run->answer(QStringLiteral("-1"));
        return;
    }
    QPair<QDateTime, QDateTime> window = ReportDataWindow(*config, start, end);
    const QTime cut = cutOfLastOccurrence(*config, end.date(), notAfter);
    if (cut.isValid())
        window.second = notAfter;
    run->record = StartRunRecord(*config, trigger.isEmpty() ? QLatin1String(IRunRecorder::TriggerSendNow) : trigger,
                                 window.first, window.second);
    if (!m_pRunQueue) {
        StartReportRun(run, kind, notAfter);
        return;
    }
    // The run waits for a place in the host's queue; dropped there unstarted (the host stops), it
    // goes with its record, which the host then shows as interrupted.
    run->place = QSharedPointer<RunPlace>::create(m_pRunQueue);
    const QPointer<PluginQuorvexSrv> self(this);
    run->place->SetTicket(m_pRunQueue->Enqueue(run->record ? run->record->Id() : QString(),
                                               due.isValid() ? due : ScheduleClock::CurrentDateTime(),
                                               [self, run, kind, notAfter] {
                                                   if (self)
                                                       self->StartReportRun(run, kind, notAfter);
                                               }));
}

void PluginQuorvexSrv::StartReportRun(const QSharedPointer<ReportRun>& run, int kind, const QDateTime& notAfter)
{
    static const char func[] = "PluginQuorvexSrv::StartReportRun";
    const QDateTime start = run->start;
    const QDateTime end = run->end;
    const QString configId = run->configId;
    const ResponseCallback callback = run->callback;
    ReportConfig* config = m_spReportConfigManager->GetConfig(configId);
    if (!config) {
        QS_LOG(LogError, "%s, report config %s was deleted while its run waited", func, configId.toLocal8Bit().constData());
        run->answer(QStringLiteral("-1"));
        return;
    }
    const QTime cut = cutOfLastOccurrence(*config, end.date(), notAfter);
    const QStringList areaIds = config->getAreas();
    switch (config->getReportType()) {
    case PluginQuorvexCommon::CountingReport: {
        const auto completion = [this, start, end, configId, kind, callback, record = run->record,
                                 place = run->place, notAfter](qint64 queryId) {
            HandleQueryReport(queryId, start, end, configId, kind, callback, record, notAfter, place);
        };
        const QTime windowStart = config->HasSpecifyTimeFrame() ? config->getSpecifyStartTime() : QTime(0, 0);
        QTime windowEnd =
            config->HasSpecifyTimeFrame() ? config->getSpecifyEndTime().addSecs(-1) : QTime(23, 59, 59, 999);
        // The window is the same on every day: only a one-day report can stop at now. A cut
        // within the frame's first second must not wrap round to a whole day.
        if (kind == 0 && cut.isValid())
            windowEnd = cut >= windowStart ? qMax(cut.addSecs(-1), windowStart) : cut.addSecs(-1);
        m_spVcaExpCollector->QueryReport(start.date(), end.date(), areaIds, completion, 0,
                                         intervalMinutesOf(*config, kind), windowStart, windowEnd);
        break;
    }
    case PluginQuorvexCommon::HeatmapReport: {
        const QList<QVariant> cameras = GetHeatmapCameraQueryList(areaIds);
        if (cameras.isEmpty()) {
            QS_LOG(LogError, "%s, there has no any heatmap camera in report areas", func);
            run->answer(QStringLiteral("-1"));
            return;
        }
        if (!CreateRunFolder(*run, func)) {
            run->answer(QStringLiteral("-1"));
            return;
        }
        const QDateTime rangeStart(start.date(), config->HasSpecifyTimeFrame() ? config->getSpecifyStartTime() : QTime(0, 0));
        const QDateTime rangeEnd(end.date(), cut.isValid()                  ? cut
                                                 : config->HasSpecifyTimeFrame() ? config->getSpecifyEndTime()
                                                                                 : QTime(23, 59, 59));
        // A time frame that ends at or before its start runs into the next day, as the counting
        // reports and the snapshot's file name read it.
        const QDateTime queryEnd = rangeEnd.time() <= rangeStart.time() ? rangeEnd.addDays(1) : rangeEnd;
        const int format = imageFormatOf(*config);
        // Set before the first request: an answer may come inside GetAllData.
        run->heatmapTotal = cameras.size();
        run->heatmapDone = 0;
        for (const QVariant& camera : cameras) {
            const QVariantMap entry = camera.toMap();
            const QVariantMap query { { QStringLiteral("camId"), entry.value(QStringLiteral("camId")).toString() },
                                      { QStringLiteral("startTimeStamp"), rangeStart.toMSecsSinceEpoch() / 1000 },
                                      { QStringLiteral("endTimeStamp"), queryEnd.toMSecsSinceEpoch() / 1000 } };
            m_spHeatmapDataProvider->GetAllData(
                query, [this, run, entry, rangeStart, rangeEnd, format](bool ok, const QString& camId, const QVariant& data) {
                    const QString camera = QStringLiteral("%1(%2)").arg(entry.value(QStringLiteral("camName")).toString(), camId);
                    if (!ok) {
                        // Drawn without data, the picture would look like an empty floor.
                        QS_LOG(LogError, "%s, the heatmap data of camera %s could not be read; its snapshot is left out",
                               "PluginQuorvexSrv::GenerateReport", camera.toLocal8Bit().constData());
                        HeatmapSnapshotDone(run, false, QString(), camera);
                        return;
                    }
                    QVariantMap map = data.toMap();
                    map.insert(QStringLiteral("areaName"), entry.value(QStringLiteral("areaName")).toString());
                    map.insert(QStringLiteral("camName"), entry.value(QStringLiteral("camName")).toString());
                    map.insert(QStringLiteral("camId"), camId);
                    GenerateHeatmapSnapshot(run, map, rangeStart, rangeEnd, format);
                });
        }
        break;
    }
    default:
        QS_LOG(LogError, "%s, config %s has report type %d, which is neither counting nor heatmap", func,
               configId.toLocal8Bit().constData(), int(config->getReportType()));
        run->answer(QStringLiteral("-1"));
        break;
    }
}

void PluginQuorvexSrv::HandleQueryReport(const qint64& queryId, const QDateTime& start, const QDateTime& end,
                                         const QString& configId, int kind, ResponseCallback callback,
                                         const QSharedPointer<ReportRunRecord>& record, const QDateTime& notAfter,
                                         const QSharedPointer<RunPlace>& place)
{
    static const char func[] = "PluginQuorvexSrv::HandleQueryReport";
    const auto run = QSharedPointer<ReportRun>::create();
    run->configId = configId;
    run->start = start;
    run->end = end;
    run->callback = callback;
    run->record = record;
    run->place = place;

    // An area whose station did not answer is left out of the files, and the run says so.
    run->missing = m_spVcaExpCollector->FailedAreas(queryId);
    QList<AreaReport> reports;
    if (!m_spVcaExpCollector->GetReport(queryId, reports, true)) {
        QS_LOG(LogError, "%s, m_spVcaExpCollector->GetReport() failed.", func);
        run->answer(QStringLiteral("-1"));
        return;
    }
    ReportConfig* found = m_spReportConfigManager->GetConfig(configId);
    if (!found) {
        run->answer(QStringLiteral("-1"));
        return;
    }
    // A copy: writing files must not depend on the manager's list staying put.
    ReportConfig config = *found;
    if (!CreateRunFolder(*run, func)) {
        run->answer(QStringLiteral("-1"));
        return;
    }

    if (config.NeedExportChart()) {
        const int intervalMinutes = intervalMinutesOf(config, kind);
        const QTime windowStart = config.HasSpecifyTimeFrame() ? config.getSpecifyStartTime() : QTime(0, 0);
        const QTime cut = kind == 0 ? cutOfLastOccurrence(config, end.date(), notAfter) : QTime();
        const QTime windowEnd = cut.isValid()          ? cut
            : config.HasSpecifyTimeFrame() ? config.getSpecifyEndTime()
                                           : QTime(0, 0);
        QList<AreaReportForRendering> charts;
        charts.reserve(reports.size());
        for (const AreaReport& report : reports)
            charts.append(AreaReportForRendering(report));
        // The host goes on serving while the chart program runs; the run goes on when it ends.
        const QPointer<PluginQuorvexSrv> self(this);
        const auto chartsDone = [self, config, run, reports, kind](const QStringList& printed, bool complete) {
            if (!self)
                return;
            QStringList images = printed;
            // An area the program could not draw leaves an empty path; the other files still go out.
            images.removeAll(QString());
            if (!complete || images.size() < printed.size())
                run->missing << QStringLiteral("charts");
            run->generatedFiles << images;
            self->FinishCountingReport(config, run, reports, kind);
        };
        if (kind == 0)
            m_spChartGenerator->GenerateDailyChart(charts, start.date(), windowStart, windowEnd, run->workFolder,
                                                   imageFormatOf(config), intervalMinutes, chartsDone);
        else
            m_spChartGenerator->GenerateDaysChart(charts, start.date(), end.date(), windowStart, windowEnd,
                                                  run->workFolder, imageFormatOf(config), intervalMinutes, chartsDone);
        return;
    }
    FinishCountingReport(config, run, reports, kind);
}

void PluginQuorvexSrv::FinishCountingReport(const ReportConfig& config, const QSharedPointer<ReportRun>& run,
                                            const QList<AreaReport>& reports, int kind)
{
    if (config.NeedExportCSV()) {
        const QStringList files = kind == 0
            ? m_spCSVGenerator->GenerateDaily(reports, run->start.date(), run->workFolder)
            : m_spCSVGenerator->GeneratePeriodic(reports, run->start.date(), run->end.date(), run->workFolder);
        const int expected = reports.isEmpty() ? 0
            : kind == 0                        ? ICSVGenerator::DailyFileCount
                                               : ICSVGenerator::PeriodicFileCount;
        if (files.size() < expected) {
            const QString why = m_spCSVGenerator->LastError();
            run->missing << QStringLiteral("CSV files (%1 of %2 written%3)")
                                .arg(files.size())
                                .arg(expected)
                                .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why);
        }
        run->generatedFiles << files;
    }
    ExportFileAndSendMail(config, run);
}

QString PluginQuorvexSrv::RunFoldersRoot()
{
    return ReportConfig::getPublicDownloadPathForAllUsers() + QStringLiteral("/ReportRuns");
}

bool PluginQuorvexSrv::CreateRunFolder(ReportRun& run, const char* func)
{
    const QString folder = RunFoldersRoot() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!QDir().mkpath(folder)) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        QS_LOG(LogError, "%s, cannot create the work folder %s: %s", func, folder.toLocal8Bit().constData(),
               reason.toLocal8Bit().constData());
        // The run's record says why it made nothing.
        run.missing << QStringLiteral("the report (cannot create its work folder: %1)").arg(reason);
        return false;
    }
    run.workFolder = folder;
    return true;
}

void PluginQuorvexSrv::RemoveStaleRunFolders()
{
    static const char func[] = "PluginQuorvexSrv::RemoveStaleRunFolders";
    QDir root(RunFoldersRoot());
    const QStringList stale = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (stale.isEmpty())
        return;
    int removed = 0;
    for (const QString& name : stale) {
        if (QDir(root.filePath(name)).removeRecursively())
            ++removed;
        else
            QS_LOG(LogError, "%s, cannot remove %s", func, root.filePath(name).toLocal8Bit().constData());
    }
    QS_LOG(LogError, "%s, removed %d work folders of runs that did not finish, in %s", func, removed,
           root.path().toLocal8Bit().constData());
}

void PluginQuorvexSrv::ExportFileAndSendMail(const ReportConfig& config, const QSharedPointer<ReportRun>& run)
{
    if (!run->missing.isEmpty())
        QS_LOG(LogError, "%s, the report of config %s is partial; not made: %s", "PluginQuorvexSrv::ExportFileAndSendMail",
               run->configId.toLocal8Bit().constData(), run->missing.join(QStringLiteral(", ")).toLocal8Bit().constData());
    IRunRecorder* recorder = run->record ? run->record->Recorder() : nullptr;
    if (recorder) {
        for (const QString& file : qAsConst(run->generatedFiles))
            recorder->FileMade(run->record->Id(), file);
    }
    int exported = 0;
    if (config.NeedExportFiles()) {
        // The report name is one folder below the export path, whatever it holds; a report
        // without a name exports into the export path itself.
        const QString exportPath = config.getExportPath().isEmpty() ? ReportConfig::getDefaultExportPath()
                                                                    : config.getExportPath();
        const QString folder = config.getName().isEmpty()
            ? exportPath
            : exportPath + QLatin1Char('/') + SafeNames::component(config.getName(), MaxFolderNameBytes);
        exported = ExportFile(folder, run->generatedFiles, recorder ? run->record.data() : nullptr);
    }

    if (!config.NeedSendMail()) {
        RemoveGeneratedFiles(*run);
        // The export was the whole delivery: a run that exported nothing delivered nothing.
        if (config.NeedExportFiles() && exported == 0) {
            QS_LOG(LogError, "%s, the report of config %s delivered nothing: no file was exported",
                   "PluginQuorvexSrv::ExportFileAndSendMail", run->configId.toLocal8Bit().constData());
            run->answer(QStringLiteral("-1"));
            return;
        }
        run->answer(QStringLiteral("0"));
        return;
    }
    const QString subject = run->start.daysTo(run->end) == 0
        ? ComposeDailyReportSubject(config.getName(), run->start)
        : ComposeWeeklyReportSubject(config.getName(), run->start, run->end);
    const QVariantMap mail { { QStringLiteral("SenderName"), config.getSenderName() },
                             { QStringLiteral("FromAddress"), config.getSenderMailAddr() },
                             { QStringLiteral("ToAddresses"), config.getReceiverMailAddrs() },
                             { QStringLiteral("Subject"), subject },
                             { QStringLiteral("AttachedFiles"), run->generatedFiles },
                             { QStringLiteral("ReportDate"),
                               QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd")) } };
    const auto answer = [this, run](bool success, bool final) { SendReportMailResponse(success, final, run); };
    // Synchronously before the hand-over: the host ties the mail it is given next to this run.
    if (recorder)
        recorder->MailHandingOver(run->record->Id());
    if (m_spMailman->SendReportMail(mail, answer))
        return;
    // The files stay in the work folder: nothing was sent.
    QS_LOG(LogError, "%s, send report mail(from: %s, to: %s) failed.", "PluginQuorvexSrv::ExportFileAndSendMail",
           config.getSenderMailAddr().toLocal8Bit().constData(),
           config.getReceiverMailAddrs().join(QLatin1Char(';')).toLocal8Bit().constData());
    run->answer(QStringLiteral("-1"));
}

int PluginQuorvexSrv::ExportFile(const QString& destinationFolder, const QStringList& files, ReportRunRecord* record)
{
    static const char func[] = "PluginQuorvexSrv::ExportFile";
    const auto report = [record, &destinationFolder](const QString& file, const QString& error) {
        if (record && record->Recorder())
            record->Recorder()->FileExported(record->Id(), destinationFolder, QFileInfo(file).fileName(), error);
    };
    QString reason;
    if (!FolderAccess::make(destinationFolder, &reason)) {
        QS_LOG(LogError, "%s, Create destination path(%s) failed: %s", func, destinationFolder.toLocal8Bit().constData(),
               reason.toLocal8Bit().constData());
        for (const QString& file : files)
            report(file, QStringLiteral("cannot create the folder: %1").arg(reason));
        return 0;
    }
    int written = 0;
    for (const QString& file : files) {
        const QString target = destinationFolder + QLatin1Char('/') + QFileInfo(file).fileName();
        // Written beside the target and renamed over it once whole: a failed copy (a full disk)
        // leaves the file that was there.
        QFile source(file);
        QByteArray bytes;
        QString error;
        if (!source.open(QIODevice::ReadOnly) || (bytes = source.readAll()).size() != source.size())
            error = QStringLiteral("cannot read %1: %2").arg(file, source.errorString());
        else
            WholeFile::write(target, bytes, &error);
        if (!error.isEmpty()) {
            QS_LOG(LogError, "%s, Copy failed when exporting reports. src(%s), dest(%s): %s", func,
                   file.toLocal8Bit().constData(), destinationFolder.toLocal8Bit().constData(),
                   error.toLocal8Bit().constData());
            report(file, error);
        } else {
            report(file, QString());
            ++written;
        }
    }
    return written;
}

// One substitution pass: a "%2" inside a subscription's name stays as it is.
QString PluginQuorvexSrv::ComposeDailyReportSubject(const QString& name, const QDateTime& start)
{
    return QStringLiteral("%1(%2)").arg(name, start.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")));
}

QString PluginQuorvexSrv::ComposeWeeklyReportSubject(const QString& name, const QDateTime& start, const QDateTime& end)
{
    return QStringLiteral("%1(%2 - %3)")
        .arg(name, start.toString(QStringLiteral("yyyy/MM/dd")), end.toString(QStringLiteral("yyyy/MM/dd")));
}

void PluginQuorvexSrv::RemoveGeneratedFiles(ReportRun& run)
{
    static const char func[] = "PluginQuorvexSrv::RemoveGeneratedFiles";
    for (const QString& file : qAsConst(run.generatedFiles)) {
        if (!QFile::remove(file))
            QS_LOG(LogError, "%s, failed to remove this generated file(%s).", func, file.toLocal8Bit().constData());
    }
    run.generatedFiles.clear();
    // The folder held this run's files only; what else is left in it (a chart program's leftovers) goes too.
    if (!run.workFolder.isEmpty() && !QDir(run.workFolder).removeRecursively())
        QS_LOG(LogError, "%s, cannot remove the work folder %s", func, run.workFolder.toLocal8Bit().constData());
    // The last run out leaves the public folder as it found it (rmdir keeps a folder still in use).
    QDir().rmdir(RunFoldersRoot());
}

void PluginQuorvexSrv::SendReportMailResponse(bool success, bool final, const QSharedPointer<ReportRun>& run)
{
    RemoveGeneratedFiles(*run);
    run->answer(success ? QStringLiteral("0") : QStringLiteral("-1"), final);
}

QList<QVariant> PluginQuorvexSrv::GetHeatmapCameraQueryList(const QStringList& areaIds)
{
    QList<AreaInfo> areas;
    if (areaIds.isEmpty()) {
        if (!m_spVcaExpCollector->QueryAreaInfo(areas))
            return {};
    } else {
        for (const QString& areaId : areaIds) {
            AreaInfo area;
            if (m_spVcaExpCollector->QueryAreaInfoById(areaId, area))
                areas.append(area);
        }
    }
    QList<QVariant> cameras;
    for (const AreaInfo& area : qAsConst(areas)) {
        for (const RuleInfoOfCam& camera : area.ruleInfoOfCamList) {
            if (m_spHeatmapDataProvider->IsHeatmapCamera(camera.camID))
                cameras.append(QVariantMap { { QStringLiteral("camId"), camera.camID },
                                             { QStringLiteral("camName"), camera.camName },
                                             { QStringLiteral("areaName"), area.areaName } });
        }
    }
    return cameras;
}

HeatmapSnapshotGenerator* PluginQuorvexSrv::CreateSnapshotGenerator()
{
    return new HeatmapSnapshotGenerator;
}

void PluginQuorvexSrv::GenerateHeatmapSnapshot(const QSharedPointer<ReportRun>& run, const QVariant& data,
                                               const QDateTime& start, const QDateTime& end, int format)
{
    // A page costs about 100 MB: snapshots beyond the limit wait for a free one.
    m_waitingSnapshots.append([this, run, data, start, end, format] { StartHeatmapSnapshot(run, data, start, end, format); });
    StartWaitingSnapshots();
}

void PluginQuorvexSrv::StartWaitingSnapshots()
{
    // A snapshot that cannot start takes no slot, so the next one may.
    while (!m_waitingSnapshots.isEmpty() && m_drawingSnapshots < m_maxDrawingSnapshots)
        m_waitingSnapshots.takeFirst()();
}

void PluginQuorvexSrv::StartHeatmapSnapshot(const QSharedPointer<ReportRun>& run, const QVariant& data,
                                            const QDateTime& start, const QDateTime& end, int format)
{
    const QVariantMap map = data.toMap();
    const QString camera = QStringLiteral("%1(%2)").arg(map.value(QStringLiteral("camName")).toString(),
                                                        map.value(QStringLiteral("camId")).toString());
    HeatmapSnapshotGenerator* generator = nullptr;
    try {
        generator = CreateSnapshotGenerator();
    } catch (const std::exception& error) {
        QS_LOG(LogError, "%s, Create heatmap snapshot generator failed:%s", "PluginQuorvexSrv::GenerateHeatmapSnapshot",
               error.what());
        // Counted as a failed snapshot, so the run still delivers the others.
        HeatmapSnapshotDone(run, false, QString(), camera);
        return;
    }
    // A snapshot still drawing when the plug-in goes must go with it, never answer it later.
    generator->setParent(this);
    ++m_drawingSnapshots;
    connect(
        generator, &HeatmapSnapshotGenerator::snapshotIsDone, generator,
        [this, run, generator, camera](bool success, const QString& filePath) {
            const QSharedPointer<ReportRun> finished = run; // the connection and its captures go next
            const QString path = filePath;
            const QString name = camera;
            // Its page goes with it, and with the page its memory.
            generator->disconnect();
            generator->deleteLater();
            --m_drawingSnapshots;
            HeatmapSnapshotDone(finished, success, path, name);
            StartWaitingSnapshots();
        },
        Qt::DirectConnection);

    const QVariantMap fov = map.value(QStringLiteral("fov")).toMap();
    QImage picture = QImage::fromData(map.value(QStringLiteral("snapshot")).toByteArray());
    if (!picture.isNull())
        picture = picture.scaled(620, 620, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    const QPixmap background = QPixmap::fromImage(picture);
    generator->SetCameraData(fov.value(QStringLiteral("Width")).toInt(), fov.value(QStringLiteral("Height")).toInt(),
                             map.value(QStringLiteral("project")), map.value(QStringLiteral("translation")),
                             map.value(QStringLiteral("heatmapData")), background);
    generator->SetSnapshotInfo(map.value(QStringLiteral("areaName")).toString(),
                               map.value(QStringLiteral("camName")).toString(),
                               map.value(QStringLiteral("camId")).toString(), start.date(), end.date(), start.time(),
                               end.time());
    generator->SetTimeLimit(m_heatmapSnapshotTimeoutSeconds);
    generator->Generate(run->workFolder, HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT(format));
}

void PluginQuorvexSrv::GenerateHeatmapSnapshotDone(bool success, const QString& filePath)
{
    if (m_spReportRun)
        HeatmapSnapshotDone(m_spReportRun, success, filePath);
}

void PluginQuorvexSrv::HeatmapSnapshotDone(const QSharedPointer<ReportRun>& run, bool success, const QString& filePath,
                                           const QString& camera)
{
    if (success)
        run->generatedFiles.append(filePath);
    else
        run->missing.append(QStringLiteral("the heatmap snapshot of camera %1").arg(camera));
    if (++run->heatmapDone < run->heatmapTotal)
        return;
    // Not one snapshot could be made: say so rather than deliver nothing as a success.
    if (run->generatedFiles.isEmpty()) {
        QS_LOG(LogError, "%s, no heatmap snapshot of config %s could be made", "PluginQuorvexSrv::HeatmapSnapshotDone",
               run->configId.toLocal8Bit().constData());
        RemoveGeneratedFiles(*run);
        run->answer(QStringLiteral("-1"));
        return;
    }
    const ReportConfig* config = m_spReportConfigManager->GetConfig(run->configId);
    if (!config) {
        RemoveGeneratedFiles(*run);
        run->answer(QStringLiteral("-1"));
        return;
    }
    ExportFileAndSendMail(*config, run);
}
