/*
 * Takes an exclusive fcntl write lock on the whole lock file, then writes the holder's process id,
 * program name and host name into it. The open descriptor in m_fd is the lock itself: tryLock
 * returns early while it is open, and unlock, also called by the destructor, empties the file and
 * closes it.
 */
#include "DataFolderLock.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A zero l_start and l_len from SEEK_SET covers the whole file, including bytes written later.
struct flock wholeFile(short type)
{
    struct flock range;
    std::memset(&range, 0, sizeof range);
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return range;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

DataFolderLock::DataFolderLock(QString path)
    : m_path(std::move(path))
{
}

DataFolderLock::~DataFolderLock()
{
    unlock();
}

bool DataFolderLock::tryLock(QString* error)
{
    // Already held: opening again would add a second descriptor, and closing that would drop the
    // lock.
    if (m_fd >= 0)
        return true;
    const QByteArray name = QFile::encodeName(m_path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(m_path, systemError());
        return false;
    }
    struct flock range = wholeFile(F_WRLCK);
    // F_SETLK does not wait; a lock held elsewhere fails at once with EACCES or EAGAIN.
    if (::fcntl(fd, F_SETLK, &range) != 0) {
        // Saved because F_GETLK and close may overwrite errno; it is restored for systemError.
        const int lockErrno = errno;
        struct flock holder = wholeFile(F_WRLCK);
        // The holder's pid is named only if F_GETLK still finds the lock held.
        const bool known = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
        ::close(fd);
        if (lockErrno == EACCES || lockErrno == EAGAIN) {
            const QString folder = QFileInfo(m_path).path();
            *error = known ? QStringLiteral("the data folder %1 is in use by another pluginserver (process %2)")
                                 .arg(folder)
                                 .arg(qint64(holder.l_pid))
                           : QStringLiteral("the data folder %1 is in use by another pluginserver").arg(folder);
        } else {
            errno = lockErrno;
            *error = QStringLiteral("cannot lock %1: %2").arg(m_path, systemError());
        }
        return false;
    }
    // The holder's process id, program and machine, as a person looking at the folder wants them.
    const QByteArray text = QByteArray::number(qint64(::getpid())) + "\npluginserver\n"
                            + QSysInfo::machineHostName().toUtf8() + '\n';
    // Truncated first, so a shorter text leaves nothing behind from an earlier holder.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.constData(), size_t(text.size()), 0) != text.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(m_path, systemError());
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void DataFolderLock::unlock()
{
    if (m_fd < 0)
        return;
    // Emptied before it is let go: a file naming a process that no longer holds it would mislead.
    const int emptied = ::ftruncate(m_fd, 0);
    Q_UNUSED(emptied) // released below all the same
    ::close(m_fd);
    m_fd = -1;
}
