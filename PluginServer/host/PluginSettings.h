#pragma once

#include "IPluginSettings.h"
#include "SiteConfig.h"

// The site file's settings of the plug-ins, as the plug-ins ask for them.
class PluginSettings : public IPluginSettings
{
public:
    void setReports(const SiteReportSettings& reports) { m_reports = reports; }
    QVariant GetPluginSetting(const QString& pluginId, const QString& key) const override;

private:
    SiteReportSettings m_reports;
};
