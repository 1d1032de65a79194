/*
 * Hands out one QtSql connection per thread to the event database, which is either an SQLite file
 * or a PostgreSQL server, and keeps that connection's prepared statements. start records the
 * target and an optional Setup callback under a new generation number. database() then looks up
 * the calling thread's connection and reuses it while its generation matches. Otherwise it opens a
 * new one outside the lock, runs Setup on it and registers it. stop and every restart change the
 * generation, so a connection to an earlier target is closed the next time its thread asks. After
 * the server fails to open, attempts are refused until the reconnect interval has passed, with one
 * log line per outage and one when it answers again.
 */
#include "EventConnections.h"

#include "HostLog.h"

#include <QAtomicInteger>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <unordered_map>

// One thread's connection: its name in QtSql's registry, the generation it was made under, and its
// prepared statements keyed by the caller's id.
struct EventConnections::Connection
{
    QString name;
    quint64 generation = 0;
    std::unordered_map<int, std::unique_ptr<QSqlQuery>> statements;
};

// Held through a shared_ptr so that a thread-finished handler can find through a weak pointer
// whether this object still exists. Every field is read and written under mutex.
struct EventConnections::Shared
{
    QMutex mutex;
    bool started = false;
    // Changes with every start and stop, so that a thread's connection to an earlier target is
    // not used again.
    quint64 generation = 0;
    Target target;
    Setup setup;
    // Keyed by thread, because a connection is only used on the thread that made it.
    QHash<QThread*, std::shared_ptr<Connection>> connections;
    // Of the server: when the next connection may be tried, and why the last one failed.
    QElapsedTimer clock;
    // Compared with clock.elapsed(); 0 lets the next attempt go at once.
    qint64 retryAtMs = 0;
    QString lastFailure;
    bool unreachable = false;
};

// On the connection's own thread: QtSql hands a connection out only there. Statements go first;
// a connection removed under a live statement leaves it pointing at nothing.
void EventConnections::closeConnection(const ConnectionPtr& connection)
{
    // A null pointer, as take() returns for a thread without a connection, is ignored.
    if (!connection)
        return;
    connection->statements.clear();
    {
        // The handle is scoped so that it is gone before removeDatabase, which QtSql treats as
        // still in use while any handle to the connection exists.
        QSqlDatabase db = QSqlDatabase::database(connection->name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection->name);
}

EventConnections::EventConnections(const QString& prefix)
    : m_shared(std::make_shared<Shared>())
{
    // Each instance gets its own prefix, for example "events-0" and then "events-1" for the prefix
    // "events", so two instances never share connection names.
    static QAtomicInteger<int> counter;
    m_prefix = QStringLiteral("%1-%2").arg(prefix).arg(counter.fetchAndAddRelaxed(1));
    m_shared->clock.start();
}

EventConnections::~EventConnections()
{
    stop();
}

void EventConnections::start(const Target& target, Setup setup)
{
    // stop closes the calling thread's own connection and changes the generation; start changes it
    // again, so every connection made earlier is stale.
    stop();
    QMutexLocker lock(&m_shared->mutex);
    m_shared->started = true;
    ++m_shared->generation;
    m_shared->target = target;
    m_shared->setup = std::move(setup);
    m_shared->retryAtMs = 0;
    m_shared->lastFailure.clear();
    m_shared->unreachable = false;
}

void EventConnections::stop()
{
    ConnectionPtr own;
    {
        QMutexLocker lock(&m_shared->mutex);
        m_shared->started = false;
        ++m_shared->generation;
        // Only the calling thread's connection can be closed here. The others are closed when
        // their threads next call database() or finish.
        own = m_shared->connections.take(QThread::currentThread());
        // The password is not kept while stopped; start sets it again from the new target.
        m_shared->target.password.clear();
        m_shared->setup = Setup();
    }
    closeConnection(own);
}

bool EventConnections::isStarted() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->started;
}

EventConnections::Kind EventConnections::kind() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->target.kind;
}

QString EventConnections::description() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->target.description;
}

