#pragma once

#include "PluginQuorvexCommon.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>

// The object the drawing page sees as "camObj": what to draw as read-only properties, "draw now"
// and "clear" as signals, and the page's answers as invokable methods. The page relies on the
// names and the order of these declarations.
class CameraProxyObject : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int mapType READ mapType NOTIFY mapTypeChanged)
    Q_PROPERTY(int camFovW READ camFovW NOTIFY camFovWChanged)
    Q_PROPERTY(int camFovH READ camFovH NOTIFY camFovHChanged)
    Q_PROPERTY(QString qtOpenglType READ qtOpenglType NOTIFY qtOpenglTypeChanged)
    Q_PROPERTY(QVariant project READ project NOTIFY projectChanged)
    Q_PROPERTY(QVariant translation READ translation NOTIFY translationChanged)
    Q_PROPERTY(QVariant heatmapData READ heatmapData NOTIFY heatmapDataChanged)

public:
    explicit CameraProxyObject(QObject* parent);
    Q_DISABLE_COPY(CameraProxyObject)

    // Stores what changed, notifies it, and tells the page to draw 100 ms later, so that the
    // channel's batched property updates reach the page first. False before the page is ready.
    bool RequestDrawing(HeatmapSnapshotGeneratorCommon::HeatmapType type, int fovWidth, int fovHeight,
                        const QVariant& project, const QVariant& translation, const QVariant& heatmapData,
                        int openGlMode);

    int mapType() const { return m_mapType; }
    int camFovW() const { return m_camFovW; }
    int camFovH() const { return m_camFovH; }
    QString qtOpenglType() const { return m_qtOpenglType; }
    QVariant project() const { return m_project; }
    QVariant translation() const { return m_translation; }
    QVariant heatmapData() const { return m_heatmapData; }

signals:
    void mapTypeChanged();
    void camFovWChanged();
    void camFovHChanged();
    void qtOpenglTypeChanged();
    void projectChanged();
    void translationChanged();
    void heatmapDataChanged();
    void webChannelReady();
    void drawingDone(HeatmapSnapshotGeneratorCommon::HeatmapType eType, const QByteArray& imageDataUrl);
    void infoChanged();
    void clearPainter();

public:
    Q_INVOKABLE void setWebChannelReady();
    Q_INVOKABLE void drawingStarted();
    // The page's type is not trusted: the answer is for the layer that was asked for.
    Q_INVOKABLE void heatmapPainted(qlonglong pointsDrawn, const QVariant& statistics, const QByteArray& imageDataUrl);

private:
    bool m_ready = false;
    int m_mapType = 0;
    int m_camFovW = 0;
    int m_camFovH = 0;
    QString m_qtOpenglType;
    QVariant m_project;
    QVariant m_translation;
    QVariant m_heatmapData;
};
