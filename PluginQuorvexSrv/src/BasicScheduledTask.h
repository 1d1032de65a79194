#pragma once

// One schedule of one subscription. The runner asks it once a second whether it is due; a due
// task calls back into report generation with the report period and works out its next due
// time. Every due time lies two minutes after the moment it refers to.

#include "ReportGenerateCallback.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>
#include <QVariant>

#include <limits>
#include <memory>

class ReportConfig;

// What one run hands to the report generation: the period and the report kind.
struct ReportPeriod
{
    QDateTime start;
    QDateTime end;
    int kind = 0;
};

// One coming run of a task: when it falls due and the period it reports.
struct PlannedRun
{
    QDateTime due;
    ReportPeriod period;
};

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

    // The next count runs as the runner will make them: the present due time, then each due time
    // the run before leaves, every run taken at the first tick after its due time. A due time
    // already passed runs at the next tick. Empty when disabled or never due.
    QList<PlannedRun> NextRuns(int count) const;

    // The instant a local wall-clock time stands for. A time skipped by a daylight-saving
    // change moves forward by the length of the gap (02:30 becomes 03:30); a time that occurs
    // twice gives its first occurrence later than laterThanMSecs, else its first occurrence.
    static QDateTime LocalDateTime(const QDate& date, const QTime& time,
                                   qint64 laterThanMSecs = std::numeric_limits<qint64>::min());

protected:
    BasicScheduledTask(const QString& id, ReportGenerateCallback callback);
    BasicScheduledTask(const BasicScheduledTask& other) = default;
    BasicScheduledTask& operator=(const BasicScheduledTask& other) = default;

    // A due run and a prediction share these two: the period a run at now reports, and the next
    // due time as seen at now.
    virtual ReportPeriod PeriodOfRunAt(const QDateTime& now) const = 0;
    virtual void ScheduleFrom(const QDateTime& now) = 0;
    virtual std::unique_ptr<BasicScheduledTask> Clone() const = 0;

    // Run() of every kind: when due, reports the period and schedules the next due time.
    bool RunIfDue();
    // Strictly after the due time; a null due time is never reached.
    bool IsDue() const;
    // A null date-time makes the task never due.
    void SetNextReportDateTime(const QDateTime& next);
    // Calls the callback, if any, and lets the rest of the tick see the time it took.
    void Report(const QDateTime& start, const QDateTime& end, int kind) const;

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
