#pragma once

#include <QString>

class SiteConfig;

// The site's heatmap cameras reach the heatmap data component, which runs inside the report
// plug-in, through the heatmap store of the data folder.
namespace HeatmapCameras {

// Makes the store of dataDir list exactly the heatmap cameras of this station's areas.
bool publish(const QString& dataDir, const SiteConfig& site, int* count, QString* error);

} // namespace HeatmapCameras
