// The Debian package on this machine: built from the build tree, installed with dpkg, its unit's
// command line run as the service user with the unit's environment (the service manager itself
// may not run here), answering health and metrics and stopping on SIGTERM; then an upgrade that
// keeps the data and the site file, and a purge that leaves nothing the package made.
// Installs into the system, so it runs as root only.

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <cstring>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Paths the installed package is expected to own. Every test after the install uses them, and the
// purge test checks that each is gone.
const char kUnit[] = "/lib/systemd/system/pluginserver.service";
const char kDataDir[] = "/var/lib/pluginserver";
const char kSiteFile[] = "/etc/pluginserver/site.json";

// Result of one finished command. exitCode is -1 when the command timed out or did not exit
// normally.
struct Ran
{
    int exitCode = -1;
    QByteArray output; // stdout and stderr
};

// Runs a command to its end with stdout and stderr merged. DEBIAN_FRONTEND=noninteractive keeps
// dpkg and its scripts from prompting. On timeout the process is killed and given 5 s to go, and
// the result is -1 with "timed out: " and the program name ahead of the output. A crash also maps
// to -1, so it can never pass as exit code 0.
Ran run(const QString& program, const QStringList& arguments, int timeoutMs,
        const QString& workingDir = QString())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DEBIAN_FRONTEND", "noninteractive");
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return { -1, "timed out: " + program.toLocal8Bit() + ' ' + process.readAll() };
    }
    return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll() };
}

// The unit's assignments of key, in order.
QStringList unitValues(const QByteArray& unit, const char* key)
{
    // Only lines that begin with "key=" at the very start count, so indented or commented-out
    // lines are skipped. Repeated keys are all kept in order, which lets callers detect a
    // duplicate by the count. For example, "User=pluginserver" gives "pluginserver".
    QStringList values;
    for (const QByteArray& line : unit.split('\n'))
        if (line.startsWith(QByteArray(key) + '='))
            values.append(QString::fromUtf8(line.mid(int(qstrlen(key)) + 1)).trimmed());
    return values;
}

struct Reply
{
    int status = 0;
    QByteArray body;
};

// Blocks in a local event loop until the reply finishes. The 10 s transfer timeout makes sure
// finished() comes even from a silent server. Without an HTTP reply the status attribute is
// invalid and status is 0. An empty token sends no Authorization header.
Reply httpGet(const QUrl& url, const QByteArray& token = QByteArray())
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token);
    request.setTransferTimeout(10000);
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll() };
    delete reply;
    return result;
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket the service user may write to,
// which takes a notice only from the service's main process (NotifyAccess=main), as systemd does.
class NotifySocket
{
public:
    // SOCK_CLOEXEC keeps the socket out of the processes the test starts. SO_PASSCRED makes each
    // datagram carry its sender's credentials. Mode 0666 lets the non-root service user send to
    // it. The steps short-circuit, so m_bound is true only if all three succeed. qstrncpy cuts a
    // path that is too long to the size of sun_path.
    explicit NotifySocket(const QString& path)
        : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
        const int yes = 1;
        m_bound = m_fd >= 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &yes, sizeof yes) == 0
            && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::chmod(address.sun_path, 0666) == 0;
    }
    // Closes only a descriptor that was actually opened.
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isBound() const { return m_bound; }
    // Notices until one of process pid holds state; false after timeoutMs. seen gets every notice.
    bool waitFor(const QByteArray& state, qint64 pid, int timeoutMs, QByteArray* seen)
    {
        // Each pass waits at most the time that is left. A poll timeout or error ends the wait
        // with false. Datagrams of zero length or that fail to read are skipped. Without an
        // SCM_CREDENTIALS header, sender.pid stays 0 and matches no real process.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            pollfd wait { m_fd, POLLIN, 0 };
            if (::poll(&wait, 1, int(timeoutMs - clock.elapsed())) != 1)
                return false;
            char buffer[4096];
            iovec data { buffer, sizeof buffer };
            // Room, aligned for cmsghdr, for exactly one credentials control message.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr message {};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t size = ::recvmsg(m_fd, &message, 0);
            if (size <= 0)
                continue;
            const cmsghdr* header = CMSG_FIRSTHDR(&message);
            ucred sender {};
            if (header && header->cmsg_type == SCM_CREDENTIALS)
                std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
            const QByteArray notice(buffer, int(size));
            *seen += "pid " + QByteArray::number(sender.pid) + ": " + notice + '|';
            // A notice may hold several newline-separated assignments, as in
            // "STATUS=serving\nREADY=1". It matches only when one whole line equals state and the
            // sender is the main process.
            if (sender.pid == pid && notice.split('\n').contains(state))
                return true;
        }
        return false;
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_bound = false;
};

} // namespace

