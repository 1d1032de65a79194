/*
 * Keeps two tables in the ledger's SQLite file: schedule cursors, the next due time per plug-in,
 * subscription and schedule kind, and window claims, which record each schedule window's state,
 * attempt count and the runs started for it. A claim is inserted or re-granted as Claimed by
 * claim, turns Running with its run id appended by attachRun, and takes later states from
 * setRunState through its latest run. markInterrupted turns every Claimed or Running claim into
 * Interrupted; only such claims can be claimed again, and interrupted lists those still under an
 * attempt limit. Times are stored as ISO text, run ids as a compact JSON array.
 */
#include "ScheduleLedger.h"

#include "RunLedger.h"
#include "SqliteFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace {

QString timeText(const QDateTime& time)
{
    // An invalid time is stored as empty text, because every column is NOT NULL.
    return time.isValid() ? RunRecord::isoTime(time) : QStringLiteral("");
}

// Always false, so callers can write "return failWith(...)" or "exec() || failWith(...)".
bool failWith(const QSqlQuery& query, QString* error)
{
    *error = query.lastError().text();
    return false;
}

// One statement with its values bound in order.
bool execute(const QSqlDatabase& database, const QString& sql, const QStringList& values, QString* error)
{
    QSqlQuery query(database);
    query.prepare(sql);
    for (const QString& value : values)
        query.addBindValue(value);
    return query.exec() || failWith(query, error);
}

// Runs a prepared statement: the rows it changed, or -1 with error set.
int rowsChanged(QSqlQuery& query, QString* error)
{
    if (!query.exec()) {
        failWith(query, error);
        return -1;
    }
    return query.numRowsAffected();
}

QString runIdsText(const QStringList& ids)
{
    // For example the ids a and b become ["a","b"].
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact));
}

QStringList runIdsOf(const QVariant& value)
{
    // Empty or malformed text parses to an empty array and so gives no ids; a non-string element
    // gives an empty id.
    QStringList ids;
    for (const QJsonValue& id : QJsonDocument::fromJson(value.toString().toUtf8()).array())
        ids.append(id.toString());
    return ids;
}

// readClaim reads these columns by position, and claim's INSERT binds its values in this order, so
// changing the order breaks both.
const char kClaimColumns[] = "plugin, subscription_id, schedule_kind, window_start, window_end, state, attempts, run_ids";

WindowClaimRecord readClaim(const QSqlQuery& query)
{
    WindowClaimRecord claim;
    claim.window.pluginId = query.value(0).toString();
    claim.window.subscriptionId = query.value(1).toString();
    claim.window.scheduleKind = query.value(2).toString();
    // Text that does not parse gives an invalid time.
    claim.window.start = QDateTime::fromString(query.value(3).toString(), Qt::ISODate);
    claim.window.end = QDateTime::fromString(query.value(4).toString(), Qt::ISODate);
    claim.state = query.value(5).toString();
    claim.attempts = query.value(6).toInt();
    claim.runIds = runIdsOf(query.value(7));
    return claim;
}

void bindWindow(QSqlQuery& query, const ScheduleWindow& window)
{
    // Binds five values in the order of kWhereWindow and the first five claim columns.
    for (const QString& value : { window.pluginId, window.subscriptionId, window.scheduleKind, timeText(window.start),
                                  timeText(window.end) })
        query.addBindValue(value.isNull() ? QStringLiteral("") : value);
}

const char kWhereWindow[] =
    "plugin = ? AND subscription_id = ? AND schedule_kind = ? AND window_start = ? AND window_end = ?";

} // namespace

