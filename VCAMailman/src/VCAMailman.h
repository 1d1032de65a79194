#pragma once

#include "IMailman.h"

class ITezaTunnelClient;

class VCAMailman : public IMailman
{
    Q_OBJECT
public:
    VCAMailman();

    bool Init(IFrameworkTools* tools, const QString& pluginId) override;
    bool SendTestMail(void* clientId, const QVariantMap& settings,
                      std::function<void(bool, bool, const QString&)> completion) override;
    bool SendReportMail(const QVariantMap& mail, std::function<void(bool, bool)> completion) override;

private:
    QString ownPluginId;
    ITezaTunnelClient* tunnelClient = nullptr;
};
