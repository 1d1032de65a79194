/*
 * Runs a fixed series of checks, each printing one line through a shared CheckReport that counts
 * the failures; the summary line and the exit status come from that count. The site is filled with
 * the demo values before checkSite runs, so the later checks use either the loaded file or the
 * demo site. The export folders are read only when the data folder already exists. Mail, the event
 * database and the stations are tried only when no site file was given or the file loaded. The
 * chart program and heatmap page are always checked, and canWriteIn serves every folder check by
 * making a real temporary file.
 */
#include "CheckCommand.h"

#include "BlobStore.h"
#include "EventDatabase.h"
#include "MailSender.h"
#include "PluginQuorvexCommon.h"
#include "RelayChannel.h"
#include "RelayProtocol.h"
#include "ReportConfigManager.h"
#include "SiteConfig.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

namespace {

// Below this the host's databases, kept run files and logs soon fill the disk.
constexpr qint64 MinimumFreeBytes = 100LL * 1024 * 1024;
// Used both for the chart program's first wait and again for the wait after killing it, so a hung
// program can hold the check for about twice this long.
constexpr int ProgramTimeoutMs = 30000;
// Passed to the SMTP sign-in as its time limit, in milliseconds.
constexpr int SmtpConnectTimeoutMs = 10000;

// One line per check: what was checked, what was found, and on failure what to do.
class CheckReport
{
public:
    // Only a reference to out is kept, so the stream must outlive the report.
    explicit CheckReport(QTextStream& out) : m_out(out) {}

