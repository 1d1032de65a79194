#pragma once

#include "IHeatmapDataProvider.h"
#include "ISimpleHTTPClient.h"

#include <QObject>
#include <QSharedPointer>
#include <QThreadPool>

#include <functional>
#include <memory>

class HeatmapStore;
class ILocalPluginCommunication;
class ITezaTunnelClient;

// Heatmap data of the site's heatmap cameras, read from the host's heatmap store in the data
// folder that PLUGINSERVER_DATA_DIR names. Every data request is read on a worker thread, so a
// camera with many samples does not hold up the event loop, and answered exactly once, later,
// from the event loop; never after the provider is destroyed.
class HeatmapDataProvider : public QObject, public IHeatmapDataProvider
{
    Q_OBJECT
public:
    static constexpr char DataDirVariable[] = "PLUGINSERVER_DATA_DIR";
    // The drawing page gets at most this many samples per camera; longer ranges are thinned.
    static constexpr int MaxSamples = 20000;

    HeatmapDataProvider(ITezaTunnelClient* tunnelClient, ILocalPluginCommunication* localCommunication,
                        QSharedPointer<ISimpleHTTPClient> httpClient);
    // Drops the requests not started yet and waits for the ones being read.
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
    friend class HeatmapDataProviderPrivate;

    // Runs on a worker thread with the store (null when there is none).
    using Producer = std::function<QVariant(HeatmapStore* store, bool* ok)>;

    bool answerLater(const QString& camId, Producer produce, HeatmapDataCallback callback);
    // Null while the store cannot be opened; tried again on the next call. On the event loop.
    std::shared_ptr<HeatmapStore> store();

    ITezaTunnelClient* m_tunnelClient;
    ILocalPluginCommunication* m_localCommunication;
    QSharedPointer<ISimpleHTTPClient> m_httpClient;
    // Shared with the requests being read, so that opening another one never pulls it away
    // from under them.
    std::shared_ptr<HeatmapStore> m_store;
    QString m_lastStoreError; // logged once, not on every call
    // Ours, so that no read runs once the provider is gone, and each worker thread's connection
    // is closed with it, before QtSql closes every connection at exit.
    QThreadPool m_workers;
    std::function<void()> m_beforeRead; // see HeatmapDataProvider_p.h
};
