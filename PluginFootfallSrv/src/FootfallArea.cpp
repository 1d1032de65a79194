/*
 * Turns one area of the host's site form into a FootfallArea and back out as the reply map other
 * plug-ins read. fromSiteMap checks the shape step by step and writes to area only after every
 * check has passed, so a refused read leaves the caller's area as it was. toAreaInfo renames the
 * fields to the role keys of the queryAreaInfo reply.
 */
#include "FootfallArea.h"

namespace {

bool isString(const QVariant& value)
{
    // An exact type check: a value that merely converts to a string, such as the number 7, does
    // not count.
    return value.userType() == QMetaType::QString;
}

} // namespace

bool FootfallArea::fromSiteMap(const QVariant& value, FootfallArea* area, QString* error)
{
    if (value.userType() != QMetaType::QVariantMap) {
        *error = QStringLiteral("an area is not a map");
        return false;
    }
    const QVariantMap map = value.toMap();
    FootfallArea result;
    result.id = map.value(QStringLiteral("id")).toString();
    // An id given as the number 7 is refused here even though toString would give "7"; an empty
    // string is refused too.
    if (!isString(map.value(QStringLiteral("id"))) || result.id.isEmpty()) {
        *error = QStringLiteral("an area has no id");
        return false;
    }
    // A missing name falls back to the id.
    result.name = map.value(QStringLiteral("name"), result.id).toString();
    result.relayPath = map.value(QStringLiteral("relayPath")).toString();
    const QVariant cameras = map.value(QStringLiteral("cameras"));
    // A missing "cameras" key is allowed: toList of an invalid QVariant is empty, so the area has
    // no cameras.
    if (cameras.isValid() && cameras.userType() != QMetaType::QVariantList) {
        *error = QStringLiteral("the cameras of area %1 are not a list").arg(result.id);
        return false;
    }
    for (const QVariant& item : cameras.toList()) {
        const QVariantMap cameraMap = item.toMap();
        FootfallCamera camera;
        camera.id = cameraMap.value(QStringLiteral("id")).toString();
        // An item that is not a map gives an empty map and so an empty id, so both cases end in
        // the same message.
        if (item.userType() != QMetaType::QVariantMap || camera.id.isEmpty()) {
            *error = QStringLiteral("a camera of area %1 has no id").arg(result.id);
            return false;
        }
        camera.name = cameraMap.value(QStringLiteral("name"), camera.id).toString();
        // Rules are taken as toStringList gives them, without checks of their own.
        camera.rules = cameraMap.value(QStringLiteral("rules")).toStringList();
        result.cameras.append(camera);
    }
    *area = result;
    return true;
}

QVariantMap FootfallArea::toAreaInfo() const
{
    QVariantList selectedRules;
    for (const FootfallCamera& camera : cameras) {
        QVariantList ruleInfoList;
        for (const QString& rule : camera.rules)
            ruleInfoList.append(QVariantMap { { QStringLiteral("name"), rule } });
        selectedRules.append(QVariantMap { { QStringLiteral("camIDRole"), camera.id },
                                           { QStringLiteral("nameRole"), camera.name },
                                           { QStringLiteral("ruleInfoListRole"), ruleInfoList } });
    }
    return QVariantMap { { QStringLiteral("areaID"), id },
                         { QStringLiteral("areaName"), name },
                         { QStringLiteral("stationRelayPath"), relayPath },
                         { QStringLiteral("selectedRules"), selectedRules } };
}
