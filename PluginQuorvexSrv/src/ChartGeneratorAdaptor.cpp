#include "ChartGeneratorAdaptor.h"

#include "AreaReportForRendering.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <QTime>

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
    QProcess process;

    QStringList Run(const QString& formOption, const QStringList& dayArguments,
                    const QList<AreaReportForRendering>& areas, const QTime& startTime, const QTime& endTime,
                    const QString& outputFolder, HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format,
                    int intervalMinutes);
};

namespace {

// The chart program may take long for a month of many areas; the host waits, by design.
constexpr int runTimeoutMs = 30 * 60 * 1000;

} // namespace

QStringList ChartGeneratorAdaptor::Private::Run(const QString& formOption, const QStringList& dayArguments,
                                                const QList<AreaReportForRendering>& areas, const QTime& startTime,
                                                const QTime& endTime, const QString& outputFolder,
                                                HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format,
                                                int intervalMinutes)
{
    QDir().mkpath(outputFolder);

    const QString dataFilePath = outputFolder + QDir::separator() + QStringLiteral("temp");
    QFile dataFile(dataFilePath);
    // Binary mode: the program expects "\n" line ends on every platform.
    if (dataFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTextStream stream(&dataFile);
        stream.setCodec("UTF-8");
        for (const AreaReportForRendering& area : areas)
            stream << area.toRenderingText();
        stream.flush();
        dataFile.close();
    }

    QStringList arguments { formOption, dataFileOption, dataFilePath };
    arguments << dayArguments << startTimeOption << QString::number(startTime.msecsSinceStartOfDay()) << endTimeOption
              << QString::number(endTime.msecsSinceStartOfDay()) << savePathOption << outputFolder << formatOption
              << QString::number(int(format)) << intervalOption << QString::number(intervalMinutes);

    // A run that outlived the last wait would make start() refuse and leave its output to be
    // read as this run's.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    // Messages of the program reach the host's standard error instead of piling up unread.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(programPath, arguments, QIODevice::ReadWrite);
    process.waitForFinished(runTimeoutMs);
    const QStringList paths = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('|'));

    QFile::remove(dataFilePath);
    return paths;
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

QStringList ChartGeneratorAdaptor::GenerateDailyChart(const QList<AreaReportForRendering>& areas, const QDate& date,
                                                      const QTime& startTime, const QTime& endTime,
                                                      const QString& outputFolder,
                                                      HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format,
                                                      int intervalMinutes)
{
    const QStringList dayArguments { d->dateOption, QString::number(date.toJulianDay()) };
    return d->Run(d->dailyOption, dayArguments, areas, startTime, endTime, outputFolder, format, intervalMinutes);
}

QStringList ChartGeneratorAdaptor::GenerateDaysChart(const QList<AreaReportForRendering>& areas,
                                                     const QDate& startDate, const QDate& endDate,
                                                     const QTime& startTime, const QTime& endTime,
                                                     const QString& outputFolder,
                                                     HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format,
                                                     int intervalMinutes)
{
    const QStringList dayArguments { d->startDateOption, QString::number(startDate.toJulianDay()), d->endDateOption,
                                     QString::number(endDate.toJulianDay()) };
    return d->Run(d->daysOption, dayArguments, areas, startTime, endTime, outputFolder, format, intervalMinutes);
}
