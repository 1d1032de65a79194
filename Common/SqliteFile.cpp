#include "SqliteFile.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>
#include <QSqlDriver>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

// State read by database(), isOpen(), filePath() and the per-thread finish handlers; every field
// is read and written only with mutex held.
struct SqliteFile::Shared
{
    QMutex mutex;
    QString filePath; // empty while closed
    int busyTimeoutMs = 0;
    QThread* owner = nullptr;
    // A finish handler removes only the entry whose name matches its own, because close clears
    // this map and a later reopen can give the same thread a new name.
    QHash<QThread*, QString> connections; // of the threads other than the owner
    // Never reset, not even by close, so the M in prefix-N.M stays unique across reopens of this
    // object.
    int connectionCount = 0;
};

namespace {

QString busyTimeoutOption(int busyTimeoutMs)
{
    return QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs);
}

// Writes *error only when the statement fails, using the driver's text.
bool execOn(const QSqlDatabase& db, const QString& sql, QString* error)
{
    QSqlQuery query(db);
    if (!query.exec(sql)) {
        *error = query.lastError().text();
        return false;
    }
    return true;
}

// On the connection's own thread: QtSql hands a connection out only there.
void closeConnection(const QString& name)
{
    {
        // The handle lives in its own scope so that no QSqlDatabase copy of name is alive when
        // removeDatabase runs; QtSql warns about a connection still in use otherwise.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace

// Syncs the write-ahead log of one file on a thread of its own whenever a commit asks for it;
// commits that come while a sync runs are taken by the next one.
class SqliteFile::BackgroundSync
{
public:
    // The path is kept as local 8-bit bytes for ::open; the thread starts last in the init list
    // because m_thread is declared last.
    BackgroundSync(const QString& walPath, std::function<void(const QString&)> onError)
        : m_walPath(QFile::encodeName(walPath))
        , m_onError(std::move(onError))
        , m_thread([this] { loop(); })
    {
    }

    // The loop still finishes a sync that was requested but not yet done before it sees
    // m_stopping, so join waits for that final pass.
    ~BackgroundSync()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // Called by SQLite on the owner thread after each commit of its connection.
    static int walHook(void* self, sqlite3* db, const char* name, int pages)
    {
        // Installing a hook turns SQLite's own checkpoints off; this one keeps them at its default.
        if (pages >= 1000)
            sqlite3_wal_checkpoint(db, name);
        // Runs on the committing thread and only bumps a counter; the fdatasync itself happens on
        // m_thread.
        static_cast<BackgroundSync*>(self)->request();
        return SQLITE_OK;
    }

    // m_requested only grows and the loop compares it with m_synced, so commits made during one
    // sync are covered by the next. Example: requests 2 to 4 arrive while sync 1 runs; the next
    // pass sets target to 4 and, once done, m_synced to 4.
    void request()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_requested;
        }
        m_changed.notify_all();
    }

    // Counts completed passes, not commits: in the example above, four commits give two passes.
    quint64 done() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_syncs;
    }

    // The target is fixed at the call, so commits made while waiting don't lengthen the wait; this
    // returns true at once when nothing is pending and false on timeout.
    bool waitForAll(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const quint64 target = m_requested;
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this, target] { return m_synced >= target; });
    }

private:
    // The lock is held everywhere except around syncOnce, so request() never waits for the disk.
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || m_synced < m_requested; });
            if (m_synced >= m_requested && m_stopping)
                return;
            // The target is taken before the sync; anything requested during syncOnce stays above
            // m_synced and triggers another pass.
            const quint64 target = m_requested;
            lock.unlock();
            const QString error = syncOnce();
            // A failed pass still advances m_synced and m_syncs, so waiters are released; the
            // failure reaches the caller only through m_onError.
            if (!error.isEmpty() && m_onError)
                m_onError(error);
            lock.lock();
            m_synced = target;
            ++m_syncs;
            m_changed.notify_all();
        }
    }

    // Opens the log by path on every pass; fdatasync on this separate descriptor flushes the
    // file's data that SQLite wrote through its own descriptor.
    QString syncOnce() const
    {
        const int fd = ::open(m_walPath.constData(), O_RDONLY | O_CLOEXEC);
        // No log: SQLite has checkpointed it away and synced the file itself.
        if (fd < 0)
            return errno == ENOENT ? QString() : reason("open");
        const QString error = ::fdatasync(fd) == 0 ? QString() : reason("sync");
        ::close(fd);
        return error;
    }

    // Reads errno, so it must run right after the failing call and before anything else, such as
    // close, can change it.
    QString reason(const char* step) const
    {
        return QStringLiteral("cannot %1 %2: %3")
            .arg(QLatin1String(step), QFile::decodeName(m_walPath), QString::fromLocal8Bit(std::strerror(errno)));
    }

    const QByteArray m_walPath;
    const std::function<void(const QString&)> m_onError;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    quint64 m_requested = 0;
    quint64 m_synced = 0;
    quint64 m_syncs = 0;
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the rest is made
};