// QtTest runs these slots in the order they are declared, and each builds on the one before it.
// The install provides the unit and the user. The serving run leaves runs.sqlite for the upgrade
// to keep. The purge comes last. m_work holds the built package and the host's stderr file.
class tst_Package : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void installs();
    void dependsOnWhatItLinks();
    void lintianFindsNoError();
    void servesAsTheUnit();
    void upgradeKeepsDataAndSite();
    void purgeRemovesWhatItMade();

private:
    QTemporaryDir m_work;
    QString m_package;
};

// Skips entirely when not root or without dpkg, so a normal user's test run touches nothing. The
// earlier purge's result is ignored because the package may not be installed. cpack builds the
// .deb into m_work from BUILD_DIR within 10 minutes. The file name is put together from
// PLUGINSERVER_VERSION and amd64.
void tst_Package::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("installs a package into the system with dpkg -i: run as root");
    if (QStandardPaths::findExecutable("dpkg").isEmpty())
        QSKIP("no dpkg on this system");
    QVERIFY(m_work.isValid());
    // Left by an earlier run that stopped half way.
    run("dpkg", { "--purge", "pluginserver" }, 120000);
    const Ran packed = run(CPACK_COMMAND, { "-G", "DEB", "-B", m_work.path() }, 600000, BUILD_DIR);
    QVERIFY2(packed.exitCode == 0, packed.output.constData());
    m_package = m_work.filePath(QStringLiteral("pluginserver_%1_amd64.deb").arg(PLUGINSERVER_VERSION));
    QVERIFY2(QFileInfo::exists(m_package), packed.output.constData());
}

void tst_Package::cleanupTestCase()
{
    // m_package is set only after a successful pack. A skipped or failed start therefore purges
    // nothing it did not install.
    if (!m_package.isEmpty())
        run("dpkg", { "--purge", "pluginserver" }, 120000);
}

