#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

// What the run ledger holds, counted for monitoring: each a count query that reads one of the
// ledger's indexes, not its tables, so a scrape of a year of runs takes a fraction of a second.
struct RunCounts
{
    // The indexes the counts read, made with the ledger's tables.
    static QStringList schema();

    // The upper bounds, in seconds, of the run duration histogram's buckets (+Inf besides).
    static constexpr double DurationBounds[] = { 1, 5, 15, 60, 300, 900, 3600 };
    static constexpr int DurationBucketCount = int(sizeof DurationBounds / sizeof DurationBounds[0]);

    struct Runs
    {
        QString outcome;
        QString trigger;
        qint64 count = 0;
    };
    struct Deliveries
    {
        QString kind; // RunTarget::Export or RunTarget::Mail
        bool ok = false;
        qint64 count = 0; // first deliveries and re-sends
    };
    struct Subscription
    {
        QString id;
        QDateTime lastDelivered; // start of its newest delivered report run; invalid: none
        qint64 periodSeconds = 0; // its shortest schedule; 0: it has none
    };

    QList<Runs> runs;
    qint64 queued = 0;
    // Runs that ended (not the missed ones): how many ended within each bound, cumulative.
    QVector<qint64> durationBuckets = QVector<qint64>(DurationBucketCount, 0);
    qint64 durationCount = 0;
    double durationSeconds = 0;
    QList<Deliveries> deliveries;
    QList<Subscription> subscriptions; // by id
};
