#pragma once

// The throwaway PostgreSQL server of the event database tests. CTest starts it (pg_test_server,
// a fixture) and names its state file in PS_PG_TEST_STATE; a test run by hand starts its own and
// stops it at exit. The tests skip the server only when its binaries are missing.

#include "SiteConfig.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

class PgTestServer
{
public:
    ~PgTestServer()
    {
        if (m_ownState)
            run({ QStringLiteral("stop"), m_ownState->filePath(QStringLiteral("state")) }, nullptr);
    }

    // Reads the fixture's state, or starts a server of its own. False with error set when there is
    // no server; skipReason is set instead when PostgreSQL is not installed.
    bool start(QString* error)
    {
        QString state = QString::fromLocal8Bit(qgetenv("PS_PG_TEST_STATE"));
        if (state.isEmpty()) {
            m_ownState = std::make_unique<QTemporaryDir>();
            state = m_ownState->filePath(QStringLiteral("state"));
            if (!run({ QStringLiteral("start"), state }, error))
                return false;
        }
        QFile file(state);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("no state of the test server in %1: did its start fail?").arg(state);
            return false;
        }
        for (const QByteArray& line : file.readAll().split('\n')) {
            const int equals = line.indexOf('=');
            const QString key = QString::fromUtf8(line.left(equals));
            const QString value = QString::fromUtf8(line.mid(equals + 1));
            if (key == QLatin1String("skip"))
                skipReason = value;
            else if (key == QLatin1String("socket"))
                socketDir = value;
            else if (key == QLatin1String("user"))
                user = value;
            else if (key == QLatin1String("passwordFile"))
                password = readPassword(value);
        }
        if (skipReason.isEmpty() && socketDir.isEmpty()) {
            *error = QStringLiteral("the state file %1 names no server").arg(state);
            return false;
        }
        return true;
    }

    // Runs pg_test_server with arguments, within five minutes (its own steps' limits add up to less).
    static bool run(const QStringList& arguments, QString* error)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(PS_PG_TEST_SERVER), arguments);
        const bool finished = process.waitForFinished(300000);
        if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            return true;
        if (!finished)
            process.kill();
        if (error)
            *error = QStringLiteral("pg_test_server %1 failed: %2")
                         .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }

    static QString readPassword(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().trimmed()) : QString();
    }

    // An empty database of this name (dropped first when it is there).
    bool createDatabase(const QString& name, QString* error) const
    {
        return exec(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name),
                    error)
            && exec(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(name), error);
    }

    // Statements of the test itself, as the server's superuser; names are the tests' own.
    bool exec(const QString& database, const QString& sql, QString* error) const
    {
        static QAtomicInteger<int> counter;
        const QString name = QStringLiteral("pgtest-admin-%1").arg(counter.fetchAndAddRelaxed(1));
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(socketDir);
            db.setUserName(user);
            db.setPassword(password);
            db.setDatabaseName(database);
            db.setConnectOptions(QStringLiteral("connect_timeout=10"));
            if (!db.open()) {
                *error = db.lastError().text();
            } else {
                QSqlQuery query(db);
                // A statement held up by a lock of the host under test gives up rather than waits.
                ok = query.exec(QStringLiteral("SET statement_timeout = 60000")) && query.exec(sql);
                if (!ok)
                    *error = QStringLiteral("%1: %2").arg(sql, query.lastError().text());
            }
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
    }

    SiteEventDatabaseSettings settings(const QString& database) const
    {
        SiteEventDatabaseSettings settings;
        settings.url = QStringLiteral("postgresql://%1@localhost/%2?host=%3").arg(user, database, socketDir);
        settings.host = socketDir;
        settings.user = user;
        settings.database = database;
        settings.connectTimeoutSeconds = 5;
        settings.queryTimeoutSeconds = 30;
        settings.reconnectSeconds = 1;
        return settings;
    }

    QString socketDir;
    QString user;
    QString password;
    QString skipReason;

private:
    std::unique_ptr<QTemporaryDir> m_ownState;
};
