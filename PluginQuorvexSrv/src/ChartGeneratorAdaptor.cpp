#include "ChartGeneratorAdaptor.h"

#include "AreaReportForRendering.h"
#include "QuorvexSrvLog.h"
#include "WholeFile.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTime>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <signal.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <unistd.h>
#endif

struct ChartGeneratorAdaptor::Private
{
    const QString daysOption = QStringLiteral("--days");
    const QString dailyOption = QStringLiteral("--daily");
    const QString dataFileOption = QStringLiteral("--renderingDataFilePath");
    const QString dateOption = QStringLiteral("--date");
    const QString startDateOption = QStringLiteral("--startDate");
    const QString endDateOption = QStringLiteral("--endDate");
    const QString startTimeOption = QStringLiteral("--startTime");
    const QString endTimeOption = QStringLiteral("--endTime");
    const QString savePathOption = QStringLiteral("--savePath");
    const QString formatOption = QStringLiteral("--format");
    const QString intervalOption = QStringLiteral("--interval");
    // Relative to the working directory, which the host sets to its install root.
#ifdef Q_OS_WIN
    const QString programPath = QStringLiteral("./PluginServer/ChartSnapshotRenderer.exe");
#else
    const QString programPath = QStringLiteral("./PluginServer/ChartSnapshotRenderer");
#endif
    int timeLimitSeconds = PluginQuorvexCommon::Setting::DefaultChartTimeoutSeconds;
    // Parent of the running programs: they go, stopped and unanswered, with the last copy.
    QObject programs;

    void Run(const QString& formOption, const QStringList& dayArguments, const QList<AreaReportForRendering>& areas,
             const QTime& startTime, const QTime& endTime, const QString& outputFolder,
             HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format, int intervalMinutes, ChartCallback done);
};

namespace {

// How much lower than the host's the chart program's scheduling priority is.
constexpr int ChartNiceness = 10;

// The chart program leads a process group of its own, so that stopping it stops whatever it
// started too (a browser, a converter), not only the program itself.
class ChartProcess : public QProcess
{
public:
    // Stops the program and everything of its group at once.
    void killGroup()
    {
#ifdef Q_OS_UNIX
        const qint64 pid = processId();
        if (pid > 0) {
            ::kill(-pid_t(pid), SIGKILL);
            return;
        }
#endif
        kill();
    }

protected:
    void setupChildProcess() override
    {
#ifdef Q_OS_UNIX
        ::setpgid(0, 0);
#endif
#ifdef Q_OS_LINUX
        // A host that is killed cannot stop the group; the program then goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
#ifdef Q_OS_UNIX
        // Charts are batch work: the host's answers to its clients come first on a busy machine.
        ::setpriority(PRIO_PROCESS, 0, ChartNiceness);
#endif
    }
};

// One run of the program: ends once, with the paths it printed or with the reason it failed.
class ChartRun : public QObject
{
public:
    ChartRun(QObject* parent, const QString& program, QString dataFilePath, int timeLimitSeconds,
             ChartGeneratorAdaptor::ChartCallback done)
        : QObject(parent)
        , m_program(program)
        , m_dataFilePath(std::move(dataFilePath))
        , m_timeLimitSeconds(timeLimitSeconds)
        , m_done(std::move(done))
    {
        // Messages of the program reach the host's standard error instead of piling up unread.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                finish({}, QStringLiteral("cannot be started: %1").arg(m_process.errorString()));
        });
        connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                [this](int exitCode, QProcess::ExitStatus status) { onFinished(exitCode, status); });
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_timedOut = true;
            m_process.killGroup();
        });
    }

    ~ChartRun() override
    {
        // Stopped with its owner: no answer, and no program left running.
        m_process.disconnect(this);
        if (m_process.state() != QProcess::NotRunning) {
            m_process.killGroup();
            if (!m_process.waitForFinished(5000))
                QS_LOG(LogError, "%s, the chart program %s did not end within 5 s of being stopped",
                       "ChartGeneratorAdaptor::Run", QDir::toNativeSeparators(m_program).toLocal8Bit().constData());
        }
        QFile::remove(m_dataFilePath);
    }

    void start(const QStringList& arguments)
    {
        m_timer.start(m_timeLimitSeconds * 1000);
        m_process.start(m_program, arguments, QIODevice::ReadOnly);
    }

    // Ends without running the program; answered from the event loop, as a run would be.
    void refuse(const QString& failure)
    {
        QTimer::singleShot(0, this, [this, failure] { finish({}, failure); });
    }