// The process-wide counter makes N unique across all SqliteFile objects, so two objects with the
// same prefix never share a QtSql connection name.
SqliteFile::SqliteFile(const QString& connectionPrefix)
    : m_shared(std::make_shared<Shared>())
{
    static QAtomicInteger<int> counter;
    m_connectionName = QStringLiteral("%1-%2").arg(connectionPrefix).arg(counter.fetchAndAddRelaxed(1));
}

SqliteFile::~SqliteFile()
{
    close();
}

bool SqliteFile::open(const QString& filePath, int busyTimeoutMs, int schemaVersion, const QStringList& schema,
                      QString* error)
{
    // Drops any earlier file, background sync and connection first; this also ensures that no
    // connection of this name exists for addDatabase below.
    close();
    if (!QDir().mkpath(QFileInfo(filePath).absolutePath())) {
        *error = QStringLiteral("cannot create the folder of %1").arg(filePath);
        return false;
    }
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    if (!m_db.isValid()) {
        *error = QStringLiteral("cannot open %1: QtSql has no SQLite driver (Debian package libqt5sql5-sqlite)")
                     .arg(filePath);
        close();
        return false;
    }
    m_db.setDatabaseName(filePath);
    // A statement waits up to busyTimeoutMs for another connection's lock instead of failing with
    // SQLITE_BUSY at once.
    m_db.setConnectOptions(busyTimeoutOption(busyTimeoutMs));
    if (!m_db.open()) {
        *error = QStringLiteral("cannot open %1: %2").arg(filePath, m_db.lastError().text());
        close();
        return false;
    }
    QSqlQuery version(m_db);
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next()) {
        *error = QStringLiteral("cannot read %1: %2").arg(filePath, version.lastError().text());
        close();
        return false;
    }
    const int fileVersion = version.value(0).toInt();
    version.finish();
    // A file at user_version 3 is refused by a build that knows schema 2; an older file or a new
    // one (version 0) is accepted and stamped with schemaVersion.
    if (fileVersion > schemaVersion) {
        *error = QStringLiteral("%1 was written by a newer pluginserver (schema %2, this one knows %3)")
                     .arg(filePath)
                     .arg(fileVersion)
                     .arg(schemaVersion);
        close();
        return false;
    }
    // WAL lets readers go on while another connection writes.
    QString message;
    bool ok = execOn(m_db, QStringLiteral("PRAGMA journal_mode=WAL"), &message)
        && execOn(m_db, QStringLiteral("PRAGMA synchronous=NORMAL"), &message);
    for (int i = 0; ok && i < schema.size(); ++i)
        ok = execOn(m_db, schema[i], &message);
    // The version is written only after every schema statement has succeeded, so a failed
    // preparation leaves the old version for the next open to retry.
    ok = ok && execOn(m_db, QStringLiteral("PRAGMA user_version = %1").arg(schemaVersion), &message);
    if (!ok) {
        *error = QStringLiteral("cannot prepare %1: %2").arg(filePath, message);
        close();
        return false;
    }
    // Shared is filled last, so other threads' database() sees the file as open only once it is
    // fully prepared.
    QMutexLocker lock(&m_shared->mutex);
    m_shared->filePath = filePath;
    m_shared->busyTimeoutMs = busyTimeoutMs;
    m_shared->owner = QThread::currentThread();
    return true;
}

void SqliteFile::close()
{
    if (m_sync) {
        // Every commit reaches the disk before the file is let go.
        const QVariant handle = m_db.isValid() ? m_db.driver()->handle() : QVariant();
        // The hook is removed before m_sync is destroyed, so SQLite never calls walHook with a
        // freed pointer; the reset then joins the sync thread after its last pending pass.
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            sqlite3_wal_hook(*static_cast<sqlite3* const*>(handle.data()), nullptr, nullptr);
        m_sync.reset();
    }
    {
        // Entries are dropped, but their finish handlers stay connected, so each worker connection
        // is still closed on its own thread.
        QMutexLocker lock(&m_shared->mutex);
        m_shared->filePath.clear();
        m_shared->owner = nullptr;
        m_shared->connections.clear();
    }
    if (m_db.isValid())
        m_db.close();
    // Every copy of m_db must be gone before removeDatabase, so m_db is reset first.
    m_db = QSqlDatabase();
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
}

