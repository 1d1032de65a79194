#pragma once

#include "IReportConfigManager.h"
#include "ReportConfig.h"

#include <QByteArray>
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
    void RestoreReportConfigList(const QList<ReportConfig>& configs) override;
    QByteArray BlobToKeep() const override;
    void ForgetBlobToKeep() override;
    bool ReadOlderFormat() const override;
    bool ReadNothingStored() const override;
    void ForgetLastRead() override;

private:
    // Each reads from the blob's own stream and returns false when the blob could not be read
    // whole; the records read before the fault stay in the list.
    bool ReadReportDataWithOldVersion(QDataStream& stream, signed char version, const QByteArray& blob);
    bool ReadReportDataWithVersion03(QDataStream& stream);
    bool ReadReportDataWithVersion04(QDataStream& stream);
    bool ReadReportDataWithVersion05(QDataStream& stream);
    bool ReadReportDataWithCurrentVersion(QDataStream& stream);
    bool ReadListRecords(QDataStream& stream, qint8 version);

    void appendFromMap(const QVariantMap& map);
    int indexOf(const QString& id) const;

    QList<ReportConfig> m_configs;
    QByteArray m_blobToKeep;
    bool m_readOlderFormat = false;
    bool m_readNothingStored = false;
};