// A new QtSql connection of the target, not yet open; invalid, with error set, without a driver.
QSqlDatabase EventConnections::addConnection(const Target& target, const QString& name, QString* error)
{
    const bool server = target.kind == Kind::Postgres;
    QSqlDatabase db = QSqlDatabase::addDatabase(server ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), name);
    if (!db.isValid()) {
        *error = server ? QStringLiteral("QtSql has no PostgreSQL driver (Debian package libqt5sql5-psql)")
                        : QStringLiteral("QtSql has no SQLite driver (Debian package libqt5sql5-sqlite)");
        // The invalid handle is dropped before removeDatabase for the same reason as in
        // closeConnection.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return QSqlDatabase();
    }
    if (server) {
        db.setHostName(target.host);
        db.setPort(target.port);
        db.setUserName(target.user);
        db.setPassword(target.password);
        db.setDatabaseName(target.database);
        // Every wait on the server has an end: the connection itself, and a dead peer noticed by
        // keepalives (on TCP; a socket folder ignores them).
        QStringList options { QStringLiteral("connect_timeout=%1").arg(target.connectTimeoutSeconds),
                              QStringLiteral("application_name=pluginserver"), QStringLiteral("keepalives=1"),
                              QStringLiteral("keepalives_idle=30"), QStringLiteral("keepalives_interval=10"),
                              QStringLiteral("keepalives_count=3") };
        // A non-empty sslMode such as "require" adds "sslmode=require"; an empty one leaves the
        // client library's default.
        if (!target.sslMode.isEmpty())
            options << QStringLiteral("sslmode=%1").arg(target.sslMode);
        db.setConnectOptions(options.join(QLatin1Char(';')));
    } else {
        db.setDatabaseName(target.sqliteFile);
        // SQLite waits up to this many milliseconds on a locked file before a statement fails.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(target.busyTimeoutMs));
    }
    return db;
}

bool EventConnections::isUnreachable(QString* reason) const
{
    QMutexLocker lock(&m_shared->mutex);
    // reason is only written while the server counts as unreachable.
    if (m_shared->unreachable)
        *reason = m_shared->lastFailure;
    return m_shared->unreachable;
}

// The server failed: no new attempt before the reconnect interval, and one log line per outage.
void EventConnections::noteUnreachable(const Target& target, const QString& failure, const QString& error)
{
    static const char func[] = "EventConnections::database";
    bool first = false;
    {
        QMutexLocker lock(&m_shared->mutex);
        // For example, with reconnectSeconds 30 and 5000 ms elapsed, no attempt is made before
        // 35000 ms.
        m_shared->retryAtMs = m_shared->clock.elapsed() + qint64(target.reconnectSeconds) * 1000;
        m_shared->lastFailure = failure;
        // first is true only when the state changes, so repeated failures during one outage log a
        // single line.
        first = !m_shared->unreachable;
        m_shared->unreachable = true;
    }
    if (first)
        HOST_LOG(LogError, "%s, %s; counting queries fail until it answers, tried again every %d s", func,
                 logText(error).constData(), target.reconnectSeconds);
}

// Emitted on the finishing thread itself, so the connection is closed where it was used.
void EventConnections::closeWhenFinished(QThread* thread, const ConnectionPtr& connection)
{
    // Weak pointers, so that the handler keeps neither the shared state nor the connection alive
    // after stop or destruction.
    const std::weak_ptr<Shared> weakShared = m_shared;
    const std::weak_ptr<Connection> weakConnection = connection;
    QObject::connect(thread, &QThread::finished, [weakShared, weakConnection, thread] {
        const ConnectionPtr connection = weakConnection.lock();
        if (!connection)
            return;
        if (const std::shared_ptr<Shared> shared = weakShared.lock()) {
            QMutexLocker sharedLock(&shared->mutex);
            // The entry is removed only if it is still this connection, so a newer connection
            // registered for the same thread is left alone.
            if (shared->connections.value(thread) == connection)
                shared->connections.remove(thread);
        }
        closeConnection(connection);
    });
}

