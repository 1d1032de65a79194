#include "HeatmapDataProvider.h"

#include <QTimer>

// No camera of this site records heatmaps yet: every camera says no and every data request
// is answered with a failure.

HeatmapDataProvider::HeatmapDataProvider(ITezaTunnelClient* tunnelClient, ILocalPluginCommunication* localCommunication,
                                         QSharedPointer<ISimpleHTTPClient> httpClient)
    : m_tunnelClient(tunnelClient)
    , m_localCommunication(localCommunication)
    , m_httpClient(std::move(httpClient))
{
}

HeatmapDataProvider::~HeatmapDataProvider() = default;

bool HeatmapDataProvider::answerLater(const QString& camId, bool ok, const QVariant& data, HeatmapDataCallback callback)
{
    if (!callback)
        return false;
    QTimer::singleShot(0, this, [camId, ok, data, callback] { callback(ok, camId, data); });
    return true;
}

bool HeatmapDataProvider::GetCameraFOV(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(camId, false, QVariant(), std::move(callback));
}

bool HeatmapDataProvider::GetCameraHeight(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(camId, false, QVariant(), std::move(callback));
}

bool HeatmapDataProvider::GetCameraMatrix(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(camId, false, QVariant(), std::move(callback));
}

bool HeatmapDataProvider::GetTranslationToMaster(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(camId, false, QVariant(), std::move(callback));
}

bool HeatmapDataProvider::GetHeatmapData(const QVariantMap& query, HeatmapDataCallback callback)
{
    return answerLater(query.value(QStringLiteral("camId")).toString(), false, QVariant(), std::move(callback));
}

bool HeatmapDataProvider::GetCameraSnapshot(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(camId, false, QVariant(), std::move(callback));
}

bool HeatmapDataProvider::GetIsHeatmap(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(camId, true, IsHeatmapCamera(camId), std::move(callback));
}

bool HeatmapDataProvider::GetAllData(const QVariantMap& query, HeatmapDataCallback callback)
{
    return answerLater(query.value(QStringLiteral("camId")).toString(), false, QVariantMap(), std::move(callback));
}

bool HeatmapDataProvider::IsHeatmapCamera(const QString& /*camId*/)
{
    return false;
}
