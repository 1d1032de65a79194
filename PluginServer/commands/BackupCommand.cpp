/*
 * Backs a data folder up into one archive file, and restores such an archive into a new data
 * folder. runBackup walks the folder, skips what isLeftOut names and swaps each .sqlite file for
 * an online-backup snapshot. It puts folders before files and writes all through
 * DataArchive::Writer into a private work folder beside the archive, then syncs and renames the
 * result into place. runRestore reads the archive once just to check it, then again into a
 * temporary folder beside the target, which it syncs and renames to the target. Errors go to err,
 * as does the progress.
 */
#include "BackupCommand.h"

#include "CommandSite.h"
#include "DataArchive.h"
#include "TerminalProgress.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What a backup leaves out: the logs, the public folders (the reports' work and export files),
// the host's lock and the addresses and certificate it publishes at each start.
bool isLeftOut(const QString& relativePath)
{
    // Only the first path component counts: logs/today.log is left out, but store/logs/x is kept.
    const QString top = relativePath.section(QLatin1Char('/'), 0, 0);
    for (const char* name :
         { "logs", "public", "pluginserver.lock", "api-address", "relay-address", "api-certificate" })
        if (top == QLatin1String(name))
            return true;
    // A database's journals: its snapshot holds what they add.
    return relativePath.endsWith(QLatin1String("-wal")) || relativePath.endsWith(QLatin1String("-shm"))
        || relativePath.endsWith(QLatin1String("-journal"));
}

bool isDatabase(const QString& relativePath)
{
    return relativePath.endsWith(QLatin1String(".sqlite"));
}

// Used both as SQLite's busy timeout and as the deadline of the retry loop.
constexpr int DatabaseBusySeconds = 60;

