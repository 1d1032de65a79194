#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

class SqliteFile;

// One window of one schedule of a subscription: what a scheduled or catch-up run claims.
struct ScheduleWindow
{
    QString pluginId;
    QString subscriptionId;
    QString scheduleKind; // the trigger name of the schedule: daily, every-minutes, weekly, monthly
    QDateTime start;
    QDateTime end;
};

// A claimed window as the ledger holds it.
struct WindowClaimRecord
{
    static constexpr const char* Claimed = "claimed"; // no run recorded for it yet

    ScheduleWindow window;
    QString state;   // Claimed, or the outcome of its latest run (RunRecord's names)
    int attempts = 0;
    QStringList runIds; // every run of the window, first attempt first
};

// The schedule cursors and window claims of the run ledger, in the ledger's own file: per
// schedule the due time last handled, and per window the runs that tried it, so that a window is
// delivered once whatever stops, restarts and clock jumps come between.
class ScheduleLedger
{
public:
    explicit ScheduleLedger(SqliteFile* file)
        : m_file(file)
    {
    }

    // The tables, made with the ledger's own.
    static QStringList schema();

    // The due time last handled; invalid when the schedule has no cursor.
    bool cursor(const QString& pluginId, const QString& subscriptionId, const QString& scheduleKind, QDateTime* due,
                QString* error);
    bool setCursor(const QString& pluginId, const QString& subscriptionId, const QString& scheduleKind,
                   const QDateTime& due, QString* error);
    // Every cursor of the subscription.
    bool removeCursors(const QString& pluginId, const QString& subscriptionId, QString* error);

    // Claims the window for a run about to start. Refused (granted false, *record the claim that
    // holds it) while a run of it is going on or once one ended; a window whose runs were all
    // interrupted is granted again as a further attempt.
    bool claim(const ScheduleWindow& window, bool* granted, WindowClaimRecord* record, QString* error);
    // The run started for the claimed window: its latest attempt.
    bool attachRun(const ScheduleWindow& window, const QString& runId, QString* error);
    // The state of the window whose latest attempt is runId; no claim has it: nothing changes.
    bool setRunState(const QString& runId, const QString& state, QString* error);
    // Claims whose run was going on when the host stopped; returns how many, -1 on an error.
    int markInterrupted(QString* error);
    // The plug-in's windows whose latest attempt was interrupted and that had fewer than maxAttempts.
    bool interrupted(const QString& pluginId, int maxAttempts, QList<WindowClaimRecord>* claims, QString* error);
    // Claims made before the limit; returns how many went, -1 on an error.
    int prune(const QDateTime& claimedBefore, QString* error);

private:
    SqliteFile* m_file;
};
