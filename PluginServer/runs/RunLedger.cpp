/*
 * Records report runs in an SQLite file and reads them back. A run is written twice: begin stores
 * a Running row as soon as it starts, and finish replaces that row with the final outcome and its
 * missing items, files, targets and mail in one transaction, which also updates the schedule
 * state. Later resends and notices are appended to their own tables and are never rewritten by
 * finish. list, find and lastRuns read rows with readRun, and readDetails fills the per-run lists.
 * prune deletes old finished runs and the kept folders that belong to them. Every method goes
 * through m_file, so open must succeed before any other call.
 */
#include "RunLedger.h"

#include "HostLog.h"
#include "IRunRecorder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <algorithm>

namespace {

// Each run's time is stored both as ISO text with its UTC offset and, for the start, as
// milliseconds in started_ms, which every ordering and time filter uses. The detail tables are
// keyed by (run_id, position) so the order is kept, and run_resends also by attempt. run_notices
// has no key, so the same notice can be stored twice. open creates these tables together with the
// schedule and count indexes.
const QStringList kSchema {
    QStringLiteral("CREATE TABLE IF NOT EXISTS runs ("
                   " id TEXT PRIMARY KEY,"
                   " plugin TEXT NOT NULL,"
                   " subscription_id TEXT NOT NULL,"
                   " subscription_name TEXT NOT NULL,"
                   " trigger TEXT NOT NULL,"
                   " window_start TEXT,"
                   " window_end TEXT,"
                   " started TEXT NOT NULL,"
                   " started_ms INTEGER NOT NULL,"
                   " ended TEXT,"
                   " outcome TEXT NOT NULL)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS runs_by_start ON runs (started_ms)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS runs_by_subscription ON runs (subscription_id, started_ms)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS runs_by_outcome ON runs (outcome, started_ms)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS run_missing ("
                   " run_id TEXT NOT NULL, position INTEGER NOT NULL, item TEXT NOT NULL,"
                   " PRIMARY KEY (run_id, position)) WITHOUT ROWID"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS run_files ("
                   " run_id TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL, size INTEGER NOT NULL,"
                   " sha256 TEXT NOT NULL, PRIMARY KEY (run_id, position)) WITHOUT ROWID"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS run_targets ("
                   " run_id TEXT NOT NULL, position INTEGER NOT NULL, kind TEXT NOT NULL, target TEXT NOT NULL,"
                   " file TEXT NOT NULL, ok INTEGER NOT NULL, detail TEXT NOT NULL,"
                   " PRIMARY KEY (run_id, position)) WITHOUT ROWID"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS run_notices ("
                   " run_id TEXT NOT NULL, subscription_id TEXT NOT NULL, at INTEGER NOT NULL, address TEXT NOT NULL,"
                   " status TEXT NOT NULL, detail TEXT NOT NULL)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS run_notices_by_subscription ON run_notices (subscription_id, at)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS run_mails ("
                   " run_id TEXT PRIMARY KEY, sender_name TEXT NOT NULL, sender TEXT NOT NULL,"
                   " receivers TEXT NOT NULL, subject TEXT NOT NULL, html TEXT NOT NULL, inline_image BLOB,"
                   " attachments TEXT NOT NULL)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS run_resends ("
                   " run_id TEXT NOT NULL, attempt INTEGER NOT NULL, position INTEGER NOT NULL, at TEXT NOT NULL,"
                   " kind TEXT NOT NULL, target TEXT NOT NULL, file TEXT NOT NULL, ok INTEGER NOT NULL,"
                   " detail TEXT NOT NULL, PRIMARY KEY (run_id, attempt, position)) WITHOUT ROWID"),
};

// Every table that holds rows of a run besides the runs table itself.
const char* const kRunTables[] = { "run_missing", "run_files", "run_targets", "run_notices", "run_mails", "run_resends" };

// The order here fixes the value indexes 0..9 in readRun and the bind order in begin and finish;
// the inserts append started_ms after these ten columns.
const char kColumns[] = "id, plugin, subscription_id, subscription_name, trigger, window_start, window_end, started, "
                        "ended, outcome";

// A NULL column gives an invalid QDateTime. Text written by isoTime parses back with its own
// offset.
QDateTime parseTime(const QVariant& value)
{
    return value.isNull() ? QDateTime() : QDateTime::fromString(value.toString(), Qt::ISODate);
}

// Reads the columns in kColumns order. missing, files, targets, resends and notices stay empty
// until readDetails fills them.
RunRecord readRun(const QSqlQuery& query)
{
    RunRecord run;
    run.id = query.value(0).toString();
    run.pluginId = query.value(1).toString();
    run.subscriptionId = query.value(2).toString();
    run.subscriptionName = query.value(3).toString();
    run.trigger = query.value(4).toString();
    run.windowStart = parseTime(query.value(5));
    run.windowEnd = parseTime(query.value(6));
    run.started = parseTime(query.value(7));
    run.ended = parseTime(query.value(8));
    run.outcome = query.value(9).toString();
    return run;
}

// Always returns false, so a caller can write `return query.exec() || failWith(query, error);`.
bool failWith(const QSqlQuery& query, QString* error)
{
    *error = query.lastError().text();
    return false;
}

// QtSql binds a null QString as NULL; the text columns hold an empty text instead.
QVariant text(const QString& value)
{
    // Every text column is NOT NULL, so a null QString would make the insert fail; it is mapped to
    // an empty text instead.
    return value.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(value);
}

// A list of texts in one column, as a JSON array.
QString listText(const QStringList& list)
{
    // A list such as a, b becomes the compact text ["a","b"]. textList turns it back into a list.
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact));
}

QStringList textList(const QVariant& value)
{
    // Text that is not a JSON array gives an empty list, and an item that is not a string gives an
    // empty string.
    QStringList list;
    for (const QJsonValue& item : QJsonDocument::fromJson(value.toString().toUtf8()).array())
        list.append(item.toString());
    return list;
}

QVariant timeValue(const QDateTime& time)
{
    // An invalid time binds a null string, which is SQL NULL in the nullable time columns.
    // parseTime reads that back as an invalid time, so the round trip keeps the difference between
    // "no time" and a real time.
    return time.isValid() ? QVariant(RunRecord::isoTime(time)) : QVariant(QVariant::String);
}

} // namespace

QString RunRecord::isoTime(const QDateTime& time)
{
    if (!time.isValid())
        return QString();
    // Converting to a fixed offset equal to the time's own offset makes the ISO text always end in
    // an explicit offset, rather than in nothing for local time. julianday() in the counts and
    // parseTime here both rely on that offset. An invalid time gives an empty string.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

// With no targets, the outcome is Failed unless the run succeeded, and then Delivered, or Partial
// if any item is missing. With targets, it is Failed when none is ok. Otherwise it is Partial if
// any target failed, any item is missing or the run did not succeed, and Delivered only when all
// of these are clean. Example: two targets, one ok and one failed, give Partial.
QString RunRecord::outcomeOf(bool succeeded) const
{
    bool anyOk = false;
    bool anyFailed = false;
    // The conditional picks which of the two flags to set, so after the loop each flag tells
    // whether at least one target had that result.
    for (const RunTarget& target : targets)
        (target.ok ? anyOk : anyFailed) = true;
    if (targets.isEmpty()) {
        if (!succeeded)
            return QLatin1String(Failed);
        return QLatin1String(missing.isEmpty() ? Delivered : Partial);
    }
    if (!anyOk)
        return QLatin1String(Failed);
    return QLatin1String(anyFailed || !missing.isEmpty() || !succeeded ? Partial : Delivered);
}

// Starts from the first delivery's targets and lays each resend's tried targets over them in
// attempt order. A target that matches on kind, target and file is replaced, so the latest attempt
// wins. A tried target with no match is appended. Example: mail to one address failed first, then
// a resend to it succeeded; the result holds one ok entry for that address.
QList<RunTarget> RunRecord::currentTargets() const
{
    QList<RunTarget> current = targets;
    const auto sameTarget = [](const RunTarget& a, const RunTarget& b) {
        return a.kind == b.kind && a.target == b.target && a.file == b.file;
    };
    for (const RunResend& resend : resends) {
        for (const RunTarget& tried : resend.targets) {
            auto it = std::find_if(current.begin(), current.end(),
                                   [&](const RunTarget& target) { return sameTarget(target, tried); });
            if (it != current.end())
                *it = tried;
            else
                current.append(tried);
        }
    }
    return current;
}

// With no resends, the stored outcome is returned as it is. Otherwise the outcome is recomputed
// from the current targets with succeeded set to true. A run that failed at first but whose
// resends left all targets ok and no missing items therefore reads as Delivered.
QString RunRecord::currentOutcome() const
{
    if (resends.isEmpty())
        return outcome;
    // A copy, because this method is const and outcomeOf reads the targets member.
    RunRecord now = *this;
    now.targets = currentTargets();
    return now.outcomeOf(true);
}

namespace {

// The file key is left out for a target that names no file, and is not written as an empty string.
QJsonArray targetsToJson(const QList<RunTarget>& targets)
{
    QJsonArray list;
    for (const RunTarget& target : targets) {
        QJsonObject entry { { QStringLiteral("kind"), target.kind },
                            { QStringLiteral("target"), target.target },
                            { QStringLiteral("ok"), target.ok },
                            { QStringLiteral("detail"), target.detail } };
        if (!target.file.isEmpty())
            entry.insert(QStringLiteral("file"), target.file);
        list.append(entry);
    }
    return list;
}

} // namespace

// Invalid window or start times appear as empty strings through isoTime, while an unfinished run's
// ended is JSON null. outcome is the stored value, not currentOutcome, and pluginId is not
// written.
QJsonObject RunRecord::toJson() const
{
    QJsonArray fileList;
    for (const RunFile& file : files)
        fileList.append(QJsonObject { { QStringLiteral("name"), file.name },
                                      { QStringLiteral("size"), file.size },
                                      { QStringLiteral("sha256"), file.sha256 } });
    QJsonArray resendList;
    for (const RunResend& resend : resends)
        resendList.append(QJsonObject { { QStringLiteral("at"), isoTime(resend.at) },
                                        { QStringLiteral("targets"), targetsToJson(resend.targets) } });
    QJsonArray noticeList;
    for (const RunNotice& notice : notices)
        noticeList.append(QJsonObject { { QStringLiteral("at"), isoTime(notice.at) },
                                        { QStringLiteral("address"), notice.address },
                                        { QStringLiteral("status"), notice.status },
                                        { QStringLiteral("detail"), notice.detail } });
    return QJsonObject { { QStringLiteral("id"), id },
                         { QStringLiteral("subscriptionId"), subscriptionId },
                         { QStringLiteral("subscriptionName"), subscriptionName },
                         { QStringLiteral("trigger"), trigger },
                         { QStringLiteral("windowStart"), isoTime(windowStart) },
                         { QStringLiteral("windowEnd"), isoTime(windowEnd) },
                         { QStringLiteral("started"), isoTime(started) },
                         { QStringLiteral("ended"), ended.isValid() ? QJsonValue(isoTime(ended)) : QJsonValue() },
                         { QStringLiteral("outcome"), outcome },
                         { QStringLiteral("missing"), QJsonArray::fromStringList(missing) },
                         { QStringLiteral("files"), fileList },
                         { QStringLiteral("targets"), targetsToJson(targets) },
                         { QStringLiteral("resends"), resendList },
                         { QStringLiteral("notices"), noticeList } };
}

// Opens nothing; open must be called before any query.
RunLedger::RunLedger(const QString& dataDir)
    : m_dataDir(dataDir)
    , m_file(QStringLiteral("RunLedger"))
{
}

RunLedger::~RunLedger()
{
    close();
}

// The ledger file sits directly in the data folder, next to the runs folder of kept files.
QString RunLedger::filePathIn(const QString& dataDir)
{
    return dataDir + QStringLiteral("/runs.sqlite");
}

// Only the exact form that newRunId produces passes. The text must parse to a non-null UUID and
// print back identically without braces, so braces or uppercase fail. keptFile relies on this
// before using the id as a folder name.
bool RunLedger::isRunId(const QString& id)
{
    const QUuid uuid = QUuid::fromString(id);
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == id;
}

QString RunLedger::newRunId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The schema list is joined with the schedule and count indexes so one file holds them all. If
// background syncing cannot be started, the file is closed again and open fails, so the ledger is
// never left open without it.
bool RunLedger::open(QString* error)
{
    if (!m_file.open(filePathIn(m_dataDir), BusyTimeoutMs, SchemaVersion, kSchema + ScheduleLedger::schema() + RunCounts::schema(),
                     error))
        return false;
    // A finished run must survive a power loss too, not only a killed process; the sync is done
    // beside the event loop, which a burst of runs would otherwise keep waiting for the disk.
    const QString path = filePathIn(m_dataDir);
    // The lambda keeps its own copy of the path, because it may run after open has returned. A
    // sync failure is only logged; the commit it belongs to has already succeeded.
    if (!m_file.syncCommitsInBackground(
            [path](const QString& reason) {
                HOST_LOG(LogError, "%s, the runs recorded in %s may not survive a power loss: %s",
                         "RunLedger::sync", path.toLocal8Bit().constData(), reason.toLocal8Bit().constData());
            },
            error)) {
        m_file.close();
        return false;
    }
    return true;
}

void RunLedger::close()
{
    m_file.close();
}

// Each run's kept files live in a folder named by its id under runs. prune deletes every folder
// there whose name is not a run in the ledger.
QString RunLedger::keptFolder(const QString& runId) const
{
    return m_dataDir + QStringLiteral("/runs/") + runId;
}

// Writes the start with ended as NULL and outcome Running, and fills started_ms from started. A
// second begin for the same id fails on the primary key, because this is a plain INSERT.
bool RunLedger::begin(const RunRecord& run, QString* error)
{
    QSqlQuery query(m_file.database(error));
    query.prepare(QStringLiteral("INSERT INTO runs (%1, started_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                      .arg(QLatin1String(kColumns)));
    for (const QVariant& value : { text(run.id), text(run.pluginId), text(run.subscriptionId),
                                   text(run.subscriptionName), text(run.trigger), timeValue(run.windowStart),
                                   timeValue(run.windowEnd), timeValue(run.started), QVariant(QVariant::String),
                                   QVariant(QLatin1String(RunRecord::Running)),
                                   QVariant(run.started.toMSecsSinceEpoch()) })
        query.addBindValue(value);
    // exec succeeds, or failWith copies the SQL error and returns false.
    return query.exec() || failWith(query, error);
}

// Everything happens in one transaction: the runs row is replaced, the old missing, files and
// targets rows are cleared and written again, the mail is stored when given, and the schedule's
// run state is set. Any failure rolls all of it back. Resends and notices of the run are left
// untouched. finish can therefore be repeated for the same id.
bool RunLedger::finish(const RunRecord& run, QString* error, const RunMail* mail)
{
    QSqlDatabase db = m_file.database(error);
    if (!db.isValid())
        return false;
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    const auto rollback = [&db](const QSqlQuery& query, QString* error) {
        *error = query.lastError().text();
        db.rollback();
        return false;
    };
    QSqlQuery query(db);
    // The row may be missing when its start could not be written; the finished run still goes in.
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO runs (%1, started_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                      .arg(QLatin1String(kColumns)));
    for (const QVariant& value : { text(run.id), text(run.pluginId), text(run.subscriptionId),
                                   text(run.subscriptionName), text(run.trigger), timeValue(run.windowStart),
                                   timeValue(run.windowEnd), timeValue(run.started), timeValue(run.ended),
                                   text(run.outcome), QVariant(run.started.toMSecsSinceEpoch()) })
        query.addBindValue(value);
    if (!query.exec())
        return rollback(query, error);
    // Clearing first means a second finish for the same run does not collide with its earlier
    // (run_id, position) keys, and a shorter list does not leave stale rows behind.
    for (const char* table : { "run_missing", "run_files", "run_targets" }) {
        if (!query.prepare(QStringLiteral("DELETE FROM %1 WHERE run_id = ?").arg(QLatin1String(table))))
            return rollback(query, error);
        query.addBindValue(run.id);
        if (!query.exec())
            return rollback(query, error);
    }
    // The statement is prepared once and bound again for each item. Positions count from 0, and
    // readDetails orders by them to get the list back in the same order.
    query.prepare(QStringLiteral("INSERT INTO run_missing (run_id, position, item) VALUES (?, ?, ?)"));
    for (int i = 0; i < run.missing.size(); ++i) {
        query.addBindValue(run.id);
        query.addBindValue(i);
        query.addBindValue(text(run.missing[i]));
        if (!query.exec())
            return rollback(query, error);
    }
    query.prepare(QStringLiteral("INSERT INTO run_files (run_id, position, name, size, sha256) VALUES (?, ?, ?, ?, ?)"));
    for (int i = 0; i < run.files.size(); ++i) {
        query.addBindValue(run.id);
        query.addBindValue(i);
        query.addBindValue(text(run.files[i].name));
        query.addBindValue(run.files[i].size);
        query.addBindValue(text(run.files[i].sha256));
        if (!query.exec())
            return rollback(query, error);
    }
    query.prepare(QStringLiteral(
        "INSERT INTO run_targets (run_id, position, kind, target, file, ok, detail) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < run.targets.size(); ++i) {
        const RunTarget& target = run.targets[i];
        query.addBindValue(run.id);
        query.addBindValue(i);
        query.addBindValue(text(target.kind));
        query.addBindValue(text(target.target));
        query.addBindValue(text(target.file));
        query.addBindValue(target.ok ? 1 : 0);
        query.addBindValue(text(target.detail));
        if (!query.exec())
            return rollback(query, error);
    }
    // Only when a mail is given; OR REPLACE keeps at most one stored mail per run.
    if (mail) {
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO run_mails (run_id, sender_name, sender, receivers, subject,"
                                     " html, inline_image, attachments) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
        for (const QVariant& value :
             { text(run.id), text(mail->senderName), text(mail->from), text(listText(mail->to)), text(mail->subject),
               text(mail->html), QVariant(mail->inlineImage), text(listText(mail->attachments)) })
            query.addBindValue(value);
        if (!query.exec())
            return rollback(query, error);
    }
    // A claimed window ends with its run, in the same transaction.
    QString claimError;
    // If the schedule state cannot be set, the run row is rolled back too, so the two never
    // disagree after a failure.
    if (!schedules().setRunState(run.id, run.outcome, &claimError)) {
        *error = claimError;
        db.rollback();
        return false;
    }
    // A failed commit is rolled back explicitly so the connection is not left inside an open
    // transaction.
    if (!db.commit()) {
        *error = db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

// Switches only between Running and Queued. A run with any other outcome, or an unknown id, is
// left as it is, and the call still returns true because the number of changed rows is not
// checked.
bool RunLedger::setQueued(const QString& runId, bool queued, QString* error)
{
    QSqlQuery query(m_file.database(error));
    query.prepare(QStringLiteral("UPDATE runs SET outcome = ? WHERE id = ? AND outcome IN (?, ?)"));
    query.addBindValue(QLatin1String(queued ? RunRecord::Queued : RunRecord::Running));
    query.addBindValue(runId);
    query.addBindValue(QLatin1String(RunRecord::Running));
    query.addBindValue(QLatin1String(RunRecord::Queued));
    return query.exec() || failWith(query, error);
}

// Every run still Running or Queued becomes Interrupted. Returns how many rows changed, or -1 with
// the error set.
int RunLedger::markInterrupted(QString* error)
{
    QSqlQuery query(m_file.database(error));
    query.prepare(QStringLiteral("UPDATE runs SET outcome = ? WHERE outcome IN (?, ?)"));
    query.addBindValue(QLatin1String(RunRecord::Interrupted));
    query.addBindValue(QLatin1String(RunRecord::Running));
    query.addBindValue(QLatin1String(RunRecord::Queued));
    if (!query.exec()) {
        *error = query.lastError().text();
        return -1;
    }
    return query.numRowsAffected();
}

// Only finished runs started before the cutoff are selected; Running and Queued rows are kept
// whatever their age. Their rows in every detail table and in runs go in one transaction. The kept
// folders are cleaned up after that. Returns the number of runs deleted, or -1 on a database
// failure.
int RunLedger::prune(const QDateTime& startedBefore, QString* error)
{
    QSqlDatabase db = m_file.database(error);
    if (!db.isValid())
        return -1;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT id FROM runs WHERE started_ms < ? AND outcome NOT IN (?, ?)"));
    query.addBindValue(startedBefore.toMSecsSinceEpoch());
    query.addBindValue(QLatin1String(RunRecord::Running));
    query.addBindValue(QLatin1String(RunRecord::Queued));
    if (!query.exec()) {
        *error = query.lastError().text();
        return -1;
    }
    QStringList gone;
    while (query.next())
        gone.append(query.value(0).toString());
    // The SELECT is released before the same query object runs the deletes.
    query.finish();
    if (!gone.isEmpty()) {
        if (!db.transaction()) {
            *error = db.lastError().text();
            return -1;
        }
        QStringList statements;
        for (const char* table : kRunTables)
            statements << QStringLiteral("DELETE FROM %1 WHERE run_id = ?").arg(QLatin1String(table));
        // The runs row is deleted after its detail rows, as the last statement for each id.
        statements << QStringLiteral("DELETE FROM runs WHERE id = ?");
        for (const QString& id : qAsConst(gone)) {
            for (const QString& statement : qAsConst(statements)) {
                query.prepare(statement);
                query.addBindValue(id);
                if (!query.exec()) {
                    *error = query.lastError().text();
                    db.rollback();
                    return -1;
                }
            }
        }
        if (!db.commit()) {
            *error = db.lastError().text();
            db.rollback();
            return -1;
        }
    }
    // The kept folders go once their records are gone, so a folder is never without its record
    // for long; a folder without a record (its removal failed before) goes now.
    QSet<QString> known;
    // The ids are read after the deletes, so the folders of runs just deleted count as unknown and
    // are removed in the same pass.
    if (!query.exec(QStringLiteral("SELECT id FROM runs"))) {
        *error = query.lastError().text();
        return -1;
    }
    while (query.next())
        known.insert(query.value(0).toString());
    query.finish();
    QDir root(m_dataDir + QStringLiteral("/runs"));
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (known.contains(name))
            continue;
        // A folder that cannot be removed does not change the returned count. Only the first such
        // failure is written into the error, and only if it was empty.
        if (!QDir(root.filePath(name)).removeRecursively() && error->isEmpty())
            *error = QStringLiteral("cannot remove %1").arg(root.filePath(name));
    }
    return gone.size();
}

namespace {

// The WHERE clause of a listing and the values it binds.
QString conditionsOf(const RunFilter& filter, QVariantList* values)
{
    // Each filter field that is set adds its condition and its value in the same order, so the
    // placeholders line up with the values. since is inclusive and before is exclusive. An empty
    // filter gives no WHERE clause at all.
    QStringList conditions;
    if (!filter.subscriptionId.isEmpty()) {
        conditions << QStringLiteral("subscription_id = ?");
        *values << filter.subscriptionId;
    }
    if (!filter.outcome.isEmpty()) {
        conditions << QStringLiteral("outcome = ?");
        *values << filter.outcome;
    }
    if (filter.since.isValid()) {
        conditions << QStringLiteral("started_ms >= ?");
        *values << filter.since.toMSecsSinceEpoch();
    }
    if (filter.before.isValid()) {
        conditions << QStringLiteral("started_ms < ?");
        *values << filter.before.toMSecsSinceEpoch();
    }
    return conditions.isEmpty() ? QString() : QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
}

} // namespace

// Returns the newest runs first, with id breaking ties between equal start times so that pages do
// not overlap or skip rows. The limit is clamped to 1..MaxLimit, so a limit of 0 returns one run,
// and a negative offset counts as 0. The details are then read for each run returned.
bool RunLedger::list(const RunFilter& filter, QList<RunRecord>* runs, QString* error)
{
    runs->clear();
    QVariantList values;
    QString sql = QStringLiteral("SELECT %1 FROM runs").arg(QLatin1String(kColumns)) + conditionsOf(filter, &values);
    sql += QStringLiteral(" ORDER BY started_ms DESC, id DESC LIMIT ? OFFSET ?");
    values << qBound(1, filter.limit, int(RunFilter::MaxLimit)) << qMax(0, filter.offset);
    QSqlQuery query(m_file.database(error));
    query.prepare(sql);
    for (const QVariant& value : qAsConst(values))
        query.addBindValue(value);
    if (!query.exec())
        return failWith(query, error);
    while (query.next())
        runs->append(readRun(query));
    // The listing query is released before readDetails runs its own queries.
    query.finish();
    for (RunRecord& run : *runs) {
        if (!readDetails(&run, error))
            return false;
    }
    return true;
}

// Uses the same conditions as list but no limit or offset, so it gives the total for paging.
bool RunLedger::count(const RunFilter& filter, int* total, QString* error)
{
    QVariantList values;
    QSqlQuery query(m_file.database(error));
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM runs") + conditionsOf(filter, &values));
    for (const QVariant& value : qAsConst(values))
        query.addBindValue(value);
    if (!query.exec() || !query.next())
        return failWith(query, error);
    *total = query.value(0).toInt();
    return true;
}

// For each subscription, returns its newest run that is not a test mail, keyed by subscription id.
// A subscription with only test-mail runs gets NULL from the inner SELECT and is left out. The
// details are not read.
bool RunLedger::lastRuns(QHash<QString, RunRecord>* runs, QString* error)
{
    runs->clear();
    QSqlQuery query(m_file.database(error));
    // One seek per subscription down its (subscription_id, started_ms) index, rather than a look at
    // every run: a ledger of 100,000 runs answers in tens of milliseconds.
    query.prepare(QStringLiteral("SELECT %1 FROM runs WHERE id IN (SELECT (SELECT r.id FROM runs r"
                                 " WHERE r.subscription_id = s.subscription_id AND r.trigger <> ?"
                                 " ORDER BY r.started_ms DESC, r.id DESC LIMIT 1)"
                                 " FROM (SELECT DISTINCT subscription_id FROM runs) s)")
                      .arg(QLatin1String(kColumns)));
    query.addBindValue(QLatin1String(IRunRecorder::TriggerTestMail));
    if (!query.exec())
        return failWith(query, error);
    while (query.next()) {
        const RunRecord run = readRun(query);
        runs->insert(run.subscriptionId, run);
    }
    return true;
}

// Returns false with an empty error when no run has this id, and false with the error set when the
// query fails. The error is cleared first so that the two cases can be told apart.
bool RunLedger::find(const QString& runId, RunRecord* run, QString* error)
{
    error->clear();
    QSqlQuery query(m_file.database(error));
    if (!error->isEmpty())
        return false;
    query.prepare(QStringLiteral("SELECT %1 FROM runs WHERE id = ?").arg(QLatin1String(kColumns)));
    query.addBindValue(runId);
    if (!query.exec())
        return failWith(query, error);
    if (!query.next())
        return false;
    *run = readRun(query);
    query.finish();
    return readDetails(run, error);
}

// Appends to the run's lists, so it expects them empty, as readRun leaves them. Resend rows are
// grouped by attempt, and notices are ordered by their time in seconds.
bool RunLedger::readDetails(RunRecord* run, QString* error)
{
    QSqlQuery query(m_file.database(error));
    query.prepare(QStringLiteral("SELECT item FROM run_missing WHERE run_id = ? ORDER BY position"));
    query.addBindValue(run->id);
    if (!query.exec())
        return failWith(query, error);
    while (query.next())
        run->missing.append(query.value(0).toString());
    query.prepare(QStringLiteral("SELECT name, size, sha256 FROM run_files WHERE run_id = ? ORDER BY position"));
    query.addBindValue(run->id);
    if (!query.exec())
        return failWith(query, error);
    while (query.next())
        run->files.append({ query.value(0).toString(), query.value(1).toLongLong(), query.value(2).toString() });
    query.prepare(QStringLiteral(
        "SELECT kind, target, file, ok, detail FROM run_targets WHERE run_id = ? ORDER BY position"));
    query.addBindValue(run->id);
    if (!query.exec())
        return failWith(query, error);
    while (query.next())
        run->targets.append({ query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                              query.value(3).toInt() != 0, query.value(4).toString() });
    query.prepare(QStringLiteral("SELECT attempt, at, kind, target, file, ok, detail FROM run_resends WHERE run_id = ?"
                                 " ORDER BY attempt, position"));
    query.addBindValue(run->id);
    if (!query.exec())
        return failWith(query, error);
    // Resend attempts start at 1, so -1 never matches the first row, which always opens a new
    // RunResend. That resend takes its time from the first row of its attempt.
    int attempt = -1;
    while (query.next()) {
        if (query.value(0).toInt() != attempt) {
            attempt = query.value(0).toInt();
            run->resends.append({ parseTime(query.value(1)), {} });
        }
        run->resends.last().targets.append({ query.value(2).toString(), query.value(3).toString(),
                                             query.value(4).toString(), query.value(5).toInt() != 0,
                                             query.value(6).toString() });
    }
    query.prepare(QStringLiteral("SELECT at, address, status, detail FROM run_notices WHERE run_id = ? ORDER BY at"));
    query.addBindValue(run->id);
    if (!query.exec())
        return failWith(query, error);
    while (query.next())
        run->notices.append({ QDateTime::fromSecsSinceEpoch(query.value(0).toLongLong()), query.value(1).toString(),
                              query.value(2).toString(), query.value(3).toString() });
    return true;
}

// Adds the resend as the next attempt, with all its targets sharing the resend's time. The run's
// outcome is then set to the value the caller passes, all in one transaction.
bool RunLedger::addResend(const QString& runId, const RunResend& resend, const QString& outcome, QString* error)
{
    QSqlDatabase db = m_file.database(error);
    if (!db.isValid())
        return false;
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    const auto rollback = [&db, &query, error] {
        *error = query.lastError().text();
        db.rollback();
        return false;
    };
    // COALESCE makes the first resend attempt 1 when the run has none yet.
    query.prepare(QStringLiteral("SELECT COALESCE(MAX(attempt), 0) + 1 FROM run_resends WHERE run_id = ?"));
    query.addBindValue(runId);
    if (!query.exec() || !query.next())
        return rollback();
    const int attempt = query.value(0).toInt();
    // The SELECT is released before the same query object is prepared for the inserts.
    query.finish();
    query.prepare(QStringLiteral("INSERT INTO run_resends (run_id, attempt, position, at, kind, target, file, ok, detail)"
                                 " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < resend.targets.size(); ++i) {
        const RunTarget& target = resend.targets[i];
        for (const QVariant& value : { QVariant(runId), QVariant(attempt), QVariant(i), timeValue(resend.at),
                                       text(target.kind), text(target.target), text(target.file),
                                       QVariant(target.ok ? 1 : 0), text(target.detail) })
            query.addBindValue(value);
        if (!query.exec())
            return rollback();
    }
    query.prepare(QStringLiteral("UPDATE runs SET outcome = ? WHERE id = ?"));
    query.addBindValue(outcome);
    query.addBindValue(runId);
    if (!query.exec())
        return rollback();
    if (!db.commit()) {
        *error = db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

// Like find, returns false with an empty error when the run has no stored mail. Receivers and
// attachments are turned back from their JSON text.
bool RunLedger::findMail(const QString& runId, RunMail* mail, QString* error)
{
    error->clear();
    QSqlQuery query(m_file.database(error));
    if (!error->isEmpty())
        return false;
    query.prepare(QStringLiteral("SELECT sender_name, sender, receivers, subject, html, inline_image, attachments"
                                 " FROM run_mails WHERE run_id = ?"));
    query.addBindValue(runId);
    if (!query.exec())
        return failWith(query, error);
    if (!query.next())
        return false;
    mail->senderName = query.value(0).toString();
    mail->from = query.value(1).toString();
    mail->to = textList(query.value(2));
    mail->subject = query.value(3).toString();
    mail->html = query.value(4).toString();
    mail->inlineImage = query.value(5).toByteArray();
    mail->attachments = textList(query.value(6));
    return true;
}

// The time is stored in whole seconds, so anything below a second is lost. The subscription id is
// copied from the run so that notices can be looked up per subscription without the runs table.
bool RunLedger::addNotice(const RunRecord& run, const RunNotice& notice, QString* error)
{
    QSqlQuery query(m_file.database(error));
    query.prepare(QStringLiteral(
        "INSERT INTO run_notices (run_id, subscription_id, at, address, status, detail) VALUES (?, ?, ?, ?, ?, ?)"));
    query.addBindValue(run.id);
    query.addBindValue(text(run.subscriptionId));
    query.addBindValue(notice.at.toSecsSinceEpoch());
    query.addBindValue(text(notice.address));
    query.addBindValue(text(notice.status));
    query.addBindValue(text(notice.detail));
    return query.exec() || failWith(query, error);
}

// Counts only notices with status Sent. MAX over no rows gives one NULL row, which becomes an
// invalid time while the call still returns true.
bool RunLedger::lastNoticeSent(const QString& subscriptionId, QDateTime* at, QString* error)
{
    QSqlQuery query(m_file.database(error));
    query.prepare(QStringLiteral("SELECT MAX(at) FROM run_notices WHERE subscription_id = ? AND status = ?"));
    query.addBindValue(text(subscriptionId));
    query.addBindValue(QLatin1String(RunNotice::Sent));
    if (!query.exec())
        return failWith(query, error);
    *at = query.next() && !query.value(0).isNull() ? QDateTime::fromSecsSinceEpoch(query.value(0).toLongLong())
                                                   : QDateTime();
    return true;
}

// Returns a path only for a canonical run id and a name that the run recorded among its files. The
// name must be a plain file name, and it must exist as a regular file that is not a symlink.
// Otherwise the result is empty. Example: a name such as ../x is refused for its slash even if it
// was recorded.
QString RunLedger::keptFile(const RunRecord& run, const QString& name) const
{
    if (!isRunId(run.id))
        return QString();
    bool recorded = false;
    for (const RunFile& file : run.files)
        recorded = recorded || file.name == name;
    // Only a name the run recorded, and only a plain file name: never a path out of the folder.
    if (!recorded || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
        return QString();
    const QString path = keptFolder(run.id) + QLatin1Char('/') + name;
    const QFileInfo info(path);
    // isFile follows links, so the extra isSymLink check refuses a link even when it points at a
    // regular file.
    return info.isFile() && !info.isSymLink() ? path : QString();
}
