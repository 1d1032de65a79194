#include "VCAMailman.h"

VCAMailman::VCAMailman() = default;

bool VCAMailman::Init(IFrameworkTools* /*tools*/, const QString& pluginId)
{
    ownPluginId = pluginId;
    return true;
}

bool VCAMailman::SendTestMail(void* /*clientId*/, const QVariantMap& /*settings*/,
                              std::function<void(bool, bool, const QString&)> /*completion*/)
{
    return false;
}

bool VCAMailman::SendReportMail(const QVariantMap& /*mail*/, std::function<void(bool, bool)> /*completion*/)
{
    return false;
}
