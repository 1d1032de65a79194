#pragma once

#include "IHeatmapDataProvider.h"
#include "ISimpleHTTPClient.h"

#include <QObject>
#include <QSharedPointer>

class ILocalPluginCommunication;
class ITezaTunnelClient;

// Heatmap data of the site's cameras. Every data request is answered exactly once, later,
// from the event loop.
class HeatmapDataProvider : public QObject, public IHeatmapDataProvider
{
    Q_OBJECT
public:
    HeatmapDataProvider(ITezaTunnelClient* tunnelClient, ILocalPluginCommunication* localCommunication,
                        QSharedPointer<ISimpleHTTPClient> httpClient);
    ~HeatmapDataProvider() override;
    Q_DISABLE_COPY(HeatmapDataProvider)

    bool GetCameraFOV(const QString& camId, HeatmapDataCallback callback) override;
    bool GetCameraHeight(const QString& camId, HeatmapDataCallback callback) override;
    bool GetCameraMatrix(const QString& camId, HeatmapDataCallback callback) override;
    bool GetTranslationToMaster(const QString& camId, HeatmapDataCallback callback) override;
    bool GetHeatmapData(const QVariantMap& query, HeatmapDataCallback callback) override;
    bool GetCameraSnapshot(const QString& camId, HeatmapDataCallback callback) override;
    bool GetIsHeatmap(const QString& camId, HeatmapDataCallback callback) override;
    bool GetAllData(const QVariantMap& query, HeatmapDataCallback callback) override;
    bool IsHeatmapCamera(const QString& camId) override;

private:
    bool answerLater(const QString& camId, bool ok, const QVariant& data, HeatmapDataCallback callback);

    ITezaTunnelClient* m_tunnelClient;
    ILocalPluginCommunication* m_localCommunication;
    QSharedPointer<ISimpleHTTPClient> m_httpClient;
};
