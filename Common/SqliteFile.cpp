#include "SqliteFile.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

struct SqliteFile::Shared
{
    QMutex mutex;
    QString filePath; // empty while closed
    int busyTimeoutMs = 0;
    QThread* owner = nullptr;
    QHash<QThread*, QString> connections; // of the threads other than the owner
    int connectionCount = 0;
};

namespace {

QString busyTimeoutOption(int busyTimeoutMs)
{
    return QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs);
}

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
        QSqlDatabase db = QSqlDatabase::database(name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace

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
    ok = ok && execOn(m_db, QStringLiteral("PRAGMA user_version = %1").arg(schemaVersion), &message);
    if (!ok) {
        *error = QStringLiteral("cannot prepare %1: %2").arg(filePath, message);
        close();
        return false;
    }
    QMutexLocker lock(&m_shared->mutex);
    m_shared->filePath = filePath;
    m_shared->busyTimeoutMs = busyTimeoutMs;
    m_shared->owner = QThread::currentThread();
    return true;
}

void SqliteFile::close()
{
    {
        QMutexLocker lock(&m_shared->mutex);
        m_shared->filePath.clear();
        m_shared->owner = nullptr;
        m_shared->connections.clear();
    }
    if (m_db.isValid())
        m_db.close();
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

    const QString name = QStringLiteral("%1.%2").arg(m_connectionName).arg(++m_shared->connectionCount);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(m_shared->filePath);
    db.setConnectOptions(busyTimeoutOption(m_shared->busyTimeoutMs));
    if (!db.open()) {
        if (error)
            *error = QStringLiteral("cannot open %1 on a worker thread: %2").arg(m_shared->filePath,
                                                                                 db.lastError().text());
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return QSqlDatabase();
    }
    m_shared->connections.insert(thread, name);
    // Emitted on the finishing thread itself, so the connection is closed where it was used;
    // the file may be gone by then.
    const std::weak_ptr<Shared> weakShared = m_shared;
    QObject::connect(thread, &QThread::finished, [weakShared, thread, name] {
        if (const std::shared_ptr<Shared> shared = weakShared.lock()) {
            QMutexLocker sharedLock(&shared->mutex);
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
    return db.isValid() && execOn(db, sql, error);
}
