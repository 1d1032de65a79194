#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

// ok, camera id, data; called once per request, later, from the event loop.
using HeatmapDataCallback = std::function<void(bool ok, const QString& camId, const QVariant& data)>;

// Heatmap data of the site's heatmap cameras.
class IHeatmapDataProvider
{
public:
    virtual bool GetCameraFOV(const QString& camId, HeatmapDataCallback callback) = 0;
    virtual bool GetCameraHeight(const QString& camId, HeatmapDataCallback callback) = 0;
    virtual bool GetCameraMatrix(const QString& camId, HeatmapDataCallback callback) = 0;
    virtual bool GetTranslationToMaster(const QString& camId, HeatmapDataCallback callback) = 0;
    virtual bool GetHeatmapData(const QVariantMap& query, HeatmapDataCallback callback) = 0;
    virtual bool GetCameraSnapshot(const QString& camId, HeatmapDataCallback callback) = 0;
    virtual bool GetIsHeatmap(const QString& camId, HeatmapDataCallback callback) = 0;
    // query: "camId", "startTimeStamp", "endTimeStamp" (seconds since the epoch)
    virtual bool GetAllData(const QVariantMap& query, HeatmapDataCallback callback) = 0;
    virtual bool IsHeatmapCamera(const QString& camId) = 0;
    virtual ~IHeatmapDataProvider() = default;
};
