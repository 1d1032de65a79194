#pragma once

#include <QObject>
#include <QString>

class IFrameworkTools;

// Collects one counting report per area of a report period, locally from the event database
// or through the relay from the area's own station.
class VCAExportCollector : public QObject
{
    Q_OBJECT
public:
    VCAExportCollector();
    ~VCAExportCollector() override;

    virtual bool Init(IFrameworkTools* tools, const QString& pluginId, const QString& requestName);

protected:
    QString ownPluginId;
    QString requestName;
};