    void pass(const QString& part, const QString& found)
    {
        m_out << "ok    " << part << ": " << found << Qt::endl;
    }
    void fail(const QString& part, const QString& found, const QString& remedy)
    {
        // Each fail adds one; runCheck's summary line and exit status rest on this count alone.
        m_failures += 1;
        m_out << "FAIL  " << part << ": " << found << "; to fix: " << remedy << Qt::endl;
    }
    int failures() const { return m_failures; }

private:
    QTextStream& m_out;
    int m_failures = 0;
};

// Whether a file can be made in folder; the nearest folder that exists is tried when it does not,
// as the one that would make it.
bool canWriteIn(const QString& folder, QString* why)
{
    // cleanPath first drops trailing and doubled slashes, so for example "/srv/data/" and
    // "/srv/data" probe the same folder.
    QString existing = QDir::cleanPath(folder);
    // Walks up one level at a time: for "/srv/a/b" where only /srv exists it tries /srv/a/b,
    // /srv/a, then /srv; at the root absolutePath returns the path itself, which ends the loop.
    while (!QFileInfo(existing).exists() && QFileInfo(existing).absolutePath() != existing)
        existing = QFileInfo(existing).absolutePath();
    // The nearest existing path may be a plain file, in which case nothing could be made beneath
    // it.
    if (!QFileInfo(existing).isDir()) {
        *why = QStringLiteral("%1 is not a folder").arg(existing);
        return false;
    }
    // The XXXXXX becomes a unique name, and the leading dot keeps the probe hidden; QTemporaryFile
    // removes it again when probe goes out of scope.
    QTemporaryFile probe(existing + QStringLiteral("/.pluginserver-check-XXXXXX"));
    if (!probe.open()) {
        *why = QStringLiteral("cannot write in %1: %2").arg(existing, probe.errorString());
        return false;
    }
    return true;
}

void checkSite(const QString& siteFile, SiteConfig* site, CheckReport& report)
{
    // With no file, site keeps the demo values runCheck set before this call.
    if (siteFile.isEmpty()) {
        report.pass(QStringLiteral("site file"), QStringLiteral("none given: the one-station demo site"));
        return;
    }
    QString error;
    if (!SiteConfig::load(siteFile, site, &error)) {
        report.fail(QStringLiteral("site file %1").arg(siteFile), error,
                    QStringLiteral("correct the file where the message points (README: \"The site file\")"));
        return;
    }
    report.pass(QStringLiteral("site file %1").arg(siteFile),
                QStringLiteral("station \"%1\", %2 areas, %3 other stations")
                    .arg(site->stationName)
                    .arg(site->areas.size())
                    .arg(site->stations.size()));
}

// Steps run in order (exists, writable, not writable by others, token not readable by others, free
// space), and the first failing step ends the check, so the folder always gets exactly one line.
void checkDataFolder(const QString& dataDir, CheckReport& report)
{
    const QString part = QStringLiteral("data folder %1").arg(dataDir);
    const QFileInfo info(dataDir);
    QString why;
    if (!info.exists()) {
        // A folder not yet made passes when its nearest existing parent can take a new file, since
        // the host creates it there.
        if (canWriteIn(dataDir, &why))
            report.pass(part, QStringLiteral("not made yet; the host makes it at its first start"));
        else
            report.fail(part, why, QStringLiteral("create it for the host's user, or name another with --data"));
        return;
    }
    if (!canWriteIn(dataDir, &why)) {
        report.fail(part, why, QStringLiteral("give the host's user the folder (chown -R USER %1)").arg(dataDir));
        return;
    }
    // Only the folder's own permission bits are tested, not those of the files inside it.
    if (info.permissions() & (QFile::WriteGroup | QFile::WriteOther)) {
        report.fail(part, QStringLiteral("others may change it"), QStringLiteral("chmod go-w %1").arg(dataDir));
        return;
    }
    const QFileInfo token(dataDir + QStringLiteral("/api-token"));
    // A missing token passes this step; only an existing one readable by group or others fails.
    if (token.exists() && (token.permissions() & (QFile::ReadGroup | QFile::ReadOther))) {
        report.fail(part, QStringLiteral("others may read the client API's token"),
                    QStringLiteral("chmod 600 %1").arg(token.filePath()));
        return;
    }
    const QStorageInfo storage(dataDir);
    // bytesAvailable is the space this user may use. For example, 50 MB free is below the 100 MB
    // minimum and fails with "only 50 MB free".
    const qint64 free = storage.bytesAvailable();
    // Integer division rounds down, so 99.9 MB shows as 99 MB.
    const QString freeText = QStringLiteral("%1 MB free").arg(free / (1024 * 1024));
    if (free < MinimumFreeBytes) {
        report.fail(part, QStringLiteral("only %1").arg(freeText),
                    QStringLiteral("free space on %1 (at least %2 MB)")
                        .arg(storage.rootPath())
                        .arg(MinimumFreeBytes >> 20));
        return;
    }
    report.pass(part, QStringLiteral("writable, not writable by others, %1").arg(freeText));
}

// The export folders of the stored subscriptions that export files, with the names of those
// subscriptions; read from the blob store as the report plug-in keeps them.
void checkExportFolders(const QString& dataDir, CheckReport& report)
{
    const QString part = QStringLiteral("stored subscriptions");
    // The store is opened under dataDir/store, where the host keeps its blobs.
    BlobStore store(dataDir + QStringLiteral("/store"));
    ReportConfigManager configs;
    const bool read = store.RetrieveFromSerialData(QLatin1String(PluginQuorvexCommon::PluginId),
                                                   QLatin1String(PluginQuorvexCommon::SerialKey), &configs);
    // A failed read counts as damage only when the manager does not report that nothing was
    // stored, so a fresh store passes with no subscriptions.
    if (!read && !configs.ReadNothingStored()) {
        report.fail(part, QStringLiteral("cannot read them from %1/store").arg(dataDir),
                    QStringLiteral("see the host's log; restore the data folder from a backup"));
        return;
    }
    // The default export folder lies under the public folder, as the host sets it.
    if (qEnvironmentVariableIsEmpty("PUBLIC"))
        qputenv("PUBLIC", QFile::encodeName(dataDir + QStringLiteral("/public")));
    // Keyed by the cleaned folder, so subscriptions sharing a folder are tested once and named
    // together, in sorted order. For example, "Daily" at /x/ and "Weekly" at /x give one line:
    // export folder /x ("Daily", "Weekly").
    QMap<QString, QStringList> folders;
    const QList<ReportConfig> list = configs.GetReportConfigList();
    for (const ReportConfig& config : list) {
        if (!config.NeedExportFiles())
            continue;
        const QString folder =
            config.getExportPath().isEmpty() ? ReportConfig::getDefaultExportPath() : config.getExportPath();
        folders[QDir::cleanPath(folder)] << QStringLiteral("\"%1\"").arg(config.getName());
    }
    if (folders.isEmpty()) {
        // The count covers every stored subscription, including the ones that export nothing.
        report.pass(part, QStringLiteral("%1, none exports files").arg(list.size()));
        return;
    }
    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        const QString folderPart =
            QStringLiteral("export folder %1 (%2)").arg(it.key(), it.value().join(QStringLiteral(", ")));
        QString why;
        if (canWriteIn(it.key(), &why))
            report.pass(folderPart, QStringLiteral("writable"));
        else
            report.fail(folderPart, why,
                        QStringLiteral("let the host's user write there, or give the subscription another export "
                                       "folder"));
    }
}

