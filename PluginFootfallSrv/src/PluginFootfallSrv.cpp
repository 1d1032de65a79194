/*
 * Holds the site's counting areas and answers lookups of them; every named request or event
 * subscription that reaches it is answered as unknown with code "-1". setSite builds a whole new
 * list before it touches m_areas, so a refused site leaves the previous areas in place, and
 * queryAreaInfo reads m_areas in the order the site gave them.
 */
#include "PluginFootfallSrv.h"

#include "FootfallSrvLog.h"
#include "IResponser.h"

#include <QSet>

bool PluginFootfallSrv::InitialPluginBase(IFrameworkTools* /*tools*/)
{
    // Nothing to fetch: the areas arrive through setSite.
    return true;
}

void PluginFootfallSrv::Request(const QString& name, const QVariant& /*params*/, const RequestSenderInfo& /*sender*/,
                                ResponseCallback callback)
{
    FS_LOG(LogError, "%s, unknown request %s", "PluginFootfallSrv::Request", name.toLocal8Bit().constData());
    if (!callback)
        return;
    // Replies come from the event loop, never inside the request.
    QMetaObject::invokeMethod(
        this, [callback, name] { callback(true, QStringLiteral("-1"), name, QVariant()); }, Qt::QueuedConnection);
}

void PluginFootfallSrv::RequestBlock(const QString& name, const QVariant& /*params*/,
                                     const RequestSenderInfo& /*sender*/, IResponser& responser)
{
    FS_LOG(LogError, "%s, unknown request %s", "PluginFootfallSrv::RequestBlock", name.toLocal8Bit().constData());
    // The blocking form answers at once through the responser, with the same "-1" code.
    responser.SetResult(QStringLiteral("-1"), QStringLiteral("unknown request %1").arg(name));
}

void PluginFootfallSrv::SubscribeEventBlock(const QString& eventName, const QString& /*subscriberName*/,
                                            const QVariant& /*params*/, const RequestSenderInfo& /*sender*/,
                                            IResponser& responser)
{
    responser.SetResult(QStringLiteral("-1"), QStringLiteral("no event %1").arg(eventName));
}

void PluginFootfallSrv::UnsubscribeEventBlock(const QString& eventName, const QVariant& /*params*/,
                                              IResponser& responser)
{
    responser.SetResult(QStringLiteral("-1"), QStringLiteral("no event %1").arg(eventName));
}

bool PluginFootfallSrv::setSite(const QVariantMap& site)
{
    static const char func[] = "PluginFootfallSrv::setSite";
    QList<FootfallArea> areas;
    QSet<QString> ids;
    QString error;
    const QVariant areaList = site.value(QStringLiteral("areas"));
    // A value that is not a list is refused through error; an empty list is accepted and clears
    // the areas.
    if (areaList.userType() != QMetaType::QVariantList)
        error = QStringLiteral("the site has no list of areas");
    for (const QVariant& item : areaList.toList()) {
        FootfallArea area;
        // fromSiteMap has already written its reason into error, which the check below reports.
        if (!FootfallArea::fromSiteMap(item, &area, &error))
            break;
        // Ids must be unique: a second area with the id of an earlier one refuses the whole site.
        if (ids.contains(area.id)) {
            error = QStringLiteral("area %1 is given twice").arg(area.id);
            break;
        }
        ids.insert(area.id);
        areas.append(area);
    }
    if (!error.isEmpty()) {
        // The count logged is that of the areas kept, not of those read.
        FS_LOG(LogError, "%s, site refused, the %d areas stay: %s", func, m_areas.size(),
               error.toLocal8Bit().constData());
        return false;
    }
    // The only place the areas change, reached only when every area was read.
    m_areas = areas;
    // The station value is only logged; it plays no part in the areas.
    FS_LOG(LogInfo, "%s, %d areas of station %s", func, m_areas.size(),
           site.value(QStringLiteral("station")).toString().toLocal8Bit().constData());
    return true;
}

QVariant PluginFootfallSrv::queryAreaInfo() const
{
    QVariantList reply;
    for (const FootfallArea& area : m_areas)
        reply.append(area.toAreaInfo());
    return reply;
}
