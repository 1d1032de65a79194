#pragma once

#include "PluginQuorvexCommon.h"

#include <QDate>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QTime>

// One drawn layer of a snapshot, of the type the page reported with it.
struct HeatmapLayer
{
    HeatmapSnapshotGeneratorCommon::HeatmapType type = HeatmapSnapshotGeneratorCommon::CustomerActivity;
    QPixmap pixmap;
};

// One camera's heatmap snapshot: its texts, its period, the camera picture and the layers.
struct SnapshotInfo
{
    QString areaName;
    QString camName;
    QString camId;
    QDate startDate;
    QDate endDate;
    QTime startTime;
    QTime endTime;
    QPixmap background;
    QList<HeatmapLayer> layers; // in arrival order
};