QSqlDatabase EventConnections::database(QString* error, bool* fresh)
{
    static const char func[] = "EventConnections::database";
    if (fresh)
        *fresh = false;
    QThread* const thread = QThread::currentThread();
    QMutexLocker lock(&m_shared->mutex);
    if (!m_shared->started) {
        *error = QStringLiteral("the event database is not open");
        return QSqlDatabase();
    }
    ConnectionPtr stale;
    const auto known = m_shared->connections.find(thread);
    if (known != m_shared->connections.end()) {
        // The same generation means the thread's connection is current; database(name, false)
        // hands it back without opening it again.
        if (known.value()->generation == m_shared->generation)
            return QSqlDatabase::database(known.value()->name, false);
        // A connection from an earlier generation is taken out under the lock and closed once the
        // lock is released.
        stale = known.value();
        m_shared->connections.erase(known);
    }
    const Target target = m_shared->target;
    // Only the server has a pause between attempts; SQLite is tried on every call. With retryAtMs
    // 35000 and 33500 ms elapsed, the message says (1500 + 999) / 1000 = 2 s.
    if (target.kind == Kind::Postgres && m_shared->clock.elapsed() < m_shared->retryAtMs) {
        *error = QStringLiteral("%1 cannot be reached (next attempt within %2 s): %3")
                     .arg(target.description)
                     .arg((m_shared->retryAtMs - m_shared->clock.elapsed() + 999) / 1000)
                     .arg(m_shared->lastFailure);
        lock.unlock();
        closeConnection(stale);
        return QSqlDatabase();
    }
    const Setup setup = m_shared->setup;
    const quint64 generation = m_shared->generation;
    static QAtomicInteger<int> counter;
    auto connection = std::make_shared<Connection>();
    // Names have the form "<prefix>.<n>"; the prefix differs per instance and the counter per
    // call, so no two connections share a name.
    connection->name = QStringLiteral("%1.%2").arg(m_prefix).arg(counter.fetchAndAddRelaxed(1));
    connection->generation = generation;
    // Connecting may take up to the connect timeout; nobody else waits for it.
    lock.unlock();
    closeConnection(stale);

    const bool server = target.kind == Kind::Postgres;
    QSqlDatabase db = addConnection(target, connection->name, error);
    if (!db.isValid())
        return QSqlDatabase();
    QString failure;
    if (!db.open()) {
        // The server's own words, on one line: libpq spreads its reasons over several.
        const QSqlError why = db.lastError();
        // The server's own text is preferred over QtSql's combined message.
        failure = (why.databaseText().isEmpty() ? why.text() : why.databaseText()).simplified();
    }
    else if (setup && !setup(db, &failure))
        db.close();
    // A failed Setup closes the connection and leaves its reason in failure, which is then handled
    // like a failed open.
    if (!failure.isEmpty()) {
        *error = QStringLiteral("cannot open %1: %2").arg(target.description, failure);
        // The handle is released before removeDatabase. A server failure also starts the retry
        // pause; an SQLite failure does not.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection->name);
        if (server)
            noteUnreachable(target, failure, *error);
        return QSqlDatabase();
    }

    QMutexLocker relock(&m_shared->mutex);
    // stop or start may have run while the lock was released. This connection then belongs to an
    // old target, so it is closed and not registered.
    if (!m_shared->started || m_shared->generation != generation) {
        relock.unlock();
        *error = QStringLiteral("the event database was closed while connecting");
        db = QSqlDatabase();
        closeConnection(connection);
        return QSqlDatabase();
    }
    // Success clears the outage, and the recovery is logged once, outside the lock.
    const bool wasUnreachable = m_shared->unreachable;
    m_shared->unreachable = false;
    m_shared->retryAtMs = 0;
    m_shared->connections.insert(thread, connection);
    relock.unlock();
    if (wasUnreachable)
        HOST_LOG(LogInfo, "%s, connected to %s again", func, logText(target.description).constData());

    // Registered only after the connection is in the map, so the finished handler finds it there
    // and removes it.
    closeWhenFinished(thread, connection);
    if (fresh)
        *fresh = true;
    return db;
}

QSqlQuery* EventConnections::statement(int id, const QString& sql, QString* error)
{
    // This may open a connection, so preparing a statement can take up to the connect timeout.
    const QSqlDatabase db = database(error);
    if (!db.isValid())
        return nullptr;
    ConnectionPtr connection;
    {
        QMutexLocker lock(&m_shared->mutex);
        // database() has just registered this thread's connection or confirmed it is current.
        connection = m_shared->connections.value(QThread::currentThread());
    }
    if (!connection)
        return nullptr;
    // operator[] makes an empty slot for a new id; if preparing fails the slot is erased, so the
    // next call prepares again.
    auto& slot = connection->statements[id];
    if (!slot) {
        auto query = std::make_unique<QSqlQuery>(db);
        // Forward-only: rows are read once, so QtSql does not keep earlier rows.
        query->setForwardOnly(true);
        if (!query->prepare(sql)) {
            *error = QStringLiteral("cannot prepare a statement on %1: %2")
                         .arg(description(), query->lastError().text().trimmed());
            connection->statements.erase(id);
            return nullptr;
        }
        slot = std::move(query);
    }
    // The query belongs to the connection and is destroyed with it (dropConnection, stop, a stale
    // generation found by database(), or the thread finishing), so callers must not keep the
    // pointer past that.
    return slot.get();
}

// Closes only the calling thread's connection; that thread's next database() call opens a new one
// and reports fresh.
void EventConnections::dropConnection()
{
    ConnectionPtr own;
    {
        QMutexLocker lock(&m_shared->mutex);
        own = m_shared->connections.take(QThread::currentThread());
    }
    closeConnection(own);
}
