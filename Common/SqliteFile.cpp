#include "SqliteFile.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

SqliteFile::SqliteFile(const QString& connectionPrefix)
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
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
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
    bool ok = exec(QStringLiteral("PRAGMA journal_mode=WAL"), &message)
        && exec(QStringLiteral("PRAGMA synchronous=NORMAL"), &message);
    for (int i = 0; ok && i < schema.size(); ++i)
        ok = exec(schema[i], &message);
    ok = ok && exec(QStringLiteral("PRAGMA user_version = %1").arg(schemaVersion), &message);
    if (!ok) {
        *error = QStringLiteral("cannot prepare %1: %2").arg(filePath, message);
        close();
        return false;
    }
    m_filePath = filePath;
    return true;
}

void SqliteFile::close()
{
    if (m_db.isValid())
        m_db.close();
    m_db = QSqlDatabase();
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
    m_filePath.clear();
}

bool SqliteFile::isOpen() const
{
    return m_db.isValid() && m_db.isOpen();
}

bool SqliteFile::exec(const QString& sql, QString* error)
{
    QSqlQuery query(m_db);
    if (!query.exec(sql)) {
        *error = query.lastError().text();
        return false;
    }
    return true;
}