// Both tables are keyed by their full natural key; the index on latest_run serves setRunState,
// which finds claims by run id.
QStringList ScheduleLedger::schema()
{
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS schedule_cursors ("
                       " plugin TEXT NOT NULL, subscription_id TEXT NOT NULL, schedule_kind TEXT NOT NULL,"
                       " due TEXT NOT NULL, PRIMARY KEY (plugin, subscription_id, schedule_kind)) WITHOUT ROWID"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS window_claims ("
                       " plugin TEXT NOT NULL, subscription_id TEXT NOT NULL, schedule_kind TEXT NOT NULL,"
                       " window_start TEXT NOT NULL, window_end TEXT NOT NULL, state TEXT NOT NULL,"
                       " attempts INTEGER NOT NULL, run_ids TEXT NOT NULL, latest_run TEXT NOT NULL,"
                       " claimed_ms INTEGER NOT NULL,"
                       " PRIMARY KEY (plugin, subscription_id, schedule_kind, window_start, window_end)) WITHOUT ROWID"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS window_claims_by_run ON window_claims (latest_run)"),
    };
}

// No row is not a failure: due becomes an invalid time and the call returns true.
bool ScheduleLedger::cursor(const QString& pluginId, const QString& subscriptionId, const QString& scheduleKind,
                            QDateTime* due, QString* error)
{
    QSqlQuery query(m_file->database(error));
    query.prepare(QStringLiteral("SELECT due FROM schedule_cursors WHERE plugin = ? AND subscription_id = ? AND "
                                 "schedule_kind = ?"));
    for (const QString& value : { pluginId, subscriptionId, scheduleKind })
        query.addBindValue(value);
    if (!query.exec())
        return failWith(query, error);
    *due = query.next() ? QDateTime::fromString(query.value(0).toString(), Qt::ISODate) : QDateTime();
    return true;
}

bool ScheduleLedger::setCursor(const QString& pluginId, const QString& subscriptionId, const QString& scheduleKind,
                               const QDateTime& due, QString* error)
{
    // INSERT OR REPLACE keeps one cursor per key; the newest due always wins.
    return execute(m_file->database(error),
                   QStringLiteral("INSERT OR REPLACE INTO schedule_cursors (plugin, subscription_id, schedule_kind, due)"
                                  " VALUES (?, ?, ?, ?)"),
                   { pluginId, subscriptionId, scheduleKind, timeText(due) }, error);
}

bool ScheduleLedger::removeCursors(const QString& pluginId, const QString& subscriptionId, QString* error)
{
    // Drops the cursors of every schedule kind of the subscription.
    return execute(m_file->database(error),
                   QStringLiteral("DELETE FROM schedule_cursors WHERE plugin = ? AND subscription_id = ?"),
                   { pluginId, subscriptionId }, error);
}

// Returns true with granted false when the window is already known in any state but Interrupted;
// record then holds the stored claim. A new window is inserted as Claimed with attempts 1, no runs
// and the system clock's time. An Interrupted window is granted again with attempts raised by one,
// its runs kept and its latest run cleared: a window interrupted twice holds attempts 2 and is
// claimed with 3.
bool ScheduleLedger::claim(const ScheduleWindow& window, bool* granted, WindowClaimRecord* record, QString* error)
{
    *granted = false;
    QSqlQuery query(m_file->database(error));
    query.prepare(QStringLiteral("SELECT %1 FROM window_claims WHERE %2")
                      .arg(QLatin1String(kClaimColumns), QLatin1String(kWhereWindow)));
    bindWindow(query, window);
    if (!query.exec())
        return failWith(query, error);
    const bool known = query.next();
    if (known) {
        *record = readClaim(query);
        if (record->state != QLatin1String(RunRecord::Interrupted))
            return true;
    } else {
        *record = WindowClaimRecord();
        record->window = window;
    }
    // Ends the read before the write on the same connection.
    query.finish();
    record->state = QLatin1String(WindowClaimRecord::Claimed);
    ++record->attempts;
    QSqlQuery write(m_file->database(error));
    // The bind order differs: the UPDATE binds state and attempts before bindWindow fills its
    // WHERE clause, while the INSERT binds the window first to match the column order. claimed_ms
    // is set only on insert, so prune ages a claim from its first claim.
    if (known) {
        write.prepare(QStringLiteral("UPDATE window_claims SET state = ?, attempts = ?, latest_run = '' WHERE %1")
                          .arg(QLatin1String(kWhereWindow)));
        write.addBindValue(record->state);
        write.addBindValue(record->attempts);
    } else {
        write.prepare(QStringLiteral("INSERT INTO window_claims (%1, latest_run, claimed_ms) VALUES (?, ?, ?, ?, ?, ?, "
                                     "?, '[]', '', ?)")
                          .arg(QLatin1String(kClaimColumns)));
    }
    bindWindow(write, window);
    if (!known) {
        write.addBindValue(record->state);
        write.addBindValue(record->attempts);
        write.addBindValue(QDateTime::currentMSecsSinceEpoch());
    }
    if (!write.exec())
        return failWith(write, error);
    *granted = true;
    return true;
}

bool ScheduleLedger::attachRun(const ScheduleWindow& window, const QString& runId, QString* error)
{
    QSqlQuery query(m_file->database(error));
    query.prepare(QStringLiteral("SELECT run_ids FROM window_claims WHERE %1").arg(QLatin1String(kWhereWindow)));
    bindWindow(query, window);
    if (!query.exec())
        return failWith(query, error);
    // A run can only be attached to a window claimed before.
    if (!query.next()) {
        *error = QStringLiteral("no claim of the window");
        return false;
    }
    QStringList ids = runIdsOf(query.value(0));
    query.finish();
    ids.append(runId);
    QSqlQuery write(m_file->database(error));
    // Setting latest_run lets setRunState find this claim by the run's id.
    write.prepare(QStringLiteral("UPDATE window_claims SET state = ?, run_ids = ?, latest_run = ? WHERE %1")
                      .arg(QLatin1String(kWhereWindow)));
    write.addBindValue(QLatin1String(RunRecord::Running));
    write.addBindValue(runIdsText(ids));
    write.addBindValue(runId);
    bindWindow(write, window);
    return write.exec() || failWith(write, error);
}

bool ScheduleLedger::setRunState(const QString& runId, const QString& state, QString* error)
{
    // Only the claim whose latest run this is changes; an id that is no claim's latest run changes
    // nothing and still succeeds.
    return execute(m_file->database(error), QStringLiteral("UPDATE window_claims SET state = ? WHERE latest_run = ?"),
                   { state, runId }, error);
}

int ScheduleLedger::markInterrupted(QString* error)
{
    // A claim without a run is one whose host stopped between the claim and the run's start.
    QSqlQuery query(m_file->database(error));
    query.prepare(QStringLiteral("UPDATE window_claims SET state = ? WHERE state IN (?, ?)"));
    query.addBindValue(QLatin1String(RunRecord::Interrupted));
    query.addBindValue(QLatin1String(RunRecord::Running));
    query.addBindValue(QLatin1String(WindowClaimRecord::Claimed));
    // Returns the number of claims turned Interrupted, or -1 with error set.
    return rowsChanged(query, error);
}

bool ScheduleLedger::interrupted(const QString& pluginId, int maxAttempts, QList<WindowClaimRecord>* claims,
                                 QString* error)
{
    QSqlQuery query(m_file->database(error));
    // With maxAttempts 3, a claim tried three times is no longer listed. The order is that of the
    // stored start text.
    query.prepare(QStringLiteral("SELECT %1 FROM window_claims WHERE plugin = ? AND state = ? AND attempts < ? "
                                 "ORDER BY window_start")
                      .arg(QLatin1String(kClaimColumns)));
    query.addBindValue(pluginId);
    query.addBindValue(QLatin1String(RunRecord::Interrupted));
    query.addBindValue(maxAttempts);
    if (!query.exec())
        return failWith(query, error);
    claims->clear();
    while (query.next())
        claims->append(readClaim(query));
    return true;
}

int ScheduleLedger::prune(const QDateTime& claimedBefore, QString* error)
{
    QSqlQuery query(m_file->database(error));
    // Claims still Running or Claimed stay at any age; returns the number deleted, or -1 with
    // error set.
    query.prepare(QStringLiteral("DELETE FROM window_claims WHERE claimed_ms < ? AND state NOT IN (?, ?)"));
    query.addBindValue(claimedBefore.toMSecsSinceEpoch());
    query.addBindValue(QLatin1String(RunRecord::Running));
    query.addBindValue(QLatin1String(WindowClaimRecord::Claimed));
    return rowsChanged(query, error);
}
