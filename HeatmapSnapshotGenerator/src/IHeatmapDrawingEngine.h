#pragma once

#include "PluginQuorvexCommon.h"

#include <QByteArray>
#include <QObject>
#include <QVariant>

// Draws one heatmap layer at a time and answers with it as a PNG data URL.
class IHeatmapDrawingEngine : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~IHeatmapDrawingEngine() override = default;

    virtual bool IsReady() const = 0;
    // False when the engine is not ready or a layer is still out; the request is then dropped.
    virtual bool Draw(HeatmapSnapshotGeneratorCommon::HeatmapType type, int fovWidth, int fovHeight,
                      const QVariant& project, const QVariant& translation, const QVariant& heatmapData,
                      int openGlMode) = 0;

signals:
    void webChannelReady();
    // The page cannot draw at all (it did not load); nothing asked of it will be answered.
    void pageFailed(const QString& reason);
    void drawingDone(HeatmapSnapshotGeneratorCommon::HeatmapType eType, const QByteArray& imageDataUrl);
};
