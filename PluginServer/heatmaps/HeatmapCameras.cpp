/*
 * Copies the site's heatmap cameras into the data folder's heatmap store, replacing its camera
 * list; count is set before the store is opened, so it holds the site's number even when opening
 * or replacing fails.
 */
#include "HeatmapCameras.h"

#include "HeatmapStore.h"
#include "SiteConfig.h"

bool HeatmapCameras::publish(const QString& dataDir, const SiteConfig& site, int* count, QString* error)
{
    QList<HeatmapStore::Camera> cameras;
    for (const SiteCamera& camera : site.heatmapCameras())
        cameras.append(HeatmapStore::Camera { camera.id, camera.name, camera.fovWidth, camera.fovHeight });
    *count = cameras.size();
    HeatmapStore store;
    return store.open(HeatmapStore::filePathIn(dataDir), error) && store.replaceCameras(cameras, error);
}
