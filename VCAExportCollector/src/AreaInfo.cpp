/*
 * Converts an area to and from the nested map form used in relayed area queries. Each camera goes
 * through RuleInfoOfCam in list order, so a round trip keeps the cameras in the same order.
 */
#include "AreaInfo.h"

#include <QVariantList>
#include <QVariantMap>

namespace {

// Stations already exchange the relay path under this spelling; it must not be corrected.
const char relayPathKey[] = "stationRelatPath";

} // namespace

QVariant AreaInfo::toVariant() const
{
    QVariantList cameras;
    cameras.reserve(ruleInfoOfCamList.size());
    for (const RuleInfoOfCam& camera : ruleInfoOfCamList)
        cameras.append(camera.toVariant());
    // These keys must match those fromVariant reads. The relay path key comes from relayPathKey,
    // so both directions use the same spelling.
    return QVariantMap {
        { QStringLiteral("areaID"), areaID },
        { QStringLiteral("areaName"), areaName },
        { QString::fromLatin1(relayPathKey), stationRelayPath },
        { QStringLiteral("ruleInfoOfCamList"), cameras },
    };
}

void AreaInfo::fromVariant(const QVariant& variant)
{
    const QVariantMap map = variant.toMap();
    areaID = map.value(QStringLiteral("areaID")).toString();
    areaName = map.value(QStringLiteral("areaName")).toString();
    stationRelayPath = map.value(QString::fromLatin1(relayPathKey)).toString();
    // Clearing first makes this a replacement rather than an append. A missing or non-list
    // "ruleInfoOfCamList" leaves the list empty.
    ruleInfoOfCamList.clear();
    for (const QVariant& element : map.value(QStringLiteral("ruleInfoOfCamList")).toList()) {
        RuleInfoOfCam camera;
        camera.fromVariant(element);
        ruleInfoOfCamList.append(camera);
    }
}
