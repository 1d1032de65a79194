/*
 * Holds what the drawing page should draw as properties it reads over the web channel, and turns
 * the page's calls back into signals. RequestDrawing works only after setWebChannelReady has been
 * called. It updates each changed value with its own notify signal, then emits infoChanged 100 ms
 * later as the cue to draw. heatmapPainted answers with drawingDone, tagged with the map type
 * stored at the last request.
 */
#include "CameraProxyObject.h"

#include <QJsonDocument>
#include <QTimer>

namespace {

// Modes 0 and 2 have their own names. Any other value, 1 included, gives "angle", which is also
// the name the constructor starts with.
QString openGlTypeName(int openGlMode)
{
    switch (openGlMode) {
    case 0:
        return QStringLiteral("desktop");
    case 2:
        return QStringLiteral("software");
    default:
        return QStringLiteral("angle");
    }
}

} // namespace

// project and translation start as empty JSON objects and heatmapData as an empty array, so a page
// that reads them before the first request gets a value of the expected shape.
CameraProxyObject::CameraProxyObject(QObject* parent)
    : QObject(parent)
    , m_qtOpenglType(QStringLiteral("angle"))
    , m_project(QJsonDocument::fromJson("{}").toVariant())
    , m_translation(QJsonDocument::fromJson("{}").toVariant())
    , m_heatmapData(QJsonDocument::fromJson("[]").toVariant())
{
    // The web channel marshals drawingDone's arguments by type name.
    qRegisterMetaType<HeatmapSnapshotGeneratorCommon::HeatmapType>("HeatmapSnapshotGeneratorCommon::HeatmapType");
}

bool CameraProxyObject::RequestDrawing(HeatmapSnapshotGeneratorCommon::HeatmapType type, int fovWidth,
                                       int fovHeight, const QVariant& project, const QVariant& translation,
                                       const QVariant& heatmapData, int openGlMode)
{
    if (!m_ready)
        return false;

    // Each value is stored and notified only when it differs, so the page gets no change signal
    // for a value it already has.
    if (m_mapType != int(type)) {
        m_mapType = int(type);
        emit mapTypeChanged();
    }
    if (m_camFovW != fovWidth) {
        m_camFovW = fovWidth;
        emit camFovWChanged();
    }
    if (m_camFovH != fovHeight) {
        m_camFovH = fovHeight;
        emit camFovHChanged();
    }
    if (m_project != project) {
        m_project = project;
        emit projectChanged();
    }
    if (m_translation != translation) {
        m_translation = translation;
        emit translationChanged();
    }
    if (m_heatmapData != heatmapData) {
        m_heatmapData = heatmapData;
        emit heatmapDataChanged();
    }
    const QString openGlType = openGlTypeName(openGlMode);
    if (m_qtOpenglType != openGlType) {
        m_qtOpenglType = openGlType;
        emit qtOpenglTypeChanged();
    }

    // this is the timer's context object, so the lambda does not run once the proxy is gone.
    QTimer::singleShot(100, this, [this] { emit infoChanged(); });
    return true;
}

void CameraProxyObject::setWebChannelReady()
{
    m_ready = true;
    emit webChannelReady();
}

void CameraProxyObject::drawingStarted()
{
}

// drawingDone carries m_mapType, the type of the last accepted request, whatever the page itself
// reports.
void CameraProxyObject::heatmapPainted(qlonglong pointsDrawn, const QVariant& statistics, const QByteArray& imageDataUrl)
{
    Q_UNUSED(pointsDrawn)
    Q_UNUSED(statistics)
    emit drawingDone(HeatmapSnapshotGeneratorCommon::HeatmapType(m_mapType), imageDataUrl);
}
