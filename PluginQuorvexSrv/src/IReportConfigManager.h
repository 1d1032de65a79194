#pragma once

#include "IRawDataObject.h"
#include "ReportConfig.h"

#include <QByteArray>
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

    // Puts back a list taken with GetReportConfigList, for a change that could not be stored.
    virtual void RestoreReportConfigList(const QList<ReportConfig>& configs) = 0;
    // The bytes of the last blob read that must be kept before the blob is replaced: one that could
    // not be read whole, of an unknown version, or of an older format. Empty when there are none.
    virtual QByteArray BlobToKeep() const { return QByteArray(); }
    virtual void ForgetBlobToKeep() {}
    // True when the last blob read was of an older format, converted whole into the list.
    virtual bool ReadOlderFormat() const { return false; }
    // True when the blob read since the last ForgetLastRead was empty: nothing has been stored yet.
    virtual bool ReadNothingStored() const { return false; }
    virtual void ForgetLastRead() {}
};
