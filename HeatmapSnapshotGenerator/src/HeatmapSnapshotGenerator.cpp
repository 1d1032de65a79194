/*
 * Makes one heatmap snapshot file per run. Generate starts an optional time limit and asks the
 * drawing engine for the four layers one at a time, in DrawingOrder; if the engine is not ready
 * yet, it waits for webChannelReady. Each drawingDone adds a decoded layer and requests the next
 * one. After the fourth, the canvas composes the page, which is encoded and written to a file
 * named after the period, area, camera name and id. Fail and Finish both end a run once, so
 * snapshotIsDone is emitted a single time.
 */
#include "HeatmapSnapshotGenerator.h"

#include "HeatmapCanvas.h"
#include "HeatmapDrawingEngine.h"
#include "HeatmapSnapshotGeneratorLog.h"
#include "SafeNames.h"
#include "WholeFile.h"

#include <QBuffer>
#include <QImage>
#include <QTimer>

#include <exception>
#include <stdexcept>

using HeatmapSnapshotGeneratorCommon::HeatmapType;

namespace {

// The layers are requested in this order and land in this order on the page, since Compose walks
// them as stored.
const HeatmapType DrawingOrder[] = {
    HeatmapSnapshotGeneratorCommon::CustomerActivity,
    HeatmapSnapshotGeneratorCommon::DwellReport,
    HeatmapSnapshotGeneratorCommon::DurationOfStay,
    HeatmapSnapshotGeneratorCommon::NumberOfStay,
};
// Four entries, which is also the number of answers a run waits for.
constexpr int DrawingOrderSize = int(sizeof DrawingOrder / sizeof DrawingOrder[0]);

// The length of "data:image/png;base64,".
constexpr int DataUrlPrefixLength = 22;

// The OpenGL mode the page is told ("angle").
constexpr int PageOpenGlMode = 1;

void registerHeatmapType()
{
    // This is the same type name the proxy registers, so signal arguments of this type can be
    // carried between the objects.
    qRegisterMetaType<HeatmapType>("HeatmapSnapshotGeneratorCommon::HeatmapType");
}

// A separator in a name would put the file outside the folder, and a character the platform's
// file names cannot hold would fail the save.
QString fileNamePart(const QString& text)
{
    // Separators are removed by SafeNames. On Windows, each of the characters <>:"|?* then becomes
    // '_'.
    QString part = SafeNames::withoutSeparators(text);
#ifdef Q_OS_WIN
    for (QChar& c : part)
        if (QStringLiteral("<>:\"|?*").contains(c))
            c = QLatin1Char('_');
#endif
    return part;
}

} // namespace

HeatmapSnapshotGenerator::HeatmapSnapshotGenerator()
{
    registerHeatmapType();
    // A failure while building the engine, such as having no display, is logged and rethrown as
    // std::runtime_error, so the caller sees it from this constructor.
    try {
        m_spDrawingEngine.reset(new HeatmapDrawingEngine);
        m_spCanvas.reset(new HeatmapCanvas);
    } catch (const std::exception& e) {
        KORB_LOG(HeatmapSnapshotGeneratorLog(), LogError, "%s", e.what());
        throw std::runtime_error(e.what());
    }
    ConnectDrawingEngine();
}

// Takes a ready-made engine and canvas, so no browser view is built here.
HeatmapSnapshotGenerator::HeatmapSnapshotGenerator(QSharedPointer<IHeatmapDrawingEngine> drawingEngine,
                                                   QSharedPointer<IHeatmapCanvas> canvas)
    : m_spDrawingEngine(std::move(drawingEngine))
    , m_spCanvas(std::move(canvas))
{
    registerHeatmapType();
    ConnectDrawingEngine();
}

HeatmapSnapshotGenerator::~HeatmapSnapshotGenerator() = default;

void HeatmapSnapshotGenerator::ConnectDrawingEngine()
{
    IHeatmapDrawingEngine* engine = m_spDrawingEngine.data();
    // A direct connection, with the engine as context: OnDrawingDone runs inside the engine's
    // emit, after the engine has cleared its busy flag, so the Draw for the next layer is
    // accepted.
    connect(engine, &IHeatmapDrawingEngine::drawingDone, engine,
            [this](HeatmapType eType, const QByteArray& imageDataUrl) { OnDrawingDone(eType, imageDataUrl); },
            Qt::DirectConnection);
    connect(engine, &IHeatmapDrawingEngine::webChannelReady, this, [this] { OnWebChannelReady(); });
    connect(engine, &IHeatmapDrawingEngine::pageFailed, this, [this](const QString& reason) { Fail(reason); });
}

void HeatmapSnapshotGenerator::SetTimeLimit(int seconds)
{
    m_timeLimitSeconds = seconds;
}

void HeatmapSnapshotGenerator::Fail(const QString& reason)
{
    // Once the run has finished, a later failure, such as a time limit firing after success, is
    // neither logged nor reported.
    if (m_finished)
        return;
    KORB_LOG(HeatmapSnapshotGeneratorLog(), LogError, "%s, the heatmap snapshot of camera %s(%s) failed: %s",
             "HeatmapSnapshotGenerator::Fail", m_info.camName.toLocal8Bit().constData(),
             m_info.camId.toLocal8Bit().constData(), reason.toLocal8Bit().constData());
    Finish(false, QString());
}

void HeatmapSnapshotGenerator::Finish(bool success, const QString& filePath)
{
    if (m_finished)
        return;
    m_finished = true;
    // m_timeLimit stays null when no limit was set.
    if (m_timeLimit)
        m_timeLimit->stop();
    emit snapshotIsDone(success, filePath);
}