// A consistent copy of the SQLite database at source in target, taken with SQLite's online backup
// in one step, so a host writing meanwhile neither restarts it nor sees a torn file. A writer
// holding the database waits for its lock to be free for at most DatabaseBusySeconds.
bool snapshotDatabase(const QString& source, const QString& target, QString* error)
{
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    // Each failure before the final close goes through here so both handles are closed; a null
    // handle has no message of its own, so out of memory is reported.
    const auto fail = [&](const QString& what, sqlite3* handle) {
        *error = QStringLiteral("cannot back up the database %1: %2: %3")
                     .arg(source, what, QString::fromUtf8(handle ? sqlite3_errmsg(handle) : "out of memory"));
        sqlite3_close(from);
        sqlite3_close(to);
        return false;
    };
    // Read and write, never create: a database in WAL mode needs its shared-memory file.
    if (sqlite3_open_v2(QFile::encodeName(source).constData(), &from, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return fail(QStringLiteral("open"), from);
    // Each SQLite call on the source waits up to 60 s for a lock instead of failing at once.
    sqlite3_busy_timeout(from, DatabaseBusySeconds * 1000);
    if (sqlite3_open_v2(QFile::encodeName(target).constData(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr)
        != SQLITE_OK)
        return fail(QStringLiteral("create its copy"), to);
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup)
        return fail(QStringLiteral("start"), to);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DatabaseBusySeconds);
    int result = SQLITE_OK;
    while (true) {
        // -1 copies all pages in one step, so the copy is not restarted by writes landing between
        // steps.
        result = sqlite3_backup_step(backup, -1);
        // BUSY and LOCKED are retried every 100 ms until the deadline, about 600 tries in 60 s;
        // any other result, SQLITE_DONE included, ends the loop.
        if ((result != SQLITE_BUSY && result != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Finished before the result is judged, as the backup object must be released either way.
    sqlite3_backup_finish(backup);
    if (result != SQLITE_DONE)
        return fail(result == SQLITE_BUSY || result == SQLITE_LOCKED
                        ? QStringLiteral("it stayed locked for %1 s").arg(DatabaseBusySeconds)
                        : QStringLiteral("copy"),
                    to);
    sqlite3_close(from);
    if (sqlite3_close(to) != SQLITE_OK)
        return fail(QStringLiteral("finish its copy"), nullptr);
    return true;
}

// A file made for the owner only, from its first byte: no moment in which others may open it.
bool createOwnerOnly(QFile& file, QString* error)
{
    // O_EXCL makes the open fail if the file already exists, and mode 0600 applies from creation.
    const int fd = ::open(QFile::encodeName(file.fileName()).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          0600);
    // On success QFile owns the descriptor and closes it; if QFile refuses it, it is closed here
    // instead.
    if (fd < 0 || !file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        *error = QStringLiteral("cannot create %1: %2").arg(file.fileName(), QString::fromLocal8Bit(strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    return true;
}

// Everything written on the folder's file system reaches the disk: one call for the whole
// restored folder rather than one per file.
bool syncFolder(const QString& folder, QString* error)
{
    // syncfs flushes the whole file system that holds the folder, so the files inside need no
    // fsync each.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    if (!synced)
        *error = QStringLiteral("cannot write %1 to the disk: %2").arg(folder, QString::fromLocal8Bit(strerror(errno)));
    if (fd >= 0)
        ::close(fd);
    return synced;
}

struct Item
{
    QString path;    // in the archive
    QString source;  // on disk
    bool folder = false;
};

// The trailing slash keeps a sibling out: /srv/data2/a is not inside /srv/data, while /srv/data/a
// is.
bool isInside(const QString& path, const QString& folder)
{
    return path.startsWith(QDir::cleanPath(folder) + QLatin1Char('/'));
}

} // namespace

// Returns 0 on success, 2 when the archive would lie inside the data folder, and 1 on any other
// failure.
int runBackup(const QString& dataDir, const QString& archivePath, const QString& siteFile, QTextStream& out,
              QTextStream& err, int progressFd)
{
    const QDir data(dataDir);
    const QString archive = QFileInfo(archivePath).absoluteFilePath();
    // A data folder must hold store/ or runs.sqlite; anything else is refused before any work is
    // done.
    if (!data.exists() || !(data.exists(QStringLiteral("store")) || data.exists(QStringLiteral("runs.sqlite")))) {
        err << "pluginserver: " << dataDir << " is not a data folder (it has neither store/ nor runs.sqlite)"
            << Qt::endl;
        return 1;
    }
    // Else the work folder beside the archive would also lie inside the data folder, where the
    // walk could reach it.
    if (isInside(archive, data.absolutePath())) {
        err << "pluginserver: the archive " << archive << " would lie inside the data folder it backs up; "
            << "write it elsewhere" << Qt::endl;
        return 2;
    }
    SiteConfig site;
    if (!loadCommandSite(siteFile, &site, err))
        return 1;
    QString error;

    // Snapshots and the archive under way sit beside the archive, in a folder only we may open.
    QTemporaryDir work(QFileInfo(archive).absolutePath() + QStringLiteral("/.pluginserver-backup-XXXXXX"));
    if (!work.isValid()) {
        err << "pluginserver: cannot write beside " << archive << ": " << work.errorString() << Qt::endl;
        return 1;
    }
    QList<Item> items;
    qint64 totalBytes = 0;
    // Hidden and system entries are included, so dot files in the data folder are backed up too.
    QDirIterator it(data.absolutePath(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QFileInfo info = it.fileInfo();
        const QString path = data.relativeFilePath(source);
        // Links are not followed: a data folder's content is its own.
        if (isLeftOut(path) || info.isSymLink() || !(info.isDir() || info.isFile()))
            continue;
        // Only plain files and folders reach here; sockets, pipes and devices were skipped above.
        Item item { path, source, info.isDir() };
        if (isDatabase(path) && info.isFile()) {
            // A snapshot is named by the item's index, as 3.sqlite, so two databases of the same
            // name in different folders never clash.
            item.source = work.filePath(QString::number(items.size()) + QStringLiteral(".sqlite"));
            if (!snapshotDatabase(source, item.source, &error)) {
                err << "pluginserver: " << error << Qt::endl;
                return 1;
            }
            out << "database " << path << ": consistent copy taken" << Qt::endl;
        }
        // For a database the snapshot's size is counted, since that is what the archive gets.
        totalBytes += item.folder ? 0 : QFileInfo(item.source).size();
        items << item;
    }
    // Folders first, so a restore makes each before its files.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.folder && !b.folder; });

    const QString partPath = work.filePath(QStringLiteral("archive"));
    QFile file(partPath);
    if (!createOwnerOnly(file, &error)) {
        err << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    DataArchive::Writer writer(file);
    TerminalProgress progress(err, progressFd);
    progress.setUnit(TerminalProgress::Unit::Bytes);
    progress.setLabel(QStringLiteral("backup"));
    qint64 written = 0;
    qint64 files = 0;
    for (const Item& item : items) {
        if (item.folder) {
            if (!writer.addFolder(item.path, QFileInfo(item.source).permissions(), &error)) {
                err << "pluginserver: " << error << Qt::endl;
                return 1;
            }
            continue;
        }
        QFile source(item.source);
        if (!source.open(QIODevice::ReadOnly)) {
            // A blob's temporary file is gone once the store has renamed it into place.
            if (!source.exists())
                continue;
            err << "pluginserver: cannot read " << item.source << ": " << source.errorString() << Qt::endl;
            return 1;
        }
        // Counted only for files actually opened, so vanished ones do not inflate the count.
        ++files;
        // The writer reports bytes as it copies them, which drive the progress against totalBytes.
        const bool added = writer.addFile(item.path, source, &error, [&](qint64 bytes) {
            written += bytes;
            progress.update(written, totalBytes, files);
        });
        if (!added) {
            err << "pluginserver: " << error << Qt::endl;
            return 1;
        }
    }
    // The archive reaches the disk before the rename gives it its name; error stays empty when
    // only fsync fails, hence the generic message.
    if (!writer.finish(&error) || ::fsync(file.handle()) != 0) {
        err << "pluginserver: " << (error.isEmpty() ? QStringLiteral("cannot write %1").arg(archive) : error)
            << Qt::endl;
        return 1;
    }
    file.close();
    // Forced to full, since a file that vanished after the walk leaves written short of
    // totalBytes.
    progress.update(totalBytes, totalBytes, files);
    progress.finish();
    // The work folder sits beside the archive, so this rename stays within one file system and
    // replaces any existing archive in one step.
    if (::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(archive).constData()) != 0) {
        err << "pluginserver: cannot write " << archive << ": " << QString::fromLocal8Bit(strerror(errno)) << Qt::endl;
        return 1;
    }
    out << "backup of " << data.absolutePath() << " written to " << archive << ": " << writer.entries()
        << " entries, " << files << " files, " << totalBytes << " bytes (logs/ and public/ left out)" << Qt::endl;
    // The summary adds a reminder when the event database lives on a server, since only files of
    // the data folder were archived.
    if (site.eventDatabase.usesServer())
        out << "the event database on " << site.eventDatabase.url
            << " is not in the backup: back it up with PostgreSQL's own tools (pg_dump)" << Qt::endl;
    else if (!data.exists(QStringLiteral("events.sqlite")))
        out << "no events.sqlite in the data folder: an event database on a PostgreSQL server is left to its own "
               "tools (pg_dump)"
            << Qt::endl;
    return 0;
}

// Returns 0 on success and 1 on any failure; the target must be new or empty.
int runRestore(const QString& archivePath, const QString& dataDir, QTextStream& out, QTextStream& err,
               int progressFd)
{
    const QDir target(dataDir);
    const QString targetPath = target.absolutePath();
    // A target that does not exist or is empty is accepted; hidden entries count, so a folder
    // holding only a dot file is refused.
    if (target.exists() && !target.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        err << "pluginserver: " << targetPath << " is not empty; restore makes a new data folder (name a new or "
            << "empty one)" << Qt::endl;
        return 1;
    }
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly)) {
        err << "pluginserver: cannot read " << archivePath << ": " << file.errorString() << Qt::endl;
        return 1;
    }
    const qint64 archiveBytes = file.size();
    QString error;
    qint64 entries = 0;
    {
        TerminalProgress progress(err, progressFd);
        progress.setUnit(TerminalProgress::Unit::Bytes);
        progress.setLabel(QStringLiteral("checking"));
        qint64 read = 0;
        // This first pass sets only onBytes: it reads the archive through to prove it whole before
        // anything is written.
        DataArchive::Visitor check;
        check.onBytes = [&](qint64 bytes) {
            read += bytes;
            progress.update(read, archiveBytes, 0);
        };
        if (!DataArchive::read(file, archivePath, check, &entries, &error)) {
            err << "pluginserver: " << error << "; nothing was restored" << Qt::endl;
            return 1;
        }
        progress.update(archiveBytes, archiveBytes, 0);
    }

    // Made beside the target and moved into place whole: a restore that fails leaves no half a
    // data folder behind.
    const QString parent = QFileInfo(targetPath).absolutePath();
    if (!QDir().mkpath(parent)) {
        err << "pluginserver: cannot create " << parent << Qt::endl;
        return 1;
    }
    // The temporary folder shares the target's parent, as /srv/data.restoring-XXXXXX for
    // /srv/data, so the final rename stays on one file system.
    QTemporaryDir work(parent + QLatin1Char('/') + QFileInfo(targetPath).fileName()
                       + QStringLiteral(".restoring-XXXXXX"));
    if (!work.isValid()) {
        err << "pluginserver: cannot write in " << parent << ": " << work.errorString() << Qt::endl;
        return 1;
    }
    const QDir root(work.path());
    // Nothing the archive holds is given to group or others to change.
    const auto permissionsOf = [](const DataArchive::Entry& entry) {
        // Example: a file archived as rw-rw-rw- comes back rw-r--r--, and the owner can always
        // read and write, and enter folders.
        QFile::Permissions permissions = entry.permissions & ~(QFile::WriteGroup | QFile::WriteOther);
        permissions |= QFile::ReadOwner | QFile::WriteOwner;
        if (entry.kind == DataArchive::Kind::Folder)
            permissions |= QFile::ExeOwner;
        return permissions;
    };
    TerminalProgress progress(err, progressFd);
    progress.setUnit(TerminalProgress::Unit::Bytes);
    progress.setLabel(QStringLiteral("restore"));
    // Named apart: a QFile opened on a descriptor forgets its name.
    QFile current;
    QString currentPath;
    qint64 read = 0;
    qint64 files = 0;
    // Closes the file of the previous entry, if any, reporting a failed flush as a write error.
    const auto closeCurrent = [&](QString* error) {
        if (!current.isOpen())
            return true;
        // Flushed to the disk all at once before the folder is moved into place.
        const bool whole = current.flush();
        current.close();
        if (!whole)
            *error = QStringLiteral("cannot write %1: %2").arg(currentPath, current.errorString());
        return whole;
    };
    DataArchive::Visitor restore;
    restore.onBytes = [&](qint64 bytes) {
        read += bytes;
        progress.update(read, archiveBytes, files);
    };
    // The previous file is closed first, so at most one file is open at a time.
    restore.onEntry = [&](const DataArchive::Entry& entry, QString* error) {
        if (!closeCurrent(error))
            return false;
        const QString path = root.filePath(entry.path);
        if (entry.kind == DataArchive::Kind::Folder) {
            if (!QDir().mkpath(path) || !QFile::setPermissions(path, permissionsOf(entry))) {
                *error = QStringLiteral("cannot create the folder %1").arg(path);
                return false;
            }
            return true;
        }
        ++files;
        currentPath = path;
        current.setFileName(path);
        // createOwnerOnly refuses an existing path, so an archive that names one file twice fails
        // here.
        if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !createOwnerOnly(current, error))
            return false;
        // The archived permissions replace 0600 only once the file exists.
        if (!QFile::setPermissions(path, permissionsOf(entry))) {
            *error = QStringLiteral("cannot set the permissions of %1").arg(path);
            return false;
        }
        return true;
    };
    restore.onContent = [&](const DataArchive::Entry&, const QByteArray& piece, QString* error) {
        if (current.write(piece) == piece.size())
            return true;
        *error = QStringLiteral("cannot write %1: %2").arg(currentPath, current.errorString());
        return false;
    };
    // Read again as it is written: the archive may have changed since it was checked.
    file.seek(0);
    // closeCurrent after the read closes the last file, which no further entry would close.
    if (!DataArchive::read(file, archivePath, restore, &entries, &error) || !closeCurrent(&error)) {
        err << "pluginserver: " << error << "; nothing was restored" << Qt::endl;
        return 1;
    }
    progress.update(archiveBytes, archiveBytes, files);
    progress.finish();
    if (!syncFolder(work.path(), &error)) {
        err << "pluginserver: " << error << "; nothing was restored" << Qt::endl;
        return 1;
    }
    // The empty target is removed so the rename can take its name.
    if (target.exists() && !QDir().rmdir(targetPath)) {
        err << "pluginserver: cannot replace the empty folder " << targetPath << Qt::endl;
        return 1;
    }
    if (::rename(QFile::encodeName(work.path()).constData(), QFile::encodeName(targetPath).constData()) != 0) {
        err << "pluginserver: cannot move the restored folder to " << targetPath << ": "
            << QString::fromLocal8Bit(strerror(errno)) << Qt::endl;
        return 1;
    }
    // The folder now lives under the target's name; the temporary dir must not try to remove it.
    work.setAutoRemove(false);
    out << "restored " << entries << " entries (" << files << " files) from " << archivePath << " into " << targetPath
        << Qt::endl;
    return 0;
}
