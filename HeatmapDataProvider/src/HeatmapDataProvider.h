#pragma once

#include "IHeatmapDataProvider.h"
#include "ISimpleHTTPClient.h"

#include <QObject>
#include <QSharedPointer>

#include <functional>
#include <memory>

class HeatmapStore;
class ILocalPluginCommunication;
class ITezaTunnelClient;

// Heatmap data of the site's heatmap cameras, read from the host's heatmap store in the data
// folder that PLUGINSERVER_DATA_DIR names. Every data request is answered exactly once, later,
// from the event loop, with what the store holds at that moment.
class HeatmapDataProvider : public QObject, public IHeatmapDataProvider
{
    Q_OBJECT
public:
    static constexpr char DataDirVariable[] = "PLUGINSERVER_DATA_DIR";
    // The drawing page gets at most this many samples per camera; longer ranges are thinned.
    static constexpr int MaxSamples = 20000;

    HeatmapDataProvider(ITezaTunnelClient* tunnelClient, ILocalPluginCommunication* localCommunication,
                        QSharedPointer<ISimpleHTTPClient> httpClient);
    ~HeatmapDataProvider() override;
    Q_DISABLE_COPY(HeatmapDataProvider)

    bool GetCameraFOV(const QString& camId, HeatmapDataCallback callback) override;
    // No mounting height is recorded for any camera: always answered with a failure.
    bool GetCameraHeight(const QString& camId, HeatmapDataCallback callback) override;
    bool GetCameraMatrix(const QString& camId, HeatmapDataCallback callback) override;
    bool GetTranslationToMaster(const QString& camId, HeatmapDataCallback callback) override;
    bool GetHeatmapData(const QVariantMap& query, HeatmapDataCallback callback) override;
    bool GetCameraSnapshot(const QString& camId, HeatmapDataCallback callback) override;
    bool GetIsHeatmap(const QString& camId, HeatmapDataCallback callback) override;
    // Answers "fov" {"Width", "Height"}, "project", "translation", "heatmapData" (a list of
    // {"x", "y", "dwellSeconds"}) and "snapshot" (encoded picture bytes); a camera that is not
    // a heatmap camera, or a bad query, gets false and an empty map.
    bool GetAllData(const QVariantMap& query, HeatmapDataCallback callback) override;
    // False for every camera on a platform where the snapshots cannot be drawn (off-screen).
    bool IsHeatmapCamera(const QString& camId) override;

private:
    using Producer = std::function<QVariant(bool* ok)>;

    bool answerLater(const QString& camId, Producer produce, HeatmapDataCallback callback);
    // Null while the store cannot be opened; tried again on the next call.
    HeatmapStore* store();
    // The camera's record with its field of view filled in from its picture when not known.
    bool heatmapCamera(const QString& camId, const char* func, int* fovWidth, int* fovHeight);
    QVariant samples(const QVariantMap& query, const char* func, bool* ok);
    QVariant allData(const QVariantMap& query, bool* ok);

    ITezaTunnelClient* m_tunnelClient;
    ILocalPluginCommunication* m_localCommunication;
    QSharedPointer<ISimpleHTTPClient> m_httpClient;
    std::unique_ptr<HeatmapStore> m_store;
    QString m_lastStoreError; // logged once, not on every call
};
