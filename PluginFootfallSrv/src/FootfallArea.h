#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

struct FootfallCamera
{
    QString id;
    QString name;
    QStringList rules;
};

// One counting area: the cameras and counting rules whose results make it up, and the relay
// path of the station that owns the cameras (empty for this station).
struct FootfallArea
{
    // Reads one area of the site form the host hands over: a map of "id", "name", "relayPath"
    // and "cameras", each camera a map of "id", "name" and "rules" (a list of rule names).
    static bool fromSiteMap(const QVariant& value, FootfallArea* area, QString* error);

    // One element of the queryAreaInfo reply.
    QVariantMap toAreaInfo() const;

    QString id;
    QString name;
    QString relayPath;
    QList<FootfallCamera> cameras;
};
