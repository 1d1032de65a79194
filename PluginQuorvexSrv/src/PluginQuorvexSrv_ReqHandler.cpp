// Dispatch of the clients' requests.

#include "PluginQuorvexSrv.h"

#include "IResponser.h"
#include "QuorvexSrvLog.h"

void PluginQuorvexSrv::Request(const QString& name, const QVariant& /*params*/, const RequestSenderInfo& /*sender*/,
                               ResponseCallback callback)
{
    static const char func[] = "PluginQuorvexSrv::Request";
    QS_LOG(LogTrace, "%s, Enter", func);
    QS_LOG(LogUnsupported, "%s, not support request (%s)", func, name.toLocal8Bit().constData());
    if (callback)
        callback(true, QStringLiteral("-1"), QString(), QVariant());
    QS_LOG(LogTrace, "%s, Leave", func);
}

void PluginQuorvexSrv::RequestBlock(const QString& /*name*/, const QVariant& /*params*/,
                                    const RequestSenderInfo& /*sender*/, IResponser& /*responser*/)
{
    static const char func[] = "PluginQuorvexSrv::RequestBlock";
    QS_LOG(LogTrace, "%s, Enter", func);
    QS_LOG(LogTrace, "%s, Leave", func);
}
