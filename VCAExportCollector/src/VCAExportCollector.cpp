#include "VCAExportCollector.h"

VCAExportCollector::VCAExportCollector() = default;

VCAExportCollector::~VCAExportCollector() = default;

bool VCAExportCollector::Init(IFrameworkTools* /*tools*/, const QString& pluginId, const QString& name)
{
    ownPluginId = pluginId;
    requestName = name;
    return true;
}
