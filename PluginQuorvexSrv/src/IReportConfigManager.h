#pragma once

#include "IRawDataObject.h"
#include "ReportConfig.h"

#include <QList>
#include <QString>
#include <QVariant>

// The list of report subscriptions, stored as one blob through the host.
class IReportConfigManager : public IRawDataObject
{
public:
    ~IReportConfigManager() override = default;
    virtual void AddConfig(const QVariant& data) = 0;
    virtual bool UpdateConfig(const QString& id, const QVariant& data) = 0;
    virtual void DeleteConfig(const QString& id) = 0;
    // Points into the list; valid until the list changes.
    virtual ReportConfig* GetConfig(const QString& id) = 0;
    virtual QList<QVariant> GetReportConfigMaps() = 0;
    virtual QList<ReportConfig> GetReportConfigList() = 0;
};
