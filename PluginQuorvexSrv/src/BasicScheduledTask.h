#pragma once

// One schedule of one subscription. The runner asks it once a second whether it is due; a due
// task calls back into report generation with the report period and works out its next due
// time. Every due time lies two minutes after the moment it refers to.

#include "ReportGenerateCallback.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QVariant>

#include <limits>

class ReportConfig;

class BasicScheduledTask
{
public:
    virtual bool Run() = 0;
    virtual void Update(const ReportConfig& config) = 0;
    virtual ~BasicScheduledTask();

    QString GetID() const { return m_id; }
    bool IsEnabled() const { return m_enabled; }
    // Null when the task's settings leave it never due.
    QDateTime GetNextReportDateTime() const { return m_nextReportDateTime; }

protected:
    BasicScheduledTask(const QString& id, ReportGenerateCallback callback);
    BasicScheduledTask(const BasicScheduledTask& other) = default;
    BasicScheduledTask& operator=(const BasicScheduledTask& other) = default;

    // Strictly after the due time; a null due time is never reached.
    bool IsDue() const;
    // A null date-time makes the task never due.
    void SetNextReportDateTime(const QDateTime& next);
    // Calls the callback, if any, and lets the rest of the tick see the time it took.
    void Report(const QDateTime& start, const QDateTime& end, int kind) const;

    // The instant a local wall-clock time stands for. A time skipped by a daylight-saving
    // change moves forward by the length of the gap (02:30 becomes 03:30); a time that occurs
    // twice gives its first occurrence later than laterThanMSecs, else its first occurrence.
    static QDateTime LocalDateTime(const QDate& date, const QTime& time,
                                   qint64 laterThanMSecs = std::numeric_limits<qint64>::min());
    // Two minutes after the end of the time frame (wrapping at midnight), else 00:02.
    static QTime DueTimeOfDay(bool hasTimeFrame, const QTime& timeFrameEnd);

    QString m_id;
    bool m_enabled = false;
    QVariant m_param;
    QDateTime m_nextReportDateTime;
    ReportGenerateCallback m_callback;

private:
    // The due time as an instant, so an idle tick compares two integers.
    qint64 m_nextReportMSecs = std::numeric_limits<qint64>::max();
};