void tst_Package::installs()
{
    const Ran installed = run("dpkg", { "-i", m_package }, 300000);
    QVERIFY2(installed.exitCode == 0, installed.output.constData());

    // /usr/bin/pluginserver leads to the program in its tree, which it finds relative to itself.
    QCOMPARE(QFileInfo("/usr/bin/pluginserver").canonicalFilePath(), QString("/usr/lib/pluginserver/pluginserver"));
    for (const char* path : { "/usr/lib/pluginserver/plugins/libPluginQuorvexSrv.so",
                              "/usr/lib/pluginserver/plugins/libPluginFootfallSrv.so",
                              "/usr/lib/pluginserver/lib/libKorbLogUtl.so",
                              "/usr/lib/pluginserver/PluginServer/ChartSnapshotRenderer",
                              "/usr/lib/pluginserver/heatmapdrawing/heatmap_report.html",
                              "/usr/lib/pluginserver/font/Roboto-Regular.ttf",
                              "/usr/lib/pluginserver/console/index.html",
                              "/usr/share/doc/pluginserver/examples/site.json",
                              "/usr/share/doc/pluginserver/examples/export-folder.conf", kUnit, kSiteFile })
        QVERIFY2(QFileInfo::exists(QString::fromLatin1(path)), path);
    const Ran version = run("/usr/bin/pluginserver", { "--version" }, 30000);
    QCOMPARE(version.output.trimmed(), QByteArray("pluginserver ") + PLUGINSERVER_VERSION);

    // The user must be a system account by Debian's range (uid below 1000) and must own the data
    // folder.
    const passwd* user = ::getpwnam("pluginserver");
    QVERIFY2(user, "no system user pluginserver");
    QVERIFY(user->pw_uid < 1000);
    const QFileInfo data(QString::fromLatin1(kDataDir));
    QVERIFY(data.isDir());
    QCOMPARE(data.ownerId(), user->pw_uid);
    // The host reads the site file; no one else but root does.
    const QFileInfo site(QString::fromLatin1(kSiteFile));
    QCOMPARE(site.groupId(), user->pw_gid);
    // The mask keeps others' read and write and the group's read. Only group read may remain: mode
    // 0640 passes, while 0644 or 0600 fails.
    QCOMPARE(site.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup),
             QFileDevice::ReadGroup);

    // systemd-analyze is optional. When present, verify must both succeed and print nothing, so
    // warnings fail the test too.
    if (QStandardPaths::findExecutable("systemd-analyze").isEmpty())
        return;
    const Ran verified = run("systemd-analyze", { "verify", QString::fromLatin1(kUnit) }, 60000);
    QVERIFY2(verified.exitCode == 0 && verified.output.trimmed().isEmpty(), verified.output.constData());
}

// Every library a program or library of the package links directly comes from a package it
// depends on by name.
void tst_Package::dependsOnWhatItLinks()
{
    // The Depends field is reduced to bare package names. For "libc6 (>= 2.34), libfoo1:amd64 |
    // libbar1" the result is "libc6" and "libfoo1". Only the first choice of an alternative is
    // kept.
    const Ran depends = run("dpkg-query", { "-W", "-f=${Depends}", "pluginserver" }, 30000);
    QCOMPARE(depends.exitCode, 0);
    QStringList dependencies;
    for (const QString& item : QString::fromUtf8(depends.output).split(','))
        dependencies.append(item.trimmed().section(' ', 0, 0).section(':', 0, 0));
    for (const char* file : { "/usr/lib/pluginserver/pluginserver", "/usr/lib/pluginserver/PluginServer/ChartSnapshotRenderer",
                              "/usr/lib/pluginserver/plugins/libPluginQuorvexSrv.so",
                              "/usr/lib/pluginserver/plugins/libPluginFootfallSrv.so",
                              "/usr/lib/pluginserver/lib/libKorbLogUtl.so",
                              "/usr/lib/pluginserver/lib/libHeatmapDataProvider.so" }) {
        // objdump -p lists the NEEDED sonames that a file links directly. ldd shows where the
        // loader finds each one.
        const Ran dynamic = run("objdump", { "-p", file }, 60000);
        QVERIFY2(dynamic.exitCode == 0, dynamic.output.constData());
        const Ran resolved = run("ldd", { file }, 60000);
        QVERIFY2(resolved.exitCode == 0, resolved.output.constData());
        for (const QByteArray& line : dynamic.output.split('\n')) {
            const QByteArray needed = line.simplified();
            if (!needed.startsWith("NEEDED "))
                continue;
            const QByteArray soname = needed.mid(7);
            // Where the loader finds it: "libX.so.5 => /usr/lib/.../libX.so.5 (0x...)", or the
            // loader itself as "/lib64/ld-linux-x86-64.so.2 (0x...)".
            QByteArray path;
            // The last ldd line that matches decides. A "libX.so => not found" line gives the path
            // "not", which the check below rejects just like no match at all.
            for (const QByteArray& candidate : resolved.output.split('\n')) {
                const QByteArray entry = candidate.trimmed();
                if (entry.startsWith(soname + " => "))
                    path = entry.mid(soname.size() + 4).split(' ').value(0);
                else if (entry.split(' ').value(0).endsWith('/' + soname))
                    path = entry.split(' ').value(0);
            }
            QVERIFY2(!path.isEmpty() && path != "not", qPrintable(QString("%1 needs %2, which is not found").arg(file, soname)));
            // Libraries from the package's own tree need no dependency.
            if (path.startsWith("/usr/lib/pluginserver/"))
                continue;
            // dpkg knows a file by the path its package gives, /lib or /usr/lib alike.
            const QString found = QString::fromLocal8Bit(path);
            const QString canonical = QFileInfo(found).canonicalFilePath();
            Ran owner;
            // The path as ldd gave it is tried first, then its canonical form, then the canonical
            // form without "/usr". For example, /usr/lib/x86_64-linux-gnu/libz.so.1 becomes
            // /lib/x86_64-linux-gnu/libz.so.1, since dpkg may know the file under either. The
            // first owner found wins.
            for (const QString& candidate : { found, canonical, QString(canonical).replace(QRegularExpression("^/usr/"), "/") }) {
                owner = run("dpkg", { "-S", candidate }, 30000);
                if (owner.exitCode == 0)
                    break;
            }
            QVERIFY2(owner.exitCode == 0, owner.output.constData());
            // dpkg -S prints "libfoo1:amd64: /path", so the text before the first colon is the
            // package name.
            const QString package = QString::fromUtf8(owner.output).section(':', 0, 0).trimmed();
            QVERIFY2(dependencies.contains(package),
                     qPrintable(QString("%1 links %2 of %3, which the package does not depend on").arg(file, soname, package)));
        }
    }
}

