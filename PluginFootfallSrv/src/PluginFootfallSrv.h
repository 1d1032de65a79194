#pragma once

#include "FootfallArea.h"
#include "IPluginObjectBase.h"

#include <QList>

// The people-counting plug-in's one object. It owns the site's counting areas, which the host
// hands over with setSite once the plug-ins are loaded, and answers other plug-ins' lookups of
// them through the host's local plug-in communication.
class PluginFootfallSrv : public IPluginObjectBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID PLUGIN_SERVER_INTERFACE_ID FILE "PluginFootfallSrv.json")
    Q_INTERFACES(IPluginObjectBase)

public:
    PluginFootfallSrv() = default;
    ~PluginFootfallSrv() override = default;
    Q_DISABLE_COPY(PluginFootfallSrv)

    bool InitialPluginBase(IFrameworkTools* tools) override;
    void Request(const QString& name, const QVariant& params, const RequestSenderInfo& sender,
                 ResponseCallback callback) override;
    void RequestBlock(const QString& name, const QVariant& params, const RequestSenderInfo& sender,
                      IResponser& responser) override;
    void SubscribeEventBlock(const QString& eventName, const QString& subscriberName, const QVariant& params,
                             const RequestSenderInfo& sender, IResponser& responser) override;
    void UnsubscribeEventBlock(const QString& eventName, const QVariant& params, IResponser& responser) override;

    // Replaces the areas with those of site["areas"] (see FootfallArea::fromSiteMap). A site with
    // a malformed area, or two areas of one id, is refused as a whole and the areas stay.
    Q_INVOKABLE bool setSite(const QVariantMap& site);
    // Every area, in site order: a list of maps of "areaID", "areaName", "stationRelayPath" and
    // "selectedRules", the cameras as maps of "camIDRole", "nameRole" and "ruleInfoListRole",
    // each rule a map of "name".
    Q_INVOKABLE QVariant queryAreaInfo() const;

private:
    QList<FootfallArea> m_areas;
};
