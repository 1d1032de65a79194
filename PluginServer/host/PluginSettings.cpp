#include "PluginSettings.h"

// Answers only the one plug-in id it serves, mapping four report keys to the values last given by
// setReports; any other id or key gets an invalid QVariant.
QVariant PluginSettings::GetPluginSetting(const QString& pluginId, const QString& key) const
{
    if (pluginId != QLatin1String(PluginQuorvexCommon::PluginId))
        return QVariant();
    using namespace PluginQuorvexCommon::Setting;
    if (key == QLatin1String(HeatmapSnapshotTimeoutSeconds))
        return m_reports.heatmapSnapshotTimeoutSeconds;
    if (key == QLatin1String(HeatmapDrawingLimit))
        return m_reports.heatmapDrawingLimit;
    if (key == QLatin1String(ChartTimeoutSeconds))
        return m_reports.chartTimeoutSeconds;
    if (key == QLatin1String(CatchUpDays))
        return m_reports.catchUpDays;
    return QVariant();
}
