#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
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

    // Owner thread, after open: a commit of the owner's connection no longer waits for the disk;
    // a thread of the file's own syncs the write-ahead log soon after each one, so what was
    // committed still survives a power loss, milliseconds later instead of at once. onSyncError
    // is called on that thread with the reason when a sync fails. Ends with close.
    bool syncCommitsInBackground(std::function<void(const QString&)> onSyncError, QString* error);
    // How many background syncs have completed; with waitForSync, for tests and a clean stop.
    quint64 backgroundSyncs() const;
    // Owner thread: waits up to timeoutMs until every commit so far is synced; true when it is.
    bool waitForSync(int timeoutMs);

private:
    struct Shared;
    class BackgroundSync;
    std::unique_ptr<BackgroundSync> m_sync;

    QString m_connectionName;
    QSqlDatabase m_db; // the owner thread's connection
    // Shared with the finish handlers of the threads that have a connection of their own.
    std::shared_ptr<Shared> m_shared;
};
