#pragma once

#include "IHeatmapDrawingEngine.h"

#include <QSharedPointer>
#include <QUrl>

class CameraProxyObject;
class QWebChannel;
class QWebEngineView;

// Draws heatmap layers in heatmapdrawing/heatmap_report.html beside the application, loaded into
// an off-screen browser view that reaches the page's "camObj" through a web channel.
class HeatmapDrawingEngine : public IHeatmapDrawingEngine
{
    Q_OBJECT

public:
    HeatmapDrawingEngine();
    ~HeatmapDrawingEngine() override;
    Q_DISABLE_COPY(HeatmapDrawingEngine)

    bool IsReady() const override;
    bool Draw(HeatmapSnapshotGeneratorCommon::HeatmapType type, int fovWidth, int fovHeight,
              const QVariant& project, const QVariant& translation, const QVariant& heatmapData,
              int openGlMode) override;

    // The page of an application in applicationFolder ("." when that is empty).
    static QUrl PageUrl(const QString& applicationFolder);

private:
    bool m_ready = false;
    bool m_busy = false;
    QSharedPointer<QWebEngineView> m_spView;
    QSharedPointer<QWebChannel> m_spChannel;
    QSharedPointer<CameraProxyObject> m_spProxy;
};
