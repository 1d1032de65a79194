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

#include <functional>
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
    // The same as an instant in milliseconds; the largest value when never due.
    qint64 NextDueMSecs() const { return m_nextReportMSecs; }

    // The next count runs as the runner will make them: the present due time, then each due time
    // the run before leaves, every run taken at the first tick after its due time. A due time
    // already passed runs at the next tick. Empty when disabled or never due.
    QList<PlannedRun> NextRuns(int count) const;

    // The due times after `after` that lie before `before`, oldest first, each with the period a
    // run at its first tick reports: the runs the runner would have made over that time.
    QList<PlannedRun> DueRunsBetween(const QDateTime& after, const QDateTime& before) const;
    // A run reports the day so far: of several missed due times only the latest still matters.
    virtual bool ReportsLatestOnly() const { return false; }

    // Asked just before a due run reports, with the due time and the window it stands for (the
    // period of a run at the first tick after it): false skips the report, because the window was
    // handled already. The next due time is worked out all the same.
    using DueGate = std::function<bool(const QDateTime& due, const ReportPeriod& window)>;
    void SetDueGate(DueGate gate) { m_dueGate = std::move(gate); }
    // The period of the run at the first tick after due.
    ReportPeriod WindowOfDue(const QDateTime& due) const { return PeriodOfRunAt(due.addSecs(1)); }
    // The first due time after the one handled last, as if the task had run then: after a stop
    // or a clock jump, the due times before now are the catch-up's, and one that falls between
    // the report time and now (07:00 .. 07:02 of a daily report) is still ahead.
    void ScheduleAfter(const QDateTime& handled) { ScheduleFrom(handled); }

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
    DueGate m_dueGate;

private:
    // The due time as an instant, so an idle tick compares two integers.
    qint64 m_nextReportMSecs = std::numeric_limits<qint64>::max();
};
