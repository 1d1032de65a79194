#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class IFrameworkTools;

// Sends the test mail and report mails through the host's service tunnel.
class IMailman : public QObject
{
public:
    virtual bool Init(IFrameworkTools* tools, const QString& pluginId) = 0;
    // completion: transport success, final flag, result code
    virtual bool SendTestMail(void* clientId, const QVariantMap& settings,
                              std::function<void(bool, bool, const QString&)> completion) = 0;
    // completion: sent with result "0", final flag
    virtual bool SendReportMail(const QVariantMap& mail, std::function<void(bool, bool)> completion) = 0;
};
