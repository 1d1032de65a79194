#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <memory>

// One SQLite file of the host: opened with its folder created, its schema version checked and its
// tables made on first use. A QtSql connection belongs to the thread that opened it, so every
// other thread that uses the file gets a connection of its own, made on its first use and
// closed when that thread finishes.
class SqliteFile
{
public:
    // Connection names are connectionPrefix-N (and connectionPrefix-N.M for other threads'
    // connections), unique in the process.
    explicit SqliteFile(const QString& connectionPrefix);
    ~SqliteFile();
    Q_DISABLE_COPY(SqliteFile)

    // Refuses a file written with a newer schema than schemaVersion; runs the schema's
    // statements (CREATE ... IF NOT EXISTS) on every open. The calling thread owns the file:
    // open and close belong to it.
    bool open(const QString& filePath, int busyTimeoutMs, int schemaVersion, const QStringList& schema,
              QString* error);
    // Other threads' connections are not theirs to close from here: a closed file gives them no
    // new one, and each closes when its thread finishes.
    void close();
    // Both from any thread.
    bool isOpen() const;
    QString filePath() const;
    // The calling thread's connection; an invalid one, with error set, when the file is closed
    // or this thread's connection cannot be opened.
    QSqlDatabase database(QString* error = nullptr);

    // On the calling thread's connection; error is SQLite's own text.
    bool exec(const QString& sql, QString* error);

private:
    struct Shared;

    QString m_connectionName;
    QSqlDatabase m_db; // the owner thread's connection
    // Shared with the finish handlers of the threads that have a connection of their own.
    std::shared_ptr<Shared> m_shared;
};
