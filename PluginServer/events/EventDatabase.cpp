/*
 * Opens the event database as a SQLite file or on a PostgreSQL server, and hands reports to
 * EventReports and writes to EventWriter, which share the one EventConnections. open, openServer
 * and openFor build a Target, and openWith passes it to the connections together with
 * setUpConnection. Every new per-thread connection runs setUpConnection before use: it sets
 * session options each time and creates or upgrades the schema once per open. QuerySumList checks
 * its arguments, turns the range into bucket bounds, reads values through EventReports and adds to
 * atomic read, failure and time tallies. probe reads a schema version on a throwaway named
 * connection, apart from the started ones.
 */
#include "EventDatabase.h"

#include "EventBuckets.h"
#include "EventSchema.h"
#include "EventStatements.h"
#include "HostLog.h"
#include "SiteConfig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>

using namespace EventSql;

// m_connections is declared before m_reports and m_writer, so it is already constructed when both
// take it by reference.
EventDatabase::EventDatabase()
    : m_connections(QStringLiteral("EventDatabase"))
    , m_reports(m_connections)
    , m_writer(m_connections)
{
}

EventDatabase::~EventDatabase()
{
    // Any unfinished write is rolled back before the connections stop, so its transaction is not
    // left open.
    close();
}

QString EventDatabase::filePathIn(const QString& dataDir)
{
    return dataDir + QStringLiteral("/events.sqlite");
}

bool EventDatabase::open(const QString& filePath, QString* error)
{
    // Each open starts from stopped connections, so an open that fails at any step leaves the
    // database closed.
    close();
    if (!QDir().mkpath(QFileInfo(filePath).absolutePath())) {
        *error = QStringLiteral("cannot create the folder of %1").arg(filePath);
        return false;
    }
    EventConnections::Target target;
    target.kind = Kind::Sqlite;
    target.description = filePath;
    target.sqliteFile = filePath;
    // The host and an import-counts run may write at the same time; the second one waits.
    target.busyTimeoutMs = 30000;
    // SQLite sets no statement timeout; setUpConnection reads this value only on a server.
    m_queryTimeoutMs = 0;
    openWith(target);
    // The file is made, checked and upgraded now, so that a bad one stops its opener.
    QString message;
    // database() connects on this thread and runs setUpConnection, so a file that cannot be made
    // or upgraded reports its message here and the open is undone.
    if (!m_connections.database(&message).isValid()) {
        *error = message;
        close();
        return false;
    }
    return true;
}

bool EventDatabase::openServer(const SiteEventDatabaseSettings& settings, const QString& password, QString* error)
{
    close();
    const EventConnections::Target target = serverTarget(settings, password);
    // For example, 30 seconds gives 30000 ms for statement and lock waits and 60000 ms for idle
    // transactions in setUpConnection.
    m_queryTimeoutMs = settings.queryTimeoutSeconds * 1000;
    // The driver is checked after close, so a missing driver leaves the database closed with error
    // set.
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *error = QStringLiteral("cannot use %1: QtSql has no PostgreSQL driver (Debian package libqt5sql5-psql)")
                     .arg(settings.url);
        return false;
    }
    openWith(target);
    // A server that is down now does not stop the host: the connection logs why, and queries fail
    // with that reason until it answers.
    QString message;
    // The result only decides the log line: an unreachable server still returns true, and
    // isAvailable gives the reason later.
    if (m_connections.database(&message).isValid())
        HOST_LOG(LogInfo, "%s, counting data on %s", "EventDatabase::openServer", logText(settings.url).constData());
    return true;
}

EventConnections::Target EventDatabase::serverTarget(const SiteEventDatabaseSettings& settings,
                                                    const QString& password)
{
    EventConnections::Target target;
    target.kind = Kind::Postgres;
    target.description = settings.url;
    target.host = settings.host;
    target.port = settings.port;
    target.user = settings.user;
    target.password = password;
    target.database = settings.database;
    target.sslMode = settings.sslMode;
    target.connectTimeoutSeconds = settings.connectTimeoutSeconds;
    target.reconnectSeconds = settings.reconnectSeconds;
    return target;
}

