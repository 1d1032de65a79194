#pragma once

#include <QString>

// Keeps one host per data folder. The lock is a POSIX record lock: it belongs to this process
// alone and goes when the process ends, however it ends. A child forked and not yet started
// (a program being launched when the host is killed) does not inherit it, so such an orphan
// cannot keep the next host out of the folder. The file names the holding process. Nothing else
// in the process may open the file: closing any descriptor of it would drop the lock.
class DataFolderLock
{
public:
    explicit DataFolderLock(QString path);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // False with error set when another process holds the lock or the file cannot be made.
    bool tryLock(QString* error);
    void unlock();
    bool isLocked() const { return m_fd >= 0; }

private:
    QString m_path;
    int m_fd = -1;
};
