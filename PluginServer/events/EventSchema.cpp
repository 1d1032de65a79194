/*
 * Brings an event database, either a SQLite file or a Postgres server, up to SchemaVersion inside
 * one transaction. ensureSchema opens the transaction (on a server also under an advisory lock),
 * reads which tables exist and the stored version, and refuses a version newer than its own. It
 * then runs the statements upgradeSteps lists, fills the slice table for a schema 1 database,
 * commits and logs. Any failure rolls back and reports the failing step followed by where.
 * readVersion reuses the read step without a transaction or lock.
 */
#include "EventSchema.h"

#include "EventDatabase.h"
#include "EventStatements.h"
#include "HostLog.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>

using namespace EventSql;

namespace {

constexpr int SchemaVersion = EventDatabase::SchemaVersion;
// Hosts sharing one server database make and upgrade its tables one at a time.
constexpr qint64 kSchemaLockKey = 731170017;

// Starts the transaction of the check; false with what failed in what.
bool beginSchemaCheck(QSqlDatabase& db, bool server, QString* what)
{
    QString message;
    // Journal mode is set before BEGIN, because SQLite does not change it while a transaction is
    // open.
    if (!server && !execOn(db, QStringLiteral("PRAGMA journal_mode=WAL"), &message)) {
        *what = QStringLiteral("cannot prepare the file: %1").arg(message);
        return false;
    }
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so two processes cannot both read version
    // 0 and both create tables; on a server the advisory lock below serves that purpose.
    if (!execOn(db, server ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"), &message)) {
        *what = QStringLiteral("cannot start the schema check: %1").arg(message);
        return false;
    }
    if (server) {
        QSqlQuery lock(db);
        // The lock waits until it is free and is released at commit or rollback, so fail's
        // ROLLBACK also releases it.
        lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?)"));
        lock.addBindValue(kSchemaLockKey);
        if (!lock.exec()) {
            *what = QStringLiteral("cannot lock the schema: %1").arg(lock.lastError().text().trimmed());
            return false;
        }
    }
    return true;
}

// The schema the database has, 0 when it is empty, and which of its tables are there.
bool readSchemaVersion(QSqlDatabase& db, bool server, int* version, QSet<QString>* present, QString* what)
{
    QSqlQuery tables(db);
    if (!tables.exec(server ? QStringLiteral("SELECT table_name FROM information_schema.tables"
                                             " WHERE table_schema = current_schema()"
                                             " AND table_name IN ('counter_minute', 'event_schema')")
                            : QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"
                                             " AND name IN ('counter_minute', 'event_schema')"))) {
        *what = QStringLiteral("cannot read the tables: %1").arg(tables.lastError().text().trimmed());
        return false;
    }
    while (tables.next())
        present->insert(tables.value(0).toString());
    // Frees the result before the next query on the same connection.
    tables.finish();

    *version = 0;
    // An event_schema table decides the version; without it, counter_minute alone means 1, and
    // neither means 0.
    if (present->contains(QStringLiteral("event_schema"))) {
        QSqlQuery read(db);
        if (!read.exec(QStringLiteral("SELECT MAX(version) FROM event_schema")) || !read.next()) {
            *what = QStringLiteral("cannot read the schema version: %1").arg(read.lastError().text().trimmed());
            return false;
        }
        *version = read.value(0).toInt();
    } else if (present->contains(QStringLiteral("counter_minute"))) {
        *version = 1;
    }
    if (!server) {
        // Files of schema 1 carry it only here.
        QSqlQuery user(db);
        if (user.exec(QStringLiteral("PRAGMA user_version")) && user.next())
            *version = std::max(*version, user.value(0).toInt() > SchemaVersion ? user.value(0).toInt() : 0);
    }
    return true;
}

// The statements that bring a database of version up to this schema.
QStringList upgradeSteps(EventConnections::Kind kind, int version, const QSet<QString>& present)
{
    const bool server = kind == Kind::Postgres;
    const QString bigint = server ? QStringLiteral("BIGINT") : QStringLiteral("INTEGER");
    QStringList steps;
    // An empty database gets both tables directly in the current layout.
    if (version == 0) {
        steps << tableStatement(kind) << sliceTableStatement(kind);
    } else if (version == 1) {
        // The columns must exist before rebuildStatement fills them from the minute rows; they
        // start at 0.
        for (const char* column : { "run_value", "run_count", "run_start" })
            steps << QStringLiteral("ALTER TABLE counter_minute ADD COLUMN %1 %2 NOT NULL DEFAULT 0")
                         .arg(QLatin1String(column), bigint);
        steps << rebuildStatement() << sliceTableStatement(kind);
    }
    // A database already at SchemaVersion gets no steps; any version between 1 and SchemaVersion
    // gets the version record.
    if (version < SchemaVersion) {
        // event_schema is missing only for versions 0 and 1, since a higher version comes from
        // that table or is refused.
        if (!present.contains(QStringLiteral("event_schema")))
            steps << QStringLiteral("CREATE TABLE event_schema (version INTEGER NOT NULL)")
                  << QStringLiteral("INSERT INTO event_schema (version) VALUES (%1)").arg(SchemaVersion);
        else
            steps << QStringLiteral("UPDATE event_schema SET version = %1").arg(SchemaVersion);
        // An older pluginserver refuses the file instead of writing rows without totals.
        if (!server)
            steps << QStringLiteral("PRAGMA user_version = %1").arg(SchemaVersion);
    }
    return steps;
}