bool EventDatabase::probe(const SiteConfig& site, const QString& dataDir, int* schemaVersion, QString* error)
{
    EventConnections::Target target;
    if (site.eventDatabase.usesServer()) {
        QString password;
        if (!site.loadEventDatabasePassword(&password, error))
            return false;
        target = serverTarget(site.eventDatabase, password);
    } else {
        target.kind = Kind::Sqlite;
        target.sqliteFile = filePathIn(dataDir);
        target.description = target.sqliteFile;
        // A missing file yields -1 and success without opening it, so probing never makes the
        // file.
        if (!QFileInfo::exists(target.sqliteFile)) {
            *schemaVersion = -1;
            return true;
        }
    }
    // Each probe takes the next number, so probes on several threads get names -0, -1 and so on
    // that never clash in QtSql's connection list.
    static QAtomicInt probes;
    const QString name = QStringLiteral("EventDatabase-probe-%1").arg(probes.fetchAndAddRelaxed(1));
    bool read = false;
    {
        // Not read-only: a read-only connection cannot open a WAL file whose host has stopped.
        QSqlDatabase db = EventConnections::addConnection(target, name, error);
        // When addConnection found no driver, db is invalid, its error stays as set and read stays
        // false.
        if (db.isValid() && !db.open())
            *error = QStringLiteral("cannot connect to %1: %2")
                         .arg(target.description, db.lastError().text().trimmed());
        else if (db.isValid())
            read = EventSchema::readVersion(db, target.kind, schemaVersion, error);
        db.close();
    }
    // db has left its scope here; QtSql expects no handle of a connection to remain when its name
    // is removed.
    QSqlDatabase::removeDatabase(name);
    return read;
}

bool EventDatabase::openFor(const SiteConfig& site, const QString& dataDir, QString* error)
{
    // The password is loaded only for a server, so a SQLite site never needs one.
    if (!site.eventDatabase.usesServer())
        return open(filePathIn(dataDir), error);
    QString password;
    if (!site.loadEventDatabasePassword(&password, error))
        return false;
    return openServer(site.eventDatabase, password, error);
}

void EventDatabase::openWith(const EventConnections::Target& target)
{
    // A new target must have its schema checked again on its first connection.
    m_schemaReady = false;
    // The lambda captures this and runs on whichever thread connects, so it uses only atomics and
    // values fixed before start.
    m_connections.start(target, [this](QSqlDatabase& db, QString* message) { return setUpConnection(db, message); });
}

bool EventDatabase::setUpConnection(QSqlDatabase& db, QString* error)
{
    if (m_connections.kind() == Kind::Postgres) {
        // Statements and the row locks of writers wait at most this long; an open transaction
        // left idle (a stopped importer) is ended by the server.
        const int timeoutMs = m_queryTimeoutMs > 0 ? m_queryTimeoutMs : 60000;
        if (!execOn(db, QStringLiteral("SET statement_timeout = %1").arg(timeoutMs), error)
            || !execOn(db, QStringLiteral("SET lock_timeout = %1").arg(timeoutMs), error)
            || !execOn(db, QStringLiteral("SET idle_in_transaction_session_timeout = %1").arg(timeoutMs * 2), error))
            return false;
    } else if (!execOn(db, QStringLiteral("PRAGMA synchronous=NORMAL"), error)
               // Reports look rows up all over the file; mapped pages spare a read call per page.
               || !execOn(db, QStringLiteral("PRAGMA mmap_size=1073741824"), error)) {
        return false;
    }
    // Session options belong to each connection and are set on every one; the schema is ensured
    // only until one connection succeeds after each open.
    if (m_schemaReady)
        return true;
    if (!EventSchema::ensureSchema(db, m_connections.kind(), m_connections.description(), error))
        return false;
    m_schemaReady = true;
    return true;
}

void EventDatabase::close()
{
    if (m_writer.isWriting())
        m_writer.rollbackWrite();
    m_connections.stop();
}

bool EventDatabase::isOpen() const
{
    return m_connections.isStarted();
}

QString EventDatabase::filePath() const
{
    // Empty while closed or on a server.
    return isOpen() && m_connections.kind() == Kind::Sqlite ? m_connections.description() : QString();
}

QString EventDatabase::description() const
{
    return m_connections.description();
}

