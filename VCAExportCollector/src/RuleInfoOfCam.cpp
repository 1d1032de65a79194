/*
 * Converts a camera's id, name and selected rule names to and from the map nested inside a relayed
 * AreaInfo.
 */
#include "RuleInfoOfCam.h"

#include <QVariantList>
#include <QVariantMap>

QVariant RuleInfoOfCam::toVariant() const
{
    QVariantList rules;
    rules.reserve(ruleNameList.size());
    for (const QString& rule : ruleNameList)
        rules.append(rule);
    return QVariantMap {
        { QStringLiteral("camID"), camID },
        { QStringLiteral("camName"), camName },
        { QStringLiteral("ruleNameList"), rules },
    };
}

void RuleInfoOfCam::fromVariant(const QVariant& variant)
{
    const QVariantMap map = variant.toMap();
    camID = map.value(QStringLiteral("camID")).toString();
    camName = map.value(QStringLiteral("camName")).toString();
    // Cleared first so the list is replaced, not extended. An element that cannot convert to text
    // reads as an empty rule name.
    ruleNameList.clear();
    for (const QVariant& rule : map.value(QStringLiteral("ruleNameList")).toList())
        ruleNameList.append(rule.toString());
}
