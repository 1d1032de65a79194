#include "DataFolderLock.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

class tst_DataFolderLock : public QObject
{
    Q_OBJECT

private slots:
    void secondHolderIsRefusedWithTheFirstNamed();
    void orphanOfAKilledHolderDoesNotKeepTheLock();
};

namespace {

// A child process that is killed when the test ends, whether it passes or not.
struct Child
{
    pid_t pid = -1;
    ~Child() { end(); }
    void end()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// Runs holder in a child process and waits until it reports (one byte on a pipe) that it holds
// the lock; returns the child's id, or -1.
template<typename Holder>
pid_t inChild(Holder holder)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(ready[0]);
        holder(ready[1]);
        _exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool reported = pid > 0 && read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return reported ? pid : -1;
}

} // namespace

void tst_DataFolderLock::secondHolderIsRefusedWithTheFirstNamed()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("pluginserver.lock");
    Child holder;
    holder.pid = inChild([&path](int ready) {
        DataFolderLock lock(path);
        QString error;
        if (!lock.tryLock(&error))
            _exit(1);
        (void)!write(ready, "x", 1);
        pause();
    });
    QVERIFY(holder.pid > 0);

    DataFolderLock second(path);
    QString error;
    QVERIFY(!second.tryLock(&error));
    QCOMPARE(error, QString("the data folder %1 is in use by another pluginserver (process %2)")
                        .arg(dir.path())
                        .arg(holder.pid));

    holder.end();
    QVERIFY2(second.tryLock(&error), qPrintable(error));
    QVERIFY(second.isLocked());
}

// A host killed while it forks a program leaves a child that never becomes the program and holds
// copies of every descriptor. The next host must still get the folder.
void tst_DataFolderLock::orphanOfAKilledHolderDoesNotKeepTheLock()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("pluginserver.lock");
    int orphanPipe[2];
    QVERIFY(pipe(orphanPipe) == 0);
    const auto releaseOrphan = qScopeGuard([&orphanPipe] { ::close(orphanPipe[1]); });
    Child holder;
    holder.pid = inChild([&path, &orphanPipe](int ready) {
        DataFolderLock lock(path);
        QString error;
        if (!lock.tryLock(&error))
            _exit(1);
        const pid_t orphan = fork();
        if (orphan == 0) {
            // Lives on with the holder's descriptors until the test lets it go.
            ::close(orphanPipe[1]);
            char byte;
            (void)!read(orphanPipe[0], &byte, 1);
            _exit(0);
        }
        (void)!write(ready, "x", 1);
        pause();
    });
    ::close(orphanPipe[0]);
    QVERIFY(holder.pid > 0);
    holder.end();

    DataFolderLock next(path);
    QString error;
    QVERIFY2(next.tryLock(&error), qPrintable(error));
}

QTEST_GUILESS_MAIN(tst_DataFolderLock)
#include "tst_datafolderlock.moc"
