#pragma once

#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <memory>

class QSqlQuery;
class QThread;

// The connections of the event database: one per thread that uses it (a QtSql connection belongs
// to the thread that made it), to a SQLite file or to a PostgreSQL server, each keeping its
// prepared statements for the next call. A server that cannot be reached is tried again on use,
// at most once per reconnect interval; in between, callers fail at once with the last reason.
class EventConnections
{
public:
    enum class Kind { Sqlite, Postgres };

    struct Target
    {
        Kind kind = Kind::Sqlite;
        QString description; // the file, or postgresql://user@host:port/database; for messages
        QString sqliteFile;
        int busyTimeoutMs = 30000;
        QString host; // a host, an address or a socket folder
        int port = 5432;
        QString user;
        QString password;
        QString database;
        QString sslMode;
        int connectTimeoutSeconds = 10;
        int reconnectSeconds = 10;
    };
    // Runs on every new connection before anyone uses it (session settings, the schema).
    using Setup = std::function<bool(QSqlDatabase& db, QString* error)>;

    // Connection names are prefix-N, unique in the process.
    explicit EventConnections(const QString& prefix);
    ~EventConnections();
    Q_DISABLE_COPY(EventConnections)

    // Takes the target; connects only on use.
    void start(const Target& target, Setup setup);
    // Closes the calling thread's connection. Other threads' connections are not theirs to close
    // from here: they get no new use and close when their thread finishes or next asks.
    void stop();
    bool isStarted() const;
    // Whether the last attempt to connect to the server failed, and why; false once one succeeds.
    bool isUnreachable(QString* reason) const;
    Kind kind() const;
    QString description() const;

    // The calling thread's connection, connecting when it has none; invalid, with error set,
    // when stopped or unreachable. fresh tells whether it was made by this call.
    QSqlDatabase database(QString* error, bool* fresh = nullptr);
    // A statement of the calling thread's connection, prepared on first use; null, with error set,
    // when there is no connection or the statement does not prepare.
    QSqlQuery* statement(int id, const QString& sql, QString* error);
    // Drops the calling thread's connection after a failure that may mean it is broken (a server
    // that restarted); the next use connects anew.
    void dropConnection();

    // A connection to target named name, set up but not opened; invalid, with error set, when
    // QtSql lacks the driver.
    static QSqlDatabase addConnection(const Target& target, const QString& name, QString* error);

private:
    struct Shared;
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    static void closeConnection(const ConnectionPtr& connection);
    void noteUnreachable(const Target& target, const QString& failure, const QString& error);
    void closeWhenFinished(QThread* thread, const ConnectionPtr& connection);

    QString m_prefix;
    std::shared_ptr<Shared> m_shared;
};
