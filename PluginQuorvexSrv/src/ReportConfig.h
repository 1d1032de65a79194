#pragma once

// One report subscription: the areas it covers, the report it makes, where the files go and
// on which schedules it runs. Filled only from a client map or from the stored stream.

#include "IRawDataObject.h"
#include "PluginQuorvexCommon.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QVariant>

class QDataStream;

class ReportConfig : public IRawDataObject
{
public:
    ReportConfig();
    ReportConfig(const ReportConfig& other) = default;
    ReportConfig& operator=(const ReportConfig& other) = default;
    ~ReportConfig() override;

    void ReadDataFromDataStream(QDataStream& stream) override;
    void WriteDataToDataStream(QDataStream& stream) const override;

    virtual QString getID() const;
    virtual PluginQuorvexCommon::ReportType getReportType();
    virtual QString getName() const;
    virtual QStringList getAreas() const;
    virtual bool NeedSendMail() const;
    virtual QString getSenderName() const;
    virtual QString getSenderMailAddr() const;
    virtual QStringList getReceiverMailAddrs() const;
    virtual bool NeedExportFiles() const;
    virtual QString getExportPath() const;
    virtual bool NeedExportChart() const;
    virtual PluginQuorvexCommon::ChartFormat getChartFormat();
    virtual bool NeedExportCSV() const;
    virtual bool HasSpecifyTimeFrame() const;
    virtual QTime getSpecifyStartTime() const;
    virtual QTime getSpecifyEndTime() const;
    virtual bool hasFrequentlyReport() const;
    virtual int getFrequency() const;
    virtual bool hasDailyReport() const;
    virtual QTime getDailyReportTime() const;
    virtual bool hasWeeklyReport() const;
    virtual int getWeeklyReportDay() const;
    virtual bool hasMonthlyReport() const;
    virtual PluginQuorvexCommon::MonthlyReportType getMonthlyReportType() const;
    virtual int getReportInterval() const;

    // Calendar-month types always fall due on the 1st, whatever day is stored.
    int getMonthlyReportDay() const;

    QMap<QString, QVariant> toMap() const;
    // Replaces every field; a key missing from the map resets its field.
    void fromMap(const QVariant& data);

    // Where report generation writes its files before delivery.
    static QString getPublicDownloadPathForAllUsers();
    // Where exported files go when a subscription names no export path.
    static QString getDefaultExportPath();

private:
    static QString getPublicPathForAllUsers();
    static QString getPublicDocumentPathForAllUsers();

    QString m_id;
    PluginQuorvexCommon::ReportType m_reportType;
    QString m_name;
    QStringList m_areas;
    bool m_sendMail;
    QString m_senderName;
    QString m_senderMailAddr;
    QStringList m_receiverMailAddrs;
    bool m_exportFiles;
    QString m_exportPath;
    bool m_exportChart;
    PluginQuorvexCommon::ChartFormat m_chartFormat;
    bool m_exportCSV;
    bool m_specifyTimeFrame;
    QTime m_specifyStartTime;
    QTime m_specifyEndTime;
    bool m_frequentlyReport;
    int m_frequency;
    bool m_dailyReport;
    QTime m_dailyReportTime;
    bool m_weeklyReport;
    int m_weeklyReportDay;
    bool m_monthlyReport;
    PluginQuorvexCommon::MonthlyReportType m_monthlyReportType;
    int m_monthlyReportDay;
    int m_reportInterval;
};