private:
    void onFinished(int exitCode, QProcess::ExitStatus status)
    {
        const QByteArray output = m_process.readAllStandardOutput();
        const QStringList paths = QString::fromUtf8(output).split(QLatin1Char('|'));
        if (m_timedOut)
            finish(paths, QStringLiteral("ran longer than %1 s and was stopped").arg(m_timeLimitSeconds));
        else if (status != QProcess::NormalExit)
            finish(paths, QStringLiteral("crashed"));
        else if (exitCode != 0)
            finish(paths, QStringLiteral("exited with code %1").arg(exitCode));
        else if (output.trimmed().isEmpty())
            finish(paths, QStringLiteral("printed no image paths"));
        else
            finish(paths, QString());
    }

    void finish(const QStringList& paths, const QString& failure)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_timer.stop();
        QFile::remove(m_dataFilePath);
        if (!failure.isEmpty())
            QS_LOG(LogError, "%s, the chart program %s %s", "ChartGeneratorAdaptor::Run",
                   QDir::toNativeSeparators(m_program).toLocal8Bit().constData(), failure.toLocal8Bit().constData());
        const QStringList images = paths.isEmpty() ? QStringList { QString() } : paths;
        const ChartGeneratorAdaptor::ChartCallback done = m_done;
        deleteLater();
        if (done)
            done(images, failure.isEmpty());
    }

    ChartProcess m_process;
    QTimer m_timer;
    QString m_program;
    QString m_dataFilePath;
    int m_timeLimitSeconds;
    ChartGeneratorAdaptor::ChartCallback m_done;
    bool m_timedOut = false;
    bool m_finished = false;
};

} // namespace

void ChartGeneratorAdaptor::Private::Run(const QString& formOption, const QStringList& dayArguments,
                                         const QList<AreaReportForRendering>& areas, const QTime& startTime,
                                         const QTime& endTime, const QString& outputFolder,
                                         HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format, int intervalMinutes,
                                         ChartCallback done)
{
    QDir().mkpath(outputFolder);

    const QString dataFilePath = outputFolder + QDir::separator() + QStringLiteral("temp");
    // Binary mode: the program expects "\n" line ends on every platform.
    QByteArray data;
    for (const AreaReportForRendering& area : areas)
        data += area.toRenderingText().toUtf8();
    QString error;
    // A data file cut short (a full disk) would draw wrong charts: the program is not started.
    const bool written = WholeFile::writeScratch(dataFilePath, data, &error);

    QStringList arguments { formOption, dataFileOption, dataFilePath };
    arguments << dayArguments << startTimeOption << QString::number(startTime.msecsSinceStartOfDay()) << endTimeOption
              << QString::number(endTime.msecsSinceStartOfDay()) << savePathOption << outputFolder << formatOption
              << QString::number(int(format)) << intervalOption << QString::number(intervalMinutes);

    auto* run = new ChartRun(&programs, programPath, dataFilePath, timeLimitSeconds, std::move(done));
    if (written)
        run->start(arguments);
    else
        run->refuse(QStringLiteral("was not started: %1").arg(error));
}

ChartGeneratorAdaptor::ChartGeneratorAdaptor()
    : d(QSharedPointer<Private>::create())
{
}

ChartGeneratorAdaptor::ChartGeneratorAdaptor(const ChartGeneratorAdaptor& other) = default;
ChartGeneratorAdaptor& ChartGeneratorAdaptor::operator=(const ChartGeneratorAdaptor& other) = default;
ChartGeneratorAdaptor::ChartGeneratorAdaptor(ChartGeneratorAdaptor&& other) noexcept = default;
ChartGeneratorAdaptor& ChartGeneratorAdaptor::operator=(ChartGeneratorAdaptor&& other) noexcept = default;
ChartGeneratorAdaptor::~ChartGeneratorAdaptor() = default;

void ChartGeneratorAdaptor::SetTimeLimit(int seconds)
{
    if (seconds > 0)
        d->timeLimitSeconds = seconds;
}

int ChartGeneratorAdaptor::TimeLimit() const
{
    return d->timeLimitSeconds;
}

void ChartGeneratorAdaptor::GenerateDailyChart(const QList<AreaReportForRendering>& areas, const QDate& date,
                                               const QTime& startTime, const QTime& endTime,
                                               const QString& outputFolder,
                                               HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format,
                                               int intervalMinutes, ChartCallback done)
{
    const QStringList dayArguments { d->dateOption, QString::number(date.toJulianDay()) };
    d->Run(d->dailyOption, dayArguments, areas, startTime, endTime, outputFolder, format, intervalMinutes,
           std::move(done));
}

void ChartGeneratorAdaptor::GenerateDaysChart(const QList<AreaReportForRendering>& areas, const QDate& startDate,
                                              const QDate& endDate, const QTime& startTime, const QTime& endTime,
                                              const QString& outputFolder,
                                              HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format,
                                              int intervalMinutes, ChartCallback done)
{
    const QStringList dayArguments { d->startDateOption, QString::number(startDate.toJulianDay()), d->endDateOption,
                                     QString::number(endDate.toJulianDay()) };
    d->Run(d->daysOption, dayArguments, areas, startTime, endTime, outputFolder, format, intervalMinutes,
           std::move(done));
}
