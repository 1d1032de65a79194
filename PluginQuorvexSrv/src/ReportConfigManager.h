#pragma once

#include "IReportConfigManager.h"
#include "ReportConfig.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

class QDataStream;

// Holds every subscription of the plug-in and turns the list into the stored blob and back.
// Older blobs are converted on reading; writing always produces the newest format.
class ReportConfigManager : public IReportConfigManager, public QObject
{
public:
    ReportConfigManager();
    ~ReportConfigManager() override;
    Q_DISABLE_COPY(ReportConfigManager)

    void ReadDataFromDataStream(QDataStream& stream) override;
    void WriteDataToDataStream(QDataStream& stream) const override;

    void AddConfig(const QVariant& data) override;
    bool UpdateConfig(const QString& id, const QVariant& data) override;
    void DeleteConfig(const QString& id) override;
    ReportConfig* GetConfig(const QString& id) override;
    QList<QVariant> GetReportConfigMaps() override;
    QList<ReportConfig> GetReportConfigList() override;

private:
    void ReadReportDataWithOldVersion(QDataStream& stream, signed char version);
    void ReadReportDataWithVersion03(QDataStream& stream);
    void ReadReportDataWithVersion04(QDataStream& stream);
    void ReadReportDataWithVersion05(QDataStream& stream);

    void appendFromMap(const QVariantMap& map);
    int indexOf(const QString& id) const;

    QList<ReportConfig> m_configs;
};
