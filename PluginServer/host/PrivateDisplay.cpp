#include "PrivateDisplay.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

constexpr int kStopWaitMs = 5000;

qint64 monotonicMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMs(int ms)
{
    timespec pause { 0, long(ms) * 1000000L };
    nanosleep(&pause, nullptr);
}

// The exit of a child that has ended, or -1 while it runs.
int reap(pid_t pid, bool wait)
{
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, wait ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result != pid)
        return result < 0 ? 0 : -1;
    return status;
}

QString statusText(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("was killed by signal %1").arg(WTERMSIG(status));
    return QStringLiteral("exited with status %1").arg(WEXITSTATUS(status));
}

// Unlinked at once: nothing is left behind, however the host ends. -1 when no file can be made.
int openLog()
{
    QByteArray logTemplate = QFile::encodeName(QDir::tempPath() + QStringLiteral("/pluginserver-xvfb-XXXXXX"));
    const int logFd = mkstemp(logTemplate.data());
    if (logFd >= 0) {
        unlink(logTemplate.constData());
        fcntl(logFd, F_SETFD, FD_CLOEXEC);
    }
    return logFd;
}

// Forks the server, which reports its display on readyFd and writes its output to logFd (or
// nowhere when that is -1). The child's pid, or -1 with errno set.
pid_t spawnServer(const QByteArray& path, int readyFd, int logFd)
{
    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    const QByteArrayList arguments { path, "-displayfd", QByteArray::number(readyFd), "-screen", "0",
                                     "1280x1024x24", "-nolisten", "tcp", "-noreset" };
    QVector<char*> argv;
    for (const QByteArray& argument : arguments)
        argv.append(const_cast<char*>(argument.constData()));
    argv.append(nullptr);
    // The X server tells a service manager it is ready when it finds the manager's socket; only
    // the host itself may say so.
    QVector<char*> envp;
    for (char** variable = environ; *variable; ++variable)
        if (qstrncmp(*variable, "NOTIFY_SOCKET=", 14) != 0)
            envp.append(*variable);
    envp.append(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
#ifdef Q_OS_LINUX
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
#endif
        setpgid(0, 0);
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0)
            dup2(devNull, STDIN_FILENO);
        const int output = logFd >= 0 ? logFd : devNull;
        if (output >= 0) {
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
        }
        execve(path.constData(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// The server writes its display number and a newline once it accepts connections. What it
// wrote by then, or by the deadline; *closed when it closed the pipe first.
QByteArray readDisplayNumber(int readyFd, int timeoutMs, bool* closed)
{
    QByteArray answer;
    const qint64 deadline = monotonicMs() + timeoutMs;
    while (!answer.contains('\n') && !*closed) {
        const qint64 left = deadline - monotonicMs();
        if (left <= 0)
            break;
        pollfd readable { readyFd, POLLIN, 0 };
        const int polled = poll(&readable, 1, int(left));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        char buffer[32];
        const ssize_t got = read(readyFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            *closed = true;
        else
            answer.append(buffer, int(got));
    }
    return answer;
}

} // namespace

PrivateDisplay::PrivateDisplay(const QString& program)
    : m_program(program)
{
}

PrivateDisplay::~PrivateDisplay()
{
    stop();
}

QString PrivateDisplay::failure(const QString& what) const
{
    QByteArray output;
    char buffer[4096];
    ssize_t got = 0;
    off_t offset = 0;
    while (m_logFd >= 0 && (got = pread(m_logFd, buffer, sizeof buffer, offset)) > 0) {
        output.append(buffer, int(got));
        offset += got;
    }
    output = output.trimmed().right(600);
    return output.isEmpty() ? what : what + QStringLiteral(": ") + QString::fromLocal8Bit(output);
}

void PrivateDisplay::closeLog()
{
    if (m_logFd >= 0)
        close(m_logFd);
    m_logFd = -1;
}

bool PrivateDisplay::start(QString* error, int timeoutMs)
{
    stop();
    const QString executable = QStandardPaths::findExecutable(m_program);
    if (executable.isEmpty()) {
        *error = QStringLiteral("the X server %1 was not found (Debian package xvfb)").arg(m_program);
        return false;
    }

    m_logFd = openLog();
    int ready[2];
    if (pipe(ready) != 0) {
        *error = QStringLiteral("cannot start %1: %2").arg(executable, QString::fromLocal8Bit(std::strerror(errno)));
        closeLog();
        return false;
    }
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);

    const pid_t pid = spawnServer(QFile::encodeName(executable), ready[1], m_logFd);
    close(ready[1]);
    if (pid < 0) {
        close(ready[0]);
        *error = QStringLiteral("cannot start %1: %2").arg(executable, QString::fromLocal8Bit(std::strerror(errno)));
        closeLog();
        return false;
    }
    m_pid = pid;

    bool closed = false;
    const QByteArray answer = readDisplayNumber(ready[0], timeoutMs, &closed);
    close(ready[0]);

    bool isNumber = false;
    const int number = answer.trimmed().toInt(&isNumber);
    if (!answer.contains('\n') || !isNumber || number < 0) {
        *error = startFailure(executable, answer, closed, timeoutMs);
        stop();
        return false;
    }
    closeLog();
    m_display = QStringLiteral(":%1").arg(number);
    qputenv("DISPLAY", m_display.toLatin1());
    return true;
}

QString PrivateDisplay::startFailure(const QString& executable, const QByteArray& answer, bool closed, int timeoutMs)
{
    // A closed pipe means the server is on its way out: give it a moment to be reaped.
    const pid_t pid = pid_t(m_pid);
    int status = reap(pid, false);
    for (int waited = 0; closed && status < 0 && waited < 1000; waited += 20) {
        sleepMs(20);
        status = reap(pid, false);
    }
    if (status >= 0)
        m_pid = 0;
    if (answer.contains('\n'))
        return failure(QStringLiteral("%1 answered \"%2\" instead of a display number")
                           .arg(executable, QString::fromLocal8Bit(answer.trimmed().left(40))));
    if (status >= 0)
        return failure(QStringLiteral("%1 %2 before it reported a display").arg(executable, statusText(status)));
    return failure(QStringLiteral("%1 reported no display within %2 ms").arg(executable).arg(timeoutMs));
}

void PrivateDisplay::stop()
{
    if (m_pid > 0) {
        const pid_t pid = pid_t(m_pid);
        kill(pid, SIGTERM);
        const qint64 deadline = monotonicMs() + kStopWaitMs;
        while (reap(pid, false) < 0) {
            if (monotonicMs() >= deadline) {
                kill(pid, SIGKILL);
                reap(pid, true);
                break;
            }
            sleepMs(20);
        }
        m_pid = 0;
    }
    if (!m_display.isEmpty() && qgetenv("DISPLAY") == m_display.toLatin1())
        qunsetenv("DISPLAY");
    m_display.clear();
    closeLog();
}
