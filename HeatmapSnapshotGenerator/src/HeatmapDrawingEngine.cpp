/*
 * Hosts the drawing page in a hidden 620 by 620 browser view, joined through a web channel to a
 * CameraProxyObject registered as camObj. The engine becomes ready when the page calls
 * setWebChannelReady. Draw then clears the painter and passes the request to the proxy, and it
 * refuses further draws until the proxy's drawingDone arrives. That signal clears the busy flag
 * before it is forwarded. A failed page load before readiness is reported as pageFailed.
 */
#include "HeatmapDrawingEngine.h"

#include "CameraProxyObject.h"
#include "HeatmapSnapshotGeneratorLog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <stdexcept>

namespace {

// A browser view on a platform without a display ends the whole process (no OpenGL context);
// refuse it while that can still be handled.
QWebEngineView* makeView()
{
    // The check runs before any view exists, so the failure comes out as an exception from the
    // constructor.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        throw std::runtime_error("a heatmap page needs a display, and the " + platform.toStdString()
                                 + " platform has none: give the host an X display (DISPLAY, or Xvfb installed)");
    return new QWebEngineView;
}

} // namespace

// Members are built in declaration order, so if makeView throws, neither the channel nor the proxy
// is created.
HeatmapDrawingEngine::HeatmapDrawingEngine()
    : m_spView(makeView())
    , m_spChannel(new QWebChannel(this))
    , m_spProxy(new CameraProxyObject(this))
{
    m_spChannel->registerObject(QStringLiteral("camObj"), m_spProxy.data());

    m_spView->setUrl(PageUrl(QCoreApplication::applicationDirPath()));
    m_spView->page()->setWebChannel(m_spChannel.data());

    m_spView->setFixedSize(620, 620);
    m_spView->showMinimized();
    m_spView->setVisible(false);

    connect(m_spView.data(), &QWebEngineView::loadFinished, this, [this](bool ok) {
        // A failed load after the page has become ready is not reported.
        if (!ok && !m_ready)
            emit pageFailed(QStringLiteral("the page %1 did not load").arg(m_spView->url().toDisplayString()));
    });

    CameraProxyObject* proxy = m_spProxy.data();
    connect(proxy, &CameraProxyObject::webChannelReady, this, [this] {
        m_ready = true;
        emit webChannelReady();
    });
    connect(proxy, &CameraProxyObject::drawingDone, this,
            [this](HeatmapSnapshotGeneratorCommon::HeatmapType eType, const QByteArray& imageDataUrl) {
                // busy is cleared before the signal goes out, so a receiver connected directly can
                // call Draw for the next layer from inside its handler and be accepted.
                m_busy = false;
                emit drawingDone(eType, imageDataUrl);
            });
}

HeatmapDrawingEngine::~HeatmapDrawingEngine()
{
    // The page keeps a plain pointer to its channel: the view goes first, and takes the page.
    m_spView->page()->setWebChannel(nullptr);
    m_spView.reset();
    m_spChannel.reset();
    m_spProxy.reset();
}

bool HeatmapDrawingEngine::IsReady() const
{
    return m_ready;
}

bool HeatmapDrawingEngine::Draw(HeatmapSnapshotGeneratorCommon::HeatmapType type, int fovWidth, int fovHeight,
                                const QVariant& project, const QVariant& translation,
                                const QVariant& heatmapData, int openGlMode)
{
    // Draw while a drawing is running, or before the page is ready, is logged and returns false.
    // clearPainter is emitted before the new values are passed to the proxy.
    if (!m_busy && m_ready) {
        m_busy = true;
        emit m_spProxy->clearPainter();
        return m_spProxy->RequestDrawing(type, fovWidth, fovHeight, project, translation, heatmapData, openGlMode);
    }
    KORB_LOG(HeatmapSnapshotGeneratorLog(), LogError, "%s, Drawing not done", "HeatmapDrawingEngine::Draw");
    return false;
}

QUrl HeatmapDrawingEngine::PageUrl(const QString& applicationFolder)
{
    // An empty folder gives a file URL under ".".
    if (applicationFolder.isEmpty())
        return QUrl(QStringLiteral("file:///./heatmapdrawing/heatmap_report.html"));
    // fromLocalFile escapes what a folder name may hold and a URL may not ('#', '?', '%').
    return QUrl::fromLocalFile(applicationFolder + QStringLiteral("/heatmapdrawing/heatmap_report.html"));
}
