#pragma once

#include "AreaInfo.h"

#include <QList>
#include <QString>

class ILocalPluginCommunication;

// Asks the people-counting plug-in for the site's counting areas. Nothing is cached, so
// every lookup sees areas added or renamed since the last one.
class AreaInfoControl
{
public:
    AreaInfoControl() = default;

    // Not owned; the host keeps it alive while the plug-in lives.
    void SetLocalPluginCommunication(ILocalPluginCommunication* communication);

    // Appends every area of the reply; false only when the people-counting plug-in did not answer.
    bool QueryAreaInfo(QList<AreaInfo>& areaInfoList);
    // Fills areaInfo from the first area with that id; false (areaInfo untouched) when none matches.
    bool QueryAreaInfoById(const QString& areaId, AreaInfo& areaInfo);

private:
    bool InvokeQueryAreaInfo(QVariant& reply);

    ILocalPluginCommunication* localPluginCommunication = nullptr;
};
