#pragma once

#include <QDateTime>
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
};