bool SqliteFile::isOpen() const
{
    QMutexLocker lock(&m_shared->mutex);
    return !m_shared->filePath.isEmpty();
}

QString SqliteFile::filePath() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->filePath;
}

// Returns m_db to the owner, the cached connection to a known thread, or else opens a new one; all
// of this happens under the mutex, so concurrent first calls don't share a connectionCount value.
QSqlDatabase SqliteFile::database(QString* error)
{
    QThread* const thread = QThread::currentThread();
    QMutexLocker lock(&m_shared->mutex);
    if (m_shared->filePath.isEmpty()) {
        if (error)
            *error = QStringLiteral("no file is open on connection %1").arg(m_connectionName);
        return QSqlDatabase();
    }
    if (thread == m_shared->owner)
        return m_db;
    const auto known = m_shared->connections.constFind(thread);
    if (known != m_shared->connections.cend())
        return QSqlDatabase::database(known.value(), false);

    // For the connection name "reports-0", the first worker connection made is "reports-0.1" and
    // the third is "reports-0.3".
    const QString name = QStringLiteral("%1.%2").arg(m_connectionName).arg(++m_shared->connectionCount);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(m_shared->filePath);
    db.setConnectOptions(busyTimeoutOption(m_shared->busyTimeoutMs));
    if (!db.open()) {
        if (error)
            *error = QStringLiteral("cannot open %1 on a worker thread: %2").arg(m_shared->filePath,
                                                                                 db.lastError().text());
        // db is reset before removeDatabase so that no handle to name is still alive.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return QSqlDatabase();
    }
    m_shared->connections.insert(thread, name);
    // Emitted on the finishing thread itself, so the connection is closed where it was used;
    // the file may be gone by then.
    const std::weak_ptr<Shared> weakShared = m_shared;
    // With no context object, the lambda runs directly on the finishing thread; the weak_ptr lets
    // it run after this SqliteFile is gone, and then it only closes the connection.
    QObject::connect(thread, &QThread::finished, [weakShared, thread, name] {
        if (const std::shared_ptr<Shared> shared = weakShared.lock()) {
            QMutexLocker sharedLock(&shared->mutex);
            // Compares names so that a handler from before a close and reopen leaves the thread's
            // newer entry alone.
            if (shared->connections.value(thread) == name)
                shared->connections.remove(thread);
        }
        closeConnection(name);
    });
    return db;
}

bool SqliteFile::exec(const QString& sql, QString* error)
{
    const QSqlDatabase db = database(error);
    // A closed file or a connection that fails to open gives false, with *error set by database().
    return db.isValid() && execOn(db, sql, error);
}

bool SqliteFile::syncCommitsInBackground(std::function<void(const QString&)> onSyncError, QString* error)
{
    // Takes the raw sqlite3 handle from the QSQLITE driver; the type-name check and the null check
    // refuse anything else, including a closed handle.
    const QVariant handle = m_db.isValid() ? m_db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0 || !*static_cast<sqlite3* const*>(handle.data())) {
        *error = QStringLiteral("no file is open on connection %1").arg(m_connectionName);
        return false;
    }
    // Set again so that commits on this connection don't sync themselves; the hook's background
    // syncs take over.
    if (!execOn(m_db, QStringLiteral("PRAGMA synchronous=NORMAL"), error))
        return false;
    // The log lies beside the file with -wal appended: x.db has x.db-wal.
    m_sync.reset(new BackgroundSync(filePath() + QStringLiteral("-wal"), std::move(onSyncError)));
    sqlite3_wal_hook(*static_cast<sqlite3* const*>(handle.data()), &BackgroundSync::walHook, m_sync.get());
    return true;
}

quint64 SqliteFile::backgroundSyncs() const
{
    return m_sync ? m_sync->done() : 0;
}

bool SqliteFile::waitForSync(int timeoutMs)
{
    // Without background sync nothing is pending, so this is true at once.
    return !m_sync || m_sync->waitForAll(timeoutMs);
}