void HeatmapSnapshotGenerator::SetCameraData(int fovWidth, int fovHeight, const QVariant& project,
                                             const QVariant& translation, const QVariant& heatmapData,
                                             const QPixmap& background)
{
    m_fovWidth = fovWidth;
    m_fovHeight = fovHeight;
    m_project = project;
    m_translation = translation;
    m_heatmapData = heatmapData;
    m_info.background = background;
}

void HeatmapSnapshotGenerator::SetSnapshotInfo(const QString& areaName, const QString& camName,
                                               const QString& camId, const QDate& startDate,
                                               const QDate& endDate, const QTime& startTime,
                                               const QTime& endTime)
{
    m_info.areaName = areaName;
    m_info.camName = camName;
    m_info.camId = camId;
    m_info.startDate = startDate;
    m_info.endDate = endDate;
    m_info.startTime = startTime;
    m_info.endTime = endTime;
}

void HeatmapSnapshotGenerator::Generate(const QString& folder, HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format)
{
    m_outputFolder = folder;
    m_format = format;
    // A limit of zero or less means the run has no time limit.
    if (m_timeLimitSeconds > 0) {
        m_timeLimit = new QTimer(this);
        m_timeLimit->setSingleShot(true);
        connect(m_timeLimit, &QTimer::timeout, this, [this] {
            Fail(QStringLiteral("not done within %1 s").arg(m_timeLimitSeconds));
        });
        m_timeLimit->start(m_timeLimitSeconds * 1000);
    }
    // Before the page is ready, the first draw is remembered and started by OnWebChannelReady.
    if (!m_spDrawingEngine->IsReady()) {
        m_drawPending = true;
        return;
    }
    DrawLayer(DrawingOrder[0]);
}

void HeatmapSnapshotGenerator::DrawLayer(HeatmapType type)
{
    m_spDrawingEngine->Draw(type, m_fovWidth, m_fovHeight, m_project, m_translation, m_heatmapData, PageOpenGlMode);
}

void HeatmapSnapshotGenerator::OnWebChannelReady()
{
    if (!m_drawPending)
        return;
    DrawLayer(DrawingOrder[0]);
    m_drawPending = false;
}

void HeatmapSnapshotGenerator::OnDrawingDone(HeatmapType eType, const QByteArray& imageDataUrl)
{
    // A page answering once too often, or after the time limit, must not make a second snapshot.
    if (m_finished || m_info.layers.size() >= DrawingOrderSize)
        return;

    // Drops the 22-character data URL prefix and decodes the base64 that follows. Bytes that do
    // not decode as a picture give a null pixmap, and that layer is still kept.
    const QByteArray imageData = QByteArray::fromBase64(imageDataUrl.mid(DataUrlPrefixLength));
    HeatmapLayer layer;
    layer.type = eType;
    layer.pixmap = QPixmap::fromImage(QImage::fromData(imageData));
    m_info.layers.append(layer);

    // m_drawIndex follows the layer asked for: after the first answer it becomes 1 and DwellReport
    // is requested, up to 3 for NumberOfStay.
    if (m_info.layers.size() < DrawingOrderSize) {
        ++m_drawIndex;
        DrawLayer(DrawingOrder[m_drawIndex]);
        return;
    }

    m_drawIndex = 0;
    m_spCanvas->SetInfo(m_info);
    const QPixmap picture = m_spCanvas->Compose();
    // Any format other than SNAPSHOT_PNG is saved as jpg.
    const QString extension = m_format == HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG ? QStringLiteral("png")
                                                                                      : QStringLiteral("jpg");
    const QString path = MakeFileName(m_outputFolder, extension);
    // Encoded in memory, then written whole: saving straight to the file does not notice a full
    // disk and would deliver a cut picture.
    QBuffer encoded;
    encoded.open(QIODevice::WriteOnly);
    QString error;
    // A quality of -1 asks for the encoder's default.
    if (!picture.save(&encoded, m_format == HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG ? "PNG" : "JPG", -1))
        Fail(QStringLiteral("cannot encode %1").arg(path));
    else if (!WholeFile::writeScratch(path, encoded.data(), &error))
        Fail(error);
    else
        Finish(true, path);
}

QString HeatmapSnapshotGenerator::MakeFileName(const QString& folder, const QString& extension) const
{
    QString period;
    // For a date D, 2200 to 0600 gives "D_2200_(D+1)_0600" over midnight. 0000 to 2359 on D gives
    // "D_0000_2359". Two dates give "start_end". Each date is written as yyyyMMdd.
    if (m_info.startDate == m_info.endDate) {
        if (m_info.startTime > m_info.endTime) {
            period = QStringLiteral("%1_%2").arg(
                m_info.startDate.toString(QStringLiteral("yyyyMMdd_")) + m_info.startTime.toString(QStringLiteral("hhmm")),
                m_info.startDate.addDays(1).toString(QStringLiteral("yyyyMMdd_")) + m_info.endTime.toString(QStringLiteral("hhmm")));
        } else {
            period = QStringLiteral("%1_%2_%3").arg(m_info.startDate.toString(QStringLiteral("yyyyMMdd")),
                                                    m_info.startTime.toString(QStringLiteral("hhmm")),
                                                    m_info.endTime.toString(QStringLiteral("hhmm")));
        }
    } else {
        period = QStringLiteral("%1_%2").arg(m_info.startDate.toString(QStringLiteral("yyyyMMdd")),
                                             m_info.endDate.toString(QStringLiteral("yyyyMMdd")));
    }
    // The result has the form folder/period_area_camera(id)_heatmap.png, with each name passed
    // through fileNamePart.
    return QStringLiteral("%1/%2_%3_%4(%5)_heatmap.%6")
        .arg(folder, period, fileNamePart(m_info.areaName), fileNamePart(m_info.camName),
             fileNamePart(m_info.camId), extension);
}