void tst_Package::lintianFindsNoError()
{
    if (QStandardPaths::findExecutable("lintian").isEmpty())
        QSKIP("no lintian (scripts/bootstrap installs it)");
    // Only findings of error level fail the test. Warnings and the rest are printed for
    // information.
    const Ran checked = run("lintian", { "--fail-on", "error", m_package }, 600000);
    QVERIFY2(checked.exitCode == 0, checked.output.constData());
    qInfo("lintian: %s", checked.output.isEmpty() ? "nothing to say" : checked.output.constData());
}

// The unit's ExecStart as its User with its Environment, as the service manager would start it:
// ready once it serves, health and metrics answer, SIGTERM stops it in time. Only the port differs
// (--port 0), so that no other host on this machine stands in its way.
void tst_Package::servesAsTheUnit()
{
    QFile unitFile(QString::fromLatin1(kUnit));
    QVERIFY(unitFile.open(QIODevice::ReadOnly));
    const QByteArray unit = unitFile.readAll();
    // Exactly one User, Type=notify and one ExecStart. TimeoutStopSec must be plain digits, so
    // that toInt() at the stop gives whole seconds.
    QCOMPARE(unitValues(unit, "User"), QStringList { "pluginserver" });
    QCOMPARE(unitValues(unit, "Type"), QStringList { "notify" });
    const QStringList execStart = unitValues(unit, "ExecStart");
    QCOMPARE(execStart.size(), 1);
    const QRegularExpression seconds(R"(^(\d+)$)");
    const QStringList stopTimeout = unitValues(unit, "TimeoutStopSec");
    QVERIFY(stopTimeout.size() == 1 && seconds.match(stopTimeout[0]).hasMatch());

    // The socket's folder is open to the service user, as /run/systemd is.
    QTemporaryDir notifyDir(QDir::tempPath() + "/pluginserver-notify-XXXXXX");
    // Mode 0711: the service user can pass through the folder to the socket but cannot list it.
    QVERIFY(QFile::setPermissions(notifyDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                                                        | QFileDevice::ExeOther));
    NotifySocket notify(notifyDir.filePath("notify"));
    QVERIFY(notify.isBound());
    // Its stderr stands for the journal's stream: the host then writes entries with priorities.
    const QString stderrPath = m_work.filePath("stderr");
    QFile(stderrPath).open(QIODevice::WriteOnly);
    struct stat stderrStatus {};
    // Its device and inode become JOURNAL_STREAM in the form "dev:ino", which marks this file as
    // the journal's stream to the host.
    QCOMPARE(::stat(QFile::encodeName(stderrPath).constData(), &stderrStatus), 0);

    const passwd* user = ::getpwnam("pluginserver");
    QVERIFY(user);
    // Starts from an empty environment, like a service manager, instead of the test's own.
    // INVOCATION_ID is a fixed 32-digit hex value. The unit's Environment= lines are split at
    // their first '=', so "A=b=c" sets A to "b=c". A later assignment overwrites an earlier one.
    QProcessEnvironment env;
    env.insert("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    env.insert("HOME", QString::fromLocal8Bit(user->pw_dir));
    env.insert("USER", "pluginserver");
    env.insert("LOGNAME", "pluginserver");
    env.insert("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    env.insert("NOTIFY_SOCKET", notifyDir.filePath("notify"));
    env.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(quint64(stderrStatus.st_dev)).arg(quint64(stderrStatus.st_ino)));
    for (const QString& assignment : unitValues(unit, "Environment"))
        env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
    // setpriv switches to the service user and group with that user's groups and no_new_privs,
    // then runs the unit's ExecStart. "--port 0" is added after the unit's own arguments.
    QStringList command { "--reuid=pluginserver", "--regid=pluginserver", "--init-groups", "--no-new-privs", "--" };
    command += QProcess::splitCommand(execStart[0]);
    command += { "--port", "0" };

    QProcess host;
    host.setProcessEnvironment(env);
    host.setWorkingDirectory("/");
    host.setStandardErrorFile(stderrPath);
    host.start("setpriv", command);
    QVERIFY2(host.waitForStarted(10000), qPrintable(host.errorString()));
    // setpriv becomes the host: the process the service manager would take as the main one.
    const qint64 hostPid = host.processId();
    // A failed check leaves no host behind.
    const std::unique_ptr<QProcess, void (*)(QProcess*)> killOnFailure(&host, [](QProcess* process) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(10000);
        }
    });
    QByteArray notices;
    // On failure, the notices, stdout and the stderr file together show how far the start got.
    if (!notify.waitFor("READY=1", hostPid, 120000, &notices)) {
        QFile log(stderrPath);
        log.open(QIODevice::ReadOnly);
        QFAIL((notices + host.readAllStandardOutput() + log.readAll()).constData());
    }

    // Both files are expected in the data folder once the host is ready. The token is needed only
    // for /metrics.
    QFile address(QString::fromLatin1(kDataDir) + "/api-address");
    QFile token(QString::fromLatin1(kDataDir) + "/api-token");
    QVERIFY2(address.open(QIODevice::ReadOnly) && token.open(QIODevice::ReadOnly),
             qPrintable(address.errorString() + token.errorString() + notices));
    // "127.0.0.1:PORT": the site file asks for no TLS.
    const QString base = "http://" + QString::fromUtf8(address.readAll().trimmed());
    const Reply health = httpGet(QUrl(base + "/api/v1/health"));
    QVERIFY2(health.status == 200, qPrintable(base + ": " + health.body));
    const QJsonObject services = QJsonDocument::fromJson(health.body).object()["services"].toObject();
    // QJsonObject keeps its keys sorted, so this demands exactly these four services. An extra or
    // missing one fails.
    QCOMPARE(services.keys(), QStringList({ "event database", "mail", "relay peers", "store" }));
    const Reply metrics = httpGet(QUrl(base + "/metrics"), token.readAll().trimmed());
    QVERIFY2(metrics.status == 200, metrics.body.constData());
    // The leading newline makes the match cover a whole metric line, not the end of a longer
    // metric name.
    QVERIFY2(metrics.body.contains("\npluginserver_runs_queued 0\n"), metrics.body.constData());
    QVERIFY2(metrics.body.contains("pluginserver_service_up{service=\"store\"} 1\n"), metrics.body.constData());

    QElapsedTimer stopping;
    stopping.start();
    // terminate() sends SIGTERM. The host must announce STOPPING=1 within 10 s and exit within the
    // unit's TimeoutStopSec.
    host.terminate();
    QVERIFY2(notify.waitFor("STOPPING=1", hostPid, 10000, &notices), notices.constData());
    QVERIFY(host.waitForFinished(stopTimeout[0].toInt() * 1000));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    // The programs it starts (its X server would) say nothing to the service manager.
    const QByteArray fromHost = "pid " + QByteArray::number(hostPid) + ": ";
    // Pieces are split on the '|' that waitFor appends. The empty piece after the last one is
    // allowed, and every other piece must come from the main process.
    for (const QByteArray& notice : notices.split('|'))
        QVERIFY2(notice.isEmpty() || notice.startsWith(fromHost), notices.constData());

    QFile journal(stderrPath);
    QVERIFY(journal.open(QIODevice::ReadOnly));
    const QList<QByteArray> entries = journal.readAll().trimmed().split('\n');
    QVERIFY(!entries.isEmpty());
    // Every line must start with a priority prefix "<3>", "<4>", "<6>" or "<7>", as written for a
    // journal stream.
    for (const QByteArray& entry : entries)
        QVERIFY2(QRegularExpression(R"(^<[3467]>)").match(QString::fromUtf8(entry)).hasMatch(), entry.constData());
}

