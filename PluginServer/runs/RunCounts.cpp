// The ledger's counts for monitoring (RunLedger::counts).
#include "RunCounts.h"
#include "RunLedger.h"

#include "IRunRecorder.h"

#include <QMap>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// A run's duration in whole milliseconds; the times carry their UTC offset, which julianday() takes
// into account. Rounded, so a run of exactly a bucket's bound counts in it despite the day fractions.
const char kDurationMs[] = "ROUND((julianday(ended) - julianday(started)) * 86400000.0)";

// How often a schedule falls due at the least: an every-N-minutes schedule also reports the whole
// previous day each night, so a day bounds it.
qint64 periodOf(const QString& scheduleKind)
{
    if (scheduleKind == QLatin1String(IRunRecorder::TriggerWeekly))
        return 7 * 86400;
    if (scheduleKind == QLatin1String(IRunRecorder::TriggerMonthly))
        return 31 * 86400;
    return 86400;
}

bool run(QSqlQuery& query, const QString& sql, const QVariantList& values, QString* error)
{
    query.prepare(sql);
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (query.exec())
        return true;
    *error = query.lastError().text();
    return false;
}

} // namespace

QStringList RunCounts::schema()
{
    return {
        QStringLiteral("CREATE INDEX IF NOT EXISTS runs_by_outcome_trigger ON runs (outcome, trigger)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS runs_by_duration ON runs (outcome, %1)").arg(QLatin1String(kDurationMs)),
        QStringLiteral("CREATE INDEX IF NOT EXISTS runs_by_outcome_subscription"
                       " ON runs (outcome, subscription_id, trigger, started_ms)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS run_targets_by_result ON run_targets (kind, ok)"),
    };
}

bool RunLedger::counts(RunCounts* counts, QString* error)
{
    *counts = RunCounts();
    QSqlQuery query(m_file.database(error));
    if (!run(query, QStringLiteral("SELECT outcome, trigger, COUNT(*) FROM runs GROUP BY outcome, trigger"), {}, error))
        return false;
    while (query.next()) {
        counts->runs.append({ query.value(0).toString(), query.value(1).toString(), query.value(2).toLongLong() });
        if (counts->runs.last().outcome == QLatin1String(RunRecord::Queued))
            counts->queued += counts->runs.last().count;
    }

    // The durations as the index holds them: the planner does not take it by itself for an
    // expression it would have to compute anyway. Not ended runs have none (NULL).
    const QString duration = QLatin1String(kDurationMs);
    QString durations = QStringLiteral("SELECT COUNT(%1), TOTAL(%1) / 1000.0").arg(duration);
    for (double bound : RunCounts::DurationBounds)
        durations += QStringLiteral(", TOTAL(%1 <= %2)").arg(duration).arg(qint64(bound * 1000));
    durations += QStringLiteral(" FROM runs INDEXED BY runs_by_duration WHERE outcome <> ?");
    if (!run(query, durations, { QLatin1String(RunRecord::Missed) }, error))
        return false;
    if (!query.next()) {
        *error = QStringLiteral("no row of run durations");
        return false;
    }
    counts->durationCount = query.value(0).toLongLong();
    counts->durationSeconds = query.value(1).toDouble();
    for (int i = 0; i < RunCounts::DurationBucketCount; ++i)
        counts->durationBuckets[i] = query.value(2 + i).toLongLong();

    // First deliveries and re-sends alike.
    for (const char* table : { "run_targets", "run_resends" }) {
        if (!run(query, QStringLiteral("SELECT kind, ok, COUNT(*) FROM %1 GROUP BY kind, ok").arg(QLatin1String(table)),
                 {}, error))
            return false;
        while (query.next())
            counts->deliveries.append({ query.value(0).toString(), query.value(1).toBool(), query.value(2).toLongLong() });
    }

    QMap<QString, RunCounts::Subscription> subscriptions;
    if (!run(query,
             QStringLiteral("SELECT subscription_id, MAX(started_ms) FROM runs WHERE outcome = ? AND trigger <> ?"
                            " GROUP BY subscription_id"),
             { QLatin1String(RunRecord::Delivered), QLatin1String(IRunRecorder::TriggerTestMail) }, error))
        return false;
    while (query.next()) {
        RunCounts::Subscription& subscription = subscriptions[query.value(0).toString()];
        subscription.lastDelivered = QDateTime::fromMSecsSinceEpoch(query.value(1).toLongLong(), Qt::UTC);
    }
    if (!run(query, QStringLiteral("SELECT subscription_id, schedule_kind FROM schedule_cursors"), {}, error))
        return false;
    while (query.next()) {
        RunCounts::Subscription& subscription = subscriptions[query.value(0).toString()];
        const qint64 period = periodOf(query.value(1).toString());
        if (subscription.periodSeconds == 0 || period < subscription.periodSeconds)
            subscription.periodSeconds = period;
    }
    for (auto it = subscriptions.begin(); it != subscriptions.end(); ++it) {
        it->id = it.key();
        counts->subscriptions.append(*it);
    }
    return true;
}