void checkMail(const SiteConfig& site, const QString& dataDir, CheckReport& report)
{
    // Without SMTP, mail is written to an outbox folder: mail.outboxDir, or dataDir/outbox when
    // that is unset.
    if (!site.mail.usesSmtp()) {
        const QString outbox =
            site.mail.outboxDir.isEmpty() ? dataDir + QStringLiteral("/outbox") : site.mail.outboxDir;
        QString why;
        if (canWriteIn(outbox, &why))
            report.pass(QStringLiteral("mail outbox %1").arg(outbox), QStringLiteral("writable (no SMTP server set)"));
        else
            report.fail(QStringLiteral("mail outbox %1").arg(outbox), why,
                        QStringLiteral("let the host's user write there, or set mail.outboxDir"));
        return;
    }
    MailSettings settings = site.mail;
    // RemoveUserInfo strips any user name and password from the URL before it is printed.
    const QString part = QStringLiteral("SMTP server %1").arg(QUrl(settings.smtpUrl).toString(QUrl::RemoveUserInfo));
    QByteArray password;
    QString error;
    // The password is loaded before any connection is made, so a missing password fails without
    // touching the network.
    if (!settings.loadPassword(&password, &error)) {
        report.fail(part, error,
                    QStringLiteral("set %1 or the site file's mail.passwordFile (owner-only)")
                        .arg(QLatin1String(MailSettings::PasswordVariable)));
        return;
    }
    // The library is initialised before the sender is built.
    MailSender::initialiseLibrary();
    MailSender sender(settings);
    const SmtpSignIn signIn = sender.signIn(password, SmtpConnectTimeoutMs);
    // The server's own reply, when there is one, follows the error in parentheses, for example
    // "login refused (535 ...)".
    const QString found = signIn.serverReply.isEmpty() ? signIn.error
                                                       : signIn.error + QStringLiteral(" (") + signIn.serverReply + ')';
    // Each failure kind gets its own remedy, and every case returns.
    switch (signIn.failure) {
    case SmtpSignIn::Failure::None:
        report.pass(part, settings.user.isEmpty()
                        ? QStringLiteral("connected, no login set")
                        : QStringLiteral("connected, TLS, signed in as %1").arg(settings.user));
        return;
    // Both a refused connection and a timeout point to the network and the server address.
    case SmtpSignIn::Failure::Connect:
    case SmtpSignIn::Failure::TimeLimit:
        report.fail(part, found,
                    QStringLiteral("check the host and port of mail.smtpUrl, that the server runs, and that the "
                                   "firewall lets the host reach it"));
        return;
    case SmtpSignIn::Failure::Tls:
        report.fail(part, found,
                    QStringLiteral("the server must offer TLS (STARTTLS or smtps://) with a certificate for its name; "
                                   "set mail.caFile to the CA that signed it"));
        return;
    case SmtpSignIn::Failure::Login:
        report.fail(part, found,
                    QStringLiteral("check mail.user and its password (%1 or mail.passwordFile)")
                        .arg(QLatin1String(MailSettings::PasswordVariable)));
        return;
    case SmtpSignIn::Failure::Other:
        report.fail(part, found, QStringLiteral("check mail.smtpUrl: it must name an SMTP server"));
        return;
    }
}

void checkEventDatabase(const SiteConfig& site, const QString& dataDir, CheckReport& report)
{
    // A server database is named by its URL, a local one by its file inside dataDir.
    const bool server = site.eventDatabase.usesServer();
    const QString part = QStringLiteral("event database %1")
                             .arg(server ? site.eventDatabase.url : EventDatabase::filePathIn(dataDir));
    int version = 0;
    QString error;
    // probe reports the schema version: below 0 when the database does not exist yet, 0 when it
    // has no tables, otherwise the stored version.
    if (!EventDatabase::probe(site, dataDir, &version, &error)) {
        report.fail(part, error,
                    server ? QStringLiteral("check eventDatabase.url, that the server runs and lets this user in "
                                            "(password: PLUGINSERVER_EVENTDB_PASSWORD or eventDatabase.passwordFile)")
                           : QStringLiteral("restore events.sqlite from a backup, or move it away to start empty"));
        return;
    }
    // Worked case: with SchemaVersion 3, a stored version of 2 passes with "(the host upgrades it
    // to 3)", and 4 fails as newer than this host.
    if (version < 0)
        report.pass(part, QStringLiteral("not made yet; the host makes it at its first start"));
    else if (version > EventDatabase::SchemaVersion)
        report.fail(part,
                    QStringLiteral("schema version %1, newer than this host's %2")
                        .arg(version)
                        .arg(EventDatabase::SchemaVersion),
                    QStringLiteral("run the pluginserver that made it, or a newer one"));
    else if (version == 0)
        report.pass(part, QStringLiteral("connected; no tables yet, the host makes them"));
    else
        report.pass(part, QStringLiteral("connected, schema version %1%2")
                              .arg(version)
                              .arg(version < EventDatabase::SchemaVersion
                                       ? QStringLiteral(" (the host upgrades it to %1)")
                                             .arg(EventDatabase::SchemaVersion)
                                       : QString()));
}