// Reinstalling is dpkg's upgrade path: the data folder and a changed site file stay as they are.
void tst_Package::upgradeKeepsDataAndSite()
{
    // A site file that differs from the one installed. runs.sqlite was left by the serving run
    // before.
    const QByteArray site = "{\"station\": \"kept-station\", \"areas\": []}\n";
    QFile siteFile(QString::fromLatin1(kSiteFile));
    QVERIFY(siteFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    siteFile.write(site);
    siteFile.close();
    QVERIFY(QFileInfo::exists(QString::fromLatin1(kDataDir) + "/runs.sqlite"));

    // --force-confold keeps the changed conffile without a prompt.
    const Ran upgraded = run("dpkg", { "-i", "--force-confold", m_package }, 300000);
    QVERIFY2(upgraded.exitCode == 0, upgraded.output.constData());
    QVERIFY(siteFile.open(QIODevice::ReadOnly));
    QCOMPARE(siteFile.readAll(), site);
    QVERIFY(QFileInfo::exists(QString::fromLatin1(kDataDir) + "/runs.sqlite"));

    // remove keeps them too; only purge takes them.
    const Ran removed = run("dpkg", { "--remove", "pluginserver" }, 300000);
    QVERIFY2(removed.exitCode == 0, removed.output.constData());
    QVERIFY(!QFileInfo::exists("/usr/lib/pluginserver/pluginserver"));
    QVERIFY(!QFileInfo::exists("/usr/bin/pluginserver"));
    QVERIFY(QFileInfo::exists(QString::fromLatin1(kDataDir) + "/runs.sqlite"));
    QVERIFY(QFileInfo::exists(QString::fromLatin1(kSiteFile)));
}

void tst_Package::purgeRemovesWhatItMade()
{
    // After purge, none of the package's paths remain, the system user is gone, and dpkg reports
    // no installed state.
    const Ran purged = run("dpkg", { "--purge", "pluginserver" }, 300000);
    QVERIFY2(purged.exitCode == 0, purged.output.constData());
    for (const char* path : { "/usr/lib/pluginserver", "/usr/bin/pluginserver", kDataDir, "/etc/pluginserver", kUnit,
                              "/usr/share/doc/pluginserver" })
        QVERIFY2(!QFileInfo::exists(QString::fromLatin1(path)), path);
    QVERIFY(!::getpwnam("pluginserver"));
    const Ran listed = run("dpkg-query", { "-W", "-f=${Status}", "pluginserver" }, 30000);
    QVERIFY2(!listed.output.contains("installed"), listed.output.constData());
}

QTEST_GUILESS_MAIN(tst_Package)

#include "tst_package.moc"
