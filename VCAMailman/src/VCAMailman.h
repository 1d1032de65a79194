#pragma once

#include "IMailman.h"

#include <QStringList>

class ITezaTunnelClient;

// Writes the test mail and the report mails as mail XML and hands them to the host's tunnel
// client as "SendMail" requests; the host's mail service sends them and answers later.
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
    void SendTestMailCallback(bool success, const QString& service, const QString& message,
                              const QString& resultCode, const QString& detail, bool final,
                              std::function<void(bool, bool, const QString&)> completion);
    void SendReportMailCallback(bool success, const QString& service, const QString& message,
                                const QString& resultCode, const QString& detail, bool final,
                                std::function<void(bool, bool)> completion);

    static QString contentLine(int kind, int chartFormat);
    static QString buildAttachedFileLines(const QStringList& files);
    static QString testMailXml(const QVariantMap& settings);
    static QString reportMailXml(const QVariantMap& mail);

    QString ownPluginId;
    ITezaTunnelClient* tunnelClient = nullptr;
};
