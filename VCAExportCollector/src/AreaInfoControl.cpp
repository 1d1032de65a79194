/*
 * Fetches the counting areas from the people-counting plug-in through the host's local plug-in
 * communication service. It turns the reply, a list of maps, into AreaInfo values. Each query
 * makes a fresh "queryAreaInfo" call. Until SetLocalPluginCommunication has been given a service,
 * every query fails. The reply uses other keys than the relay form, so it is read by areaFromReply
 * rather than AreaInfo::fromVariant.
 */
#include "AreaInfoControl.h"

#include "ILocalPluginCommunication.h"
#include "PluginQuorvexCommon.h"
#include "VCAExportCollectorLog.h"

#include <QVariantList>
#include <QVariantMap>

namespace {

// The people-counting plug-in's reply form differs from the relay form of AreaInfo.
AreaInfo areaFromReply(const QVariantMap& map)
{
    AreaInfo area;
    area.areaID = map.value(QStringLiteral("areaID")).toString();
    area.areaName = map.value(QStringLiteral("areaName")).toString();
    area.stationRelayPath = map.value(QStringLiteral("stationRelayPath")).toString();
    // Cameras come from "selectedRules", keyed by camIDRole and nameRole. Only the "name" of each
    // rule map is kept, in reply order.
    for (const QVariant& cameraElement : map.value(QStringLiteral("selectedRules")).toList()) {
        const QVariantMap cameraMap = cameraElement.toMap();
        RuleInfoOfCam camera;
        camera.camID = cameraMap.value(QStringLiteral("camIDRole")).toString();
        camera.camName = cameraMap.value(QStringLiteral("nameRole")).toString();
        for (const QVariant& rule : cameraMap.value(QStringLiteral("ruleInfoListRole")).toList())
            camera.ruleNameList.append(rule.toMap().value(QStringLiteral("name")).toString());
        area.ruleInfoOfCamList.append(camera);
    }
    return area;
}

} // namespace

void AreaInfoControl::SetLocalPluginCommunication(ILocalPluginCommunication* communication)
{
    localPluginCommunication = communication;
}

bool AreaInfoControl::InvokeQueryAreaInfo(QVariant& reply)
{
    // Without the host's service the people-counting plug-in cannot be reached at all.
    return localPluginCommunication
        && localPluginCommunication->InvokePluginMethod(QString::fromLatin1(PluginQuorvexCommon::FootfallPluginId),
                                                        "queryAreaInfo", Q_RETURN_ARG(QVariant, reply),
                                                        QList<QGenericArgument>());
}

bool AreaInfoControl::QueryAreaInfo(QList<AreaInfo>& areaInfoList)
{
    static const char func[] = "AreaInfoControl::QueryAreaInfo";
    KORB_LOG(VCAExportCollectorLog(), LogTrace, "%s, Enter", func);
    QVariant reply;
    bool result = InvokeQueryAreaInfo(reply);
    if (!result) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, Invoke Plugin Method PluginFootfallSrv::queryAreaInfo failed",
                 func);
    } else {
        // A reply that is not a list yields no areas yet still returns true. Areas are appended,
        // so entries already in the caller's list stay.
        for (const QVariant& element : reply.toList())
            areaInfoList.append(areaFromReply(element.toMap()));
    }
    KORB_LOG(VCAExportCollectorLog(), LogTrace, "%s, Leave", func);
    return result;
}

bool AreaInfoControl::QueryAreaInfoById(const QString& areaId, AreaInfo& areaInfo)
{
    QVariant reply;
    if (!InvokeQueryAreaInfo(reply)) {
        KORB_LOG(VCAExportCollectorLog(), LogError, "%s, Invoke Plugin Method PluginFootfallSrv::queryAreaInfo failed",
                 "AreaInfoControl::QueryAreaInfoById");
        return false;
    }
    for (const QVariant& element : reply.toList()) {
        const QVariantMap map = element.toMap();
        // The id is compared on the raw map, so only the matching area is converted. If two areas
        // share an id, the first one wins.
        if (map.value(QStringLiteral("areaID")).toString() == areaId) {
            areaInfo = areaFromReply(map);
            return true;
        }
    }
    // Also reached when the reply is not a list at all.
    return false;
}
