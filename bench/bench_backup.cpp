// Backup and restore of a data folder through the real program, against tar with sha256sum over
// the same folder (the same bytes read, checksummed and written): a store of 200 blobs of 1 MB,
// runs' kept files and a 300 MB events.sqlite. Goal: each within 1.5x of its tar counterpart.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <sqlite3.h>

#include <cstdio>

namespace {

// Makes the parent folders first, then writes the file in 1 MiB blocks, each refilled with new
// random words; for example, 200 * 1024 bytes is a single write of 204800 bytes.
bool writeRandom(const QString& path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = bytes; left > 0; left -= block.size()) {
        // fillRange counts 32-bit words, so block.size() / 4 (262144) covers the whole block.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        // qMin trims the last block to what is left, so the file is exactly the requested size.
        if (file.write(block.constData(), qMin<qint64>(left, block.size())) < 0)
            return false;
    }
    return true;
}

// A database in WAL mode as the host keeps it, of about megabytes of rows.
bool writeDatabase(const QString& path, int megabytes)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    // Every insert runs inside the single transaction opened here and committed below, rather than
    // one commit per row.
    bool ok = sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB);"
                               "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (randomblob(1000))", -1, &insert, nullptr) == SQLITE_OK;
    // There are 1000 rows of 1000 random bytes per megabyte, so 300 gives 300000 rows, plus page
    // overhead.
    for (int i = 0; ok && i < megabytes * 1000; ++i) {
        ok = sqlite3_step(insert) == SQLITE_DONE;
        // The reset lets the same prepared insert step again.
        sqlite3_reset(insert);
    }
    // The statement is finalized before the close, because SQLite will not close a connection that
    // still has an unfinalized statement.
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Milliseconds of a shell command line, or -1 when it fails.
qint64 timed(const QString& program, const QStringList& arguments)
{
    QElapsedTimer timer;
    // The time includes starting the process. Stderr is forwarded to this console.
    timer.start();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    // The wait lasts up to 600000 ms (10 minutes). A timeout, a crash or a nonzero exit code all
    // count as failure.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return timer.elapsed();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString data = dir.filePath("data");
    // The database is written first, then the store blobs and run reports; the first failure stops
    // all later writes.
    bool made = QDir().mkpath(data) && writeDatabase(data + "/events.sqlite", 300);
    for (int i = 0; made && i < 200; ++i)
        made = writeRandom(QStringLiteral("%1/store/plugin/blob-%2").arg(data).arg(i), 1 << 20);
    for (int i = 0; made && i < 50; ++i)
        made = writeRandom(QStringLiteral("%1/runs/run-%2/report.csv").arg(data).arg(i), 200 * 1024);
    if (!made) {
        out << "cannot make the data folder in " << dir.path() << Qt::endl;
        return 1;
    }
    const QString program = QStringLiteral(PLUGINSERVER_PATH);
    const QString archive = dir.filePath("data.psdata");
    const QString tarball = dir.filePath("data.tar");
    // Going through sh -c lets && and the redirection work, and the time covers the whole chain.
    const auto shell = [](const QString& line) { return timed("sh", { "-c", line }); };

    out << "best of 3, milliseconds:" << Qt::endl;
    // The slots are 0 backup, 1 tar with sha256sum, 2 restore and 3 sha256sum with untar.
    qint64 best[4] = { -1, -1, -1, -1 };
    for (int round = 0; round < 3; ++round) {
        // Each round clears the previous round's archive and restored folders and recreates
        // untarred, which tar -C needs to exist.
        QFile::remove(archive);
        QDir(dir.filePath("restored")).removeRecursively();
        QDir(dir.filePath("untarred")).removeRecursively();
        QDir().mkpath(dir.filePath("untarred"));
        // Braced initializers run in order, so each restore reads the archive and each untar reads
        // the tarball made earlier in the same round.
        const qint64 times[4] = {
            timed(program, { "backup", "--data", data, archive }),
            shell(QStringLiteral("tar -cf %1 -C %2 . && sha256sum %1 > /dev/null && sync %1").arg(tarball, data)),
            timed(program, { "restore", archive, "--data", dir.filePath("restored") }),
            shell(QStringLiteral("sha256sum %1 > /dev/null && tar -xf %1 -C %2 && sync %2").arg(tarball, dir.filePath("untarred"))),
        };
        for (int i = 0; i < 4; ++i) {
            if (times[i] < 0) {
                out << "a command failed" << Qt::endl;
                return 1;
            }
            // The first round's time is stored as it is; later rounds keep the minimum.
            best[i] = best[i] < 0 ? times[i] : qMin(best[i], times[i]);
        }
    }
    // For example, 1800 ms against 1500 ms gives a ratio of 1.20.
    const double backupRatio = double(best[0]) / double(best[1]);
    const double restoreRatio = double(best[2]) / double(best[3]);
    out << "backup  " << best[0] << " against tar+sha256sum " << best[1] << ": " << QString::number(backupRatio, 'f', 2)
        << "x" << Qt::endl;
    out << "restore " << best[2] << " against sha256sum+untar " << best[3] << ": "
        << QString::number(restoreRatio, 'f', 2) << "x" << Qt::endl;
    const bool met = backupRatio <= 1.5 && restoreRatio <= 1.5;
    out << (met ? "goal met (at most 1.5x each)" : "goal missed (at most 1.5x each)") << Qt::endl;
    return met ? 0 : 1;
}