// The slice rows of every series, from its rows.
bool buildAllSlices(QSqlDatabase& db, EventConnections::Kind kind, QString* what)
{
    QSqlQuery series(db);
    series.setForwardOnly(true);
    if (!series.exec(QStringLiteral("SELECT camera_id, rule_key, MIN(minute) FROM counter_minute"
                                    " GROUP BY camera_id, rule_key"))) {
        *what = QStringLiteral("cannot read the series: %1").arg(series.lastError().text().trimmed());
        return false;
    }
    QSqlQuery build(db);
    if (!build.prepare(statementText(SliceBuild, kind))) {
        *what = QStringLiteral("cannot make the slices: %1").arg(build.lastError().text().trimmed());
        return false;
    }
    // The series' first minute is bound both as the first row to take and as the minute to start
    // after, so its slices begin at the next half hour after it: minute 3600 gives 5400.
    while (series.next()) {
        const qint64 first = series.value(2).toLongLong();
        build.bindValue(0, series.value(0).toString());
        build.bindValue(1, series.value(1).toString());
        build.bindValue(2, first);
        build.bindValue(3, first);
        if (!build.exec()) {
            *what = QStringLiteral("cannot make the slices: %1").arg(build.lastError().text().trimmed());
            return false;
        }
    }
    return true;
}

void logSchemaChange(const QString& where, int version)
{
    // Logs name the public entry point rather than this helper.
    static const char func[] = "EventDatabase::ensureSchema";
    // A database already at SchemaVersion logs nothing.
    if (version == 0)
        HOST_LOG(LogInfo, "%s, made the tables of schema %d in %s", func, SchemaVersion, logText(where).constData());
    else if (version == 1)
        HOST_LOG(LogInfo, "%s, upgraded %s from schema %d to %d: running totals made from the minute rows", func,
                 logText(where).constData(), version, SchemaVersion);
    else if (version < SchemaVersion)
        HOST_LOG(LogInfo, "%s, upgraded %s from schema %d to %d", func, logText(where).constData(), version,
                 SchemaVersion);
}

} // namespace

namespace EventSchema {

// The version lives in event_schema; a SQLite file of schema 1 had only counter_minute, without
// totals.
bool ensureSchema(QSqlDatabase& db, EventConnections::Kind kind, const QString& where, QString* error)
{
    const bool server = kind == Kind::Postgres;
    QString message;
    // The ROLLBACK result is not checked; message only keeps its text, and error gets the failing
    // step with where.
    auto fail = [&](const QString& what) {
        execOn(db, QStringLiteral("ROLLBACK"), &message);
        *error = QStringLiteral("%1 (%2)").arg(what, where);
        return false;
    };
    QString what;
    if (!beginSchemaCheck(db, server, &what))
        return fail(what);
    int version = 0;
    QSet<QString> present;
    if (!readSchemaVersion(db, server, &version, &present, &what))
        return fail(what);
    if (version > SchemaVersion)
        return fail(QStringLiteral("written by a newer pluginserver (schema %1, this one knows %2)")
                        .arg(version)
                        .arg(SchemaVersion));
    const QStringList steps = upgradeSteps(kind, version, present);
    for (const QString& step : steps) {
        if (!execOn(db, step, &message))
            return fail(QStringLiteral("cannot make the tables: %1").arg(message));
    }
    // Runs after the steps, because it reads the totals the rebuild wrote and inserts into the
    // slice table they created.
    if (version == 1 && !buildAllSlices(db, kind, &what))
        return fail(what);
    if (!execOn(db, QStringLiteral("COMMIT"), &message))
        return fail(QStringLiteral("cannot commit the schema: %1").arg(message));
    // Logged only after the commit succeeds, so a rolled-back upgrade is never reported as done.
    logSchemaChange(where, version);
    return true;
}

// Reads without a transaction or lock; the set of present tables is discarded.
bool readVersion(QSqlDatabase& db, EventConnections::Kind kind, int* version, QString* error)
{
    QSet<QString> present;
    return readSchemaVersion(db, kind == EventConnections::Kind::Postgres, version, &present, error);
}

} // namespace EventSchema
