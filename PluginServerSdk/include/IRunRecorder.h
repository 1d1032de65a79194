#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

// The host's record of report runs: a plug-in tells it what each run does, the host adds what
// its own services saw (mail replies) and keeps the run's files and outcome. Every call comes
// from the event-loop thread and returns at once; a failure to record is the host's to log and
// never changes what the plug-in does.
class IRunRecorder
{
public:
    // What started a run.
    static constexpr const char* TriggerDaily = "daily";
    static constexpr const char* TriggerEveryMinutes = "every-minutes";
    static constexpr const char* TriggerWeekly = "weekly";
    static constexpr const char* TriggerMonthly = "monthly";
    static constexpr const char* TriggerSendNow = "send-now";
    static constexpr const char* TriggerTestMail = "test-mail";
    // A due window of a schedule run late: it fell due while the host was stopped or the clock
    // jumped past it, or its run was interrupted by a stop.
    static constexpr const char* TriggerCatchUp = "catch-up";
    // A past window of a schedule run again because a person asked; never a claimed window's run.
    static constexpr const char* TriggerByHand = "by hand";

    // A window of a schedule whose run was interrupted by a stop of the host.
    struct InterruptedWindow
    {
        QString subscriptionId;
        QString scheduleKind;
        QDateTime windowStart;
        QDateTime windowEnd;
    };

    virtual ~IRunRecorder() = default;
    // The new run's id; empty when the host cannot record it (later calls with it do nothing).
    virtual QString RunStarted(const QString& pluginId, const QString& subscriptionId, const QString& subscriptionName,
                               const QString& trigger, const QDateTime& windowStart, const QDateTime& windowEnd) = 0;
    // A finished file of the run; the host keeps a copy, so the plug-in may remove it afterwards.
    virtual void FileMade(const QString& runId, const QString& filePath) = 0;
    // Something the subscription asked for that the run could not make, named for a person.
    virtual void ItemMissing(const QString& runId, const QString& item) = 0;
    // One file copied to the export folder, or why not (error empty when written).
    virtual void FileExported(const QString& runId, const QString& folder, const QString& fileName,
                              const QString& error) = 0;
    // Called just before the run's mail goes to the tunnel client: the next mail this plug-in
    // hands over belongs to this run, and the host records its receivers' replies.
    virtual void MailHandingOver(const QString& runId) = 0;
    // The run has given its last answer; succeeded is what it answered.
    virtual void RunEnded(const QString& runId, bool succeeded) = 0;
    // Where a notice goes when the run fails or delivers only part (the subscription's sender);
    // a host that sends no notices ignores it.
    virtual void NoticeAddress(const QString& runId, const QString& address)
    {
        (void)runId;
        (void)address;
    }

    // Schedule cursors and window claims. A schedule is named by its subscription and its kind
    // (the trigger names of the schedules); a host without a ledger keeps no cursor and grants
    // every claim, so its runs go as they always did.

    // The due time the schedule handled last; invalid when it has no cursor.
    virtual QDateTime ScheduleCursor(const QString& pluginId, const QString& subscriptionId,
                                     const QString& scheduleKind)
    {
        (void)pluginId;
        (void)subscriptionId;
        (void)scheduleKind;
        return QDateTime();
    }
    // The schedule has handled the due time (run it, found it delivered, or recorded it missed);
    // also how a new or changed schedule starts its cursor.
    virtual void AdvanceScheduleCursor(const QString& pluginId, const QString& subscriptionId,
                                       const QString& scheduleKind, const QDateTime& due)
    {
        (void)pluginId;
        (void)subscriptionId;
        (void)scheduleKind;
        (void)due;
    }
    // The subscription is gone, or its schedules are made again.
    virtual void RemoveScheduleCursors(const QString& pluginId, const QString& subscriptionId)
    {
        (void)pluginId;
        (void)subscriptionId;
    }
    // Claims a window for a scheduled or catch-up run about to start: false when a run of it was
    // delivered or ended, or is going on; the host logs the refusal. A window whose runs were all
    // interrupted is granted again. The next RunStarted of the subscription is the claim's run.
    virtual bool ClaimWindow(const QString& pluginId, const QString& subscriptionId, const QString& scheduleKind,
                             const QDateTime& windowStart, const QDateTime& windowEnd)
    {
        (void)pluginId;
        (void)subscriptionId;
        (void)scheduleKind;
        (void)windowStart;
        (void)windowEnd;
        return true;
    }
    // A due window that is not run: it fell due longer ago than the catch-up reaches. The
    // subscription's sender (noticeAddress, empty for none) is told once about all the windows of
    // the subscription missed at the same moment.
    virtual void WindowMissed(const QString& pluginId, const QString& subscriptionId, const QString& subscriptionName,
                              const QString& scheduleKind, const QDateTime& windowStart, const QDateTime& windowEnd,
                              const QString& noticeAddress)
    {
        (void)noticeAddress;
        (void)pluginId;
        (void)subscriptionId;
        (void)subscriptionName;
        (void)scheduleKind;
        (void)windowStart;
        (void)windowEnd;
    }
    // The plug-in's windows whose run the last stop of the host interrupted, oldest first; each
    // is to run once more, as a further attempt of its claim.
    virtual QList<InterruptedWindow> InterruptedWindows(const QString& pluginId)
    {
        (void)pluginId;
        return {};
    }
};