// Connects to the station's relay and runs the handshake that proves both hold the secret.
bool probeStation(const SiteConfig& site, const SiteStation& station, const QByteArray& secret, QString* reason)
{
    RelayChannel channel(RelayChannel::Role::Client, new QTcpSocket, secret, site.stationName, station.name);
    // The local loop runs until the first of three events: authenticated, closed, or the time
    // limit.
    QEventLoop loop;
    bool authenticated = false;
    // The loop is the context object of every connection, so the lambdas, which capture locals by
    // reference, are cut off when the loop goes away.
    QObject::connect(&channel, &RelayChannel::authenticated, &loop, [&] {
        authenticated = true;
        loop.quit();
    });
    QObject::connect(&channel, &RelayChannel::closed, &loop, [&](const QString& why) {
        *reason = why;
        loop.quit();
    });
    // The channel's own handshake limit ends it first; this one covers the connection too.
    const int limitMs = RelayProtocol::HandshakeTimeoutMs + 5000;
    QTimer::singleShot(limitMs, &loop, [&] {
        *reason = QStringLiteral("did not answer within %1 s").arg(limitMs / 1000);
        loop.quit();
    });
    channel.connectToStation(station.host, station.relayPort);
    loop.exec();
    // The channel is aborted however the loop ended, so no connection outlives the probe.
    channel.abort();
    return authenticated;
}

void checkStations(const SiteConfig& site, CheckReport& report)
{
    // With no other stations, nothing is printed for this part.
    if (site.stations.isEmpty())
        return;
    QByteArray secret;
    QString error;
    // An empty secret fails even when loading reported success; "none" is shown when no error text
    // came back.
    if (!site.loadStationSecret(&secret, &error) || secret.isEmpty()) {
        report.fail(QStringLiteral("station secret"), error.isEmpty() ? QStringLiteral("none") : error,
                    QStringLiteral("set PLUGINSERVER_STATION_SECRET or the site file's secretFile (owner-only)"));
        return;
    }
    // Stations are probed one after another, so each unreachable one can add the whole time limit
    // to the run.
    for (const SiteStation& station : site.stations) {
        const QString part =
            QStringLiteral("station \"%1\" at %2:%3").arg(station.name, station.host).arg(station.relayPort);
        QString reason;
        if (probeStation(site, station, secret, &reason)) {
            report.pass(part, QStringLiteral("reachable, holds this site's secret"));
        } else if (reason.contains(QLatin1String("secret"))) {
            report.fail(part, reason,
                        QStringLiteral("give both stations the same secret (PLUGINSERVER_STATION_SECRET or "
                                       "secretFile)"));
        } else if (reason.contains(QLatin1String("calls itself"))) {
            report.fail(part, reason, QStringLiteral("name the station as it names itself (its stationName)"));
        } else {
            report.fail(part, reason,
                        QStringLiteral("start pluginserver on that station, check the host and relayPort of its "
                                       "entry in stations, and that the firewall lets the port through"));
        }
    }
}

QString programName(const QString& name)
{
#ifdef Q_OS_WIN
    // On Windows the program file carries the .exe suffix.
    return name + QStringLiteral(".exe");
#else
    return name;
#endif
}

