#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// One SQLite file of the host, on a connection of its own: opened with its folder created, its
// schema version checked and its tables made on first use.
class SqliteFile
{
public:
    // Connection names are connectionPrefix-N, unique in the process.
    explicit SqliteFile(const QString& connectionPrefix);
    ~SqliteFile();
    Q_DISABLE_COPY(SqliteFile)

    // Refuses a file written with a newer schema than schemaVersion; runs the schema's
    // statements (CREATE ... IF NOT EXISTS) on every open.
    bool open(const QString& filePath, int busyTimeoutMs, int schemaVersion, const QStringList& schema,
              QString* error);
    void close();
    bool isOpen() const;
    QString filePath() const { return m_filePath; }
    QSqlDatabase database() const { return m_db; }

    // error is SQLite's own text.
    bool exec(const QString& sql, QString* error);

private:
    QString m_connectionName;
    QString m_filePath;
    QSqlDatabase m_db;
};