bool EventDatabase::isServer() const
{
    return m_connections.kind() == Kind::Postgres;
}

bool EventDatabase::isAvailable(QString* reason) const
{
    if (!isOpen()) {
        *reason = QStringLiteral("the event database is not open");
        return false;
    }
    QString failure;
    if (m_connections.isUnreachable(&failure)) {
        *reason = QStringLiteral("%1 cannot be reached: %2").arg(description(), failure);
        return false;
    }
    return true;
}

EventDatabase::ReadTally EventDatabase::readTally() const
{
    ReadTally tally;
    tally.reads = m_reads;
    tally.failures = m_readFailures;
    // Microseconds become seconds, so 1500000 gives 1.5.
    tally.seconds = double(m_readMicroseconds) / 1e6;
    return tally;
}

bool EventDatabase::QuerySumList(const QString& category, const RuleFilter& filter, int mode, const QDateTime& start,
                                 const QDateTime& end, int intervalMinutes, int /*reserved*/, SumListResult& result,
                                 bool /*flag*/)
{
    static const char func[] = "EventDatabase::QuerySumList";
    // The result is cleared first, so every failure returns it empty.
    result = SumListResult();
    if (!isOpen()) {
        HOST_LOG(LogError, "%s, the event database is not open", func);
        return false;
    }
    if (category != QLatin1String(Category)) {
        HOST_LOG(LogError, "%s, unknown category %s", func, logText(category).constData());
        return false;
    }
    if (mode != SumMode && mode != OccupancyMode) {
        HOST_LOG(LogError, "%s, unknown mode %d", func, mode);
        return false;
    }
    // A start after end passes this check and gives zero buckets below.
    if (intervalMinutes <= 0 || !start.isValid() || !end.isValid()) {
        HOST_LOG(LogError, "%s, invalid range %s to %s at %d minutes", func,
                 logText(start.toString(Qt::ISODateWithMs)).constData(), logText(end.toString(Qt::ISODateWithMs)).constData(),
                 intervalMinutes);
        return false;
    }
    const qint64 startMs = start.toMSecsSinceEpoch();
    const qint64 endMs = end.toMSecsSinceEpoch();
    const qint64 intervalMs = qint64(intervalMinutes) * 60000;
    // For 09:00 to 10:30 at 60 minutes, 90 minutes over 60 rounds up to 2 buckets, the second
    // covering only 10:00 to 10:30; end at or before start gives 0.
    const qint64 bucketCount = endMs > startMs ? EventBuckets::ceilDiv(endMs - startMs, intervalMs) : 0;
    if (bucketCount > EventBuckets::kMaxBuckets) {
        HOST_LOG(LogError, "%s, %lld buckets asked for, at most %lld", func, bucketCount, EventBuckets::kMaxBuckets);
        return false;
    }

    // bucketCount is at most kMaxBuckets here, which is what the int conversion relies on.
    QVector<qint64> values(int(bucketCount), 0);
    QString error;
    QElapsedTimer readTime;
    readTime.start();
    const bool read = m_reports.bucketValues(filter, mode, EventBuckets::bucketBounds(startMs, endMs, intervalMs, bucketCount),
                                             intervalMinutes, &values, &error);
    // Time and count are tallied for failed reads as well as good ones.
    m_readMicroseconds += quint64(readTime.nsecsElapsed() / 1000);
    ++m_reads;
    if (!read) {
        ++m_readFailures;
        HOST_LOG(LogError, "%s, %s", func, logText(error).constData());
        return false;
    }
    // fillResult stamps each bucket from start, in start's time zone.
    EventBuckets::fillResult(start, startMs, intervalMs, values, result);
    return true;
}

bool EventDatabase::beginWrite(QString* error)
{
    // Writes go to m_writer on the calling thread, which then owns the transaction until commit or
    // rollback.
    return m_writer.beginWrite(error);
}

bool EventDatabase::writeRows(const QVector<CounterRow>& rows, QString* error)
{
    return m_writer.writeRows(rows, error);
}

bool EventDatabase::commitWrite(QString* error)
{
    return m_writer.commitWrite(error);
}

void EventDatabase::rollbackWrite()
{
    m_writer.rollbackWrite();
}