// The chart program starts when it answers an empty command line with its own complaint.
void checkChartProgram(const QString& installRoot, CheckReport& report)
{
    // Expected at installRoot/PluginServer/ChartSnapshotRenderer.
    const QString program = QDir(installRoot).filePath(QStringLiteral("PluginServer/")
                                                       + programName(QStringLiteral("ChartSnapshotRenderer")));
    const QString part = QStringLiteral("chart program %1").arg(program);
    const QString remedy = QStringLiteral("reinstall pluginserver: the program belongs beside it");
    const QFileInfo info(program);
    if (!info.exists() || !info.isExecutable()) {
        report.fail(part, info.exists() ? QStringLiteral("not executable") : QStringLiteral("missing"), remedy);
        return;
    }
    QProcess chart;
    // Started with no arguments, so a working program only prints its complaint on standard error
    // and ends.
    chart.start(program, QStringList());
    // waitForFinished returns false on a timeout or when the start failed. The process is then
    // killed and waited for again, so it is not left running.
    if (!chart.waitForFinished(ProgramTimeoutMs)) {
        const QString why = chart.error() == QProcess::Timedout
            ? QStringLiteral("did not end within %1 s").arg(ProgramTimeoutMs / 1000)
            : chart.errorString();
        chart.kill();
        chart.waitForFinished(ProgramTimeoutMs);
        report.fail(part, QStringLiteral("does not start: %1").arg(why), remedy);
        return;
    }
    const QByteArray said = chart.readAllStandardError();
    // Any exit code counts, but it must be a normal exit whose standard error begins with the
    // program's own prefix; a loader error about a missing library fails here.
    if (chart.exitStatus() != QProcess::NormalExit || !said.startsWith("ChartSnapshotRenderer:")) {
        // At most the first 300 bytes of the output are shown.
        report.fail(part, QStringLiteral("does not start: %1").arg(QString::fromLocal8Bit(said.left(300)).trimmed()),
                    QStringLiteral("install the libraries it lacks (ldd %1), or reinstall pluginserver").arg(program));
        return;
    }
    report.pass(part, QStringLiteral("starts"));
}

// The page, each script of its own it loads, and what draws it: the browser engine's helper
// program and, without a display, the X server the host starts.
void checkHeatmapPage(const QString& installRoot, CheckReport& report)
{
    const QString page = QDir(installRoot).filePath(QStringLiteral("heatmapdrawing/heatmap_report.html"));
    const QString part = QStringLiteral("heatmap page %1").arg(page);
    QFile file(page);
    if (!file.open(QIODevice::ReadOnly)) {
        report.fail(part, QStringLiteral("missing: %1").arg(file.errorString()),
                    QStringLiteral("reinstall pluginserver: the page belongs beside it"));
        return;
    }
    const QString html = QString::fromUtf8(file.readAll());
    const QRegularExpression script(QStringLiteral("<script[^>]*\\ssrc=\"([^\":]+)\""));
    for (auto it = script.globalMatch(html); it.hasNext();) {
        const QString name = it.next().captured(1);
        if (!QFileInfo::exists(QFileInfo(page).dir().filePath(name))) {
            report.fail(part, QStringLiteral("its script %1 is missing").arg(name),
                        QStringLiteral("reinstall pluginserver, or run npm ci in heatmapdrawing/ of a build"));
            // Stops at the first missing script, so one line names one script.
            return;
        }
    }
    // The helper is looked for in Qt's folder of library executables.
    const QString helper = QLibraryInfo::location(QLibraryInfo::LibraryExecutablesPath) + QLatin1Char('/')
        + programName(QStringLiteral("QtWebEngineProcess"));
    if (!QFileInfo(helper).isExecutable()) {
        report.fail(part, QStringLiteral("the browser engine's helper %1 is missing").arg(helper),
                    QStringLiteral("install Debian's qtwebengine5 packages (libqt5webengine5)"));
        return;
    }
    // Passes with DISPLAY set, or with an Xvfb found on PATH that the host can start.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        report.fail(part, QStringLiteral("no DISPLAY and no Xvfb to start one"),
                    QStringLiteral("install Debian's xvfb package"));
        return;
    }
    report.pass(part, QStringLiteral("present, with its scripts and the browser engine"));
}

} // namespace

int runCheck(const QString& dataDir, const QString& siteFile, const QString& installRoot, QTextStream& out)
{
    CheckReport report(out);
    // The site starts as the demo site, so every check after checkSite has a site even when no
    // file is given.
    SiteConfig site = SiteConfig::demo();
    checkSite(siteFile, &site, report);
    checkDataFolder(dataDir, report);
    // A missing data folder has no store to read, so the export folders are skipped without a
    // line.
    if (QFileInfo(dataDir).isDir())
        checkExportFolders(dataDir, report);
    // A site file that does not load names no services to try.
    if (siteFile.isEmpty() || site.fromFile) {
        // When the site file failed to load, these three checks print nothing at all.
        checkMail(site, dataDir, report);
        checkEventDatabase(site, dataDir, report);
        checkStations(site, report);
    }
    checkChartProgram(installRoot, report);
    checkHeatmapPage(installRoot, report);
    out << (report.failures() == 0 ? QStringLiteral("every check passed")
                                   : QStringLiteral("%1 of the checks failed").arg(report.failures()))
        << Qt::endl;
    // Exit status 0 when every check passed, otherwise 1.
    return report.failures() == 0 ? 0 : 1;
}
