#pragma once

#include "RuleInfoOfCam.h"

#include <QList>
#include <QString>
#include <QVariant>

// One counting area as the people-counting plug-in describes it.
struct AreaInfo
{
    QString areaID;
    QString areaName;
    QString stationRelayPath; // owning station; empty for this station
    QList<RuleInfoOfCam> ruleInfoOfCamList;

    // The form the area travels in inside a relayed area query.
    QVariant toVariant() const;
    // Overwrites every member; absent keys read as empty.
    void fromVariant(const QVariant& variant);
};
