#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class RunLedger;
class TunnelClient;
struct RunRecord;

// Mails a short notice to a subscription's sender when one of its runs fails or delivers only
// part: which subscription, which window, what failed, and the run's id. At most one per
// subscription in the interval; every notice, sent or held back, is recorded with its run.
class FailureNotices : public QObject
{
    Q_OBJECT
public:
    FailureNotices(RunLedger* ledger, TunnelClient* mail, int intervalMinutes, QObject* parent = nullptr);

    // For each run as it is written at its end.
    void runFinished(const RunRecord& run, const QString& address);
    // For the windows of one subscription found missed at one start: one notice names them all,
    // whatever the interval (they are news only once).
    void windowsMissed(const QList<RunRecord>& missed, const QString& address);

    // The notice's subject and text, in the form a person reads.
    static QString subjectOf(const RunRecord& run);
    static QString textOf(const RunRecord& run);
    static QString missedTextOf(const QList<RunRecord>& missed);

private:
    void record(const RunRecord& run, const QString& address, const QString& status, const QString& detail);

    RunLedger* m_ledger;
    TunnelClient* m_mail;
    int m_intervalMinutes;
    QHash<QString, QDateTime> m_handedOver; // by subscription: notices on their way
};
