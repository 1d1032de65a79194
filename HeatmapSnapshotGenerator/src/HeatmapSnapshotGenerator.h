#pragma once

#include "PluginQuorvexCommon.h"
#include "SnapshotInfo.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

class IHeatmapCanvas;
class QTimer;
class IHeatmapDrawingEngine;

// Turns one heatmap camera's data into one image file: has the four layers drawn one after the
// other, composes them and saves the picture into the given folder.
class HeatmapSnapshotGenerator : public QObject
{
    Q_OBJECT

public:
    // Builds its own drawing engine and canvas; throws std::runtime_error when they cannot be
    // built (the text is logged first).
    HeatmapSnapshotGenerator();
    // With the given engine and canvas (tests).
    HeatmapSnapshotGenerator(QSharedPointer<IHeatmapDrawingEngine> drawingEngine,
                             QSharedPointer<IHeatmapCanvas> canvas);
    ~HeatmapSnapshotGenerator() override;
    Q_DISABLE_COPY(HeatmapSnapshotGenerator)

    void SetCameraData(int fovWidth, int fovHeight, const QVariant& project, const QVariant& translation,
                       const QVariant& heatmapData, const QPixmap& background);
    void SetSnapshotInfo(const QString& areaName, const QString& camName, const QString& camId,
                         const QDate& startDate, const QDate& endDate, const QTime& startTime,
                         const QTime& endTime);
    // A snapshot not done this many seconds after Generate fails (0: no limit).
    void SetTimeLimit(int seconds);
    // Starts drawing; when the page is still loading, drawing starts once it is ready.
    void Generate(const QString& folder, HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT format);

signals:
    // Once per generator; filePath is empty when the picture could not be saved.
    void snapshotIsDone(bool success, const QString& filePath);

private:
    void ConnectDrawingEngine();
    void DrawLayer(HeatmapSnapshotGeneratorCommon::HeatmapType type);
    void OnWebChannelReady();
    void OnDrawingDone(HeatmapSnapshotGeneratorCommon::HeatmapType eType, const QByteArray& imageDataUrl);
    QString MakeFileName(const QString& folder, const QString& extension) const;
    // Ends the snapshot as failed, once, with a line naming the camera.
    void Fail(const QString& reason);
    void Finish(bool success, const QString& filePath);

    QSharedPointer<IHeatmapDrawingEngine> m_spDrawingEngine;
    QSharedPointer<IHeatmapCanvas> m_spCanvas;
    SnapshotInfo m_info;
    bool m_drawPending = false;
    int m_fovWidth = 0;
    int m_fovHeight = 0;
    QVariant m_project;
    QVariant m_translation;
    QVariant m_heatmapData;
    int m_drawIndex = 0;
    QString m_outputFolder;
    HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT m_format = HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG;
    int m_timeLimitSeconds = 0;
    QTimer* m_timeLimit = nullptr;
    bool m_finished = false;
};
