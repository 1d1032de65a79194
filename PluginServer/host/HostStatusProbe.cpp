/*
 * Gathers the state of the host's services when asked: probe() runs four checks and each returns a
 * ServiceState while filling counters of the one HostStatus passed along. The store and the file
 * outbox count as up when their folder, or the folder that would hold it, is writable; the SMTP
 * server and the relay stations count as up when a TCP connection to them opens. Network checks
 * connect to all their targets at once and share one deadline of ConnectTimeoutMs per reachable()
 * call, so the mail check and the relay check each wait at most that long.
 */
#include "HostStatusProbe.h"

#include "EventDatabase.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTcpSocket>
#include <QUrl>

#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// Whether this process may write into the folder, or make it (the store and the outbox are made
// with their first file) in the folder that holds it.
bool writableFolder(const QString& path, QString* why)
{
    const QFileInfo info(path);
    // A folder that does not exist yet is judged by its parent: for a missing dataDir/store the
    // check runs on dataDir.
    const QString existing = info.exists() ? path : info.absolutePath();
    if (!QFileInfo(existing).isDir()) {
        *why = QStringLiteral("%1 is not a folder").arg(existing);
        return false;
    }
    // access() checks write permission for the process's real user ids, without making or touching
    // any file.
    if (::access(QFile::encodeName(existing).constData(), W_OK) != 0) {
        *why = QStringLiteral("%1 is not writable").arg(existing);
        return false;
    }
    return true;
}

// Connects to every host and port at once; which of them accepted a connection before the deadline.
std::vector<bool> reachable(const QList<QPair<QString, quint16>>& targets, int timeoutMs)
{
    // All connections are started before any is waited on, so slow targets overlap instead of
    // adding up.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const auto& target : targets) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(target.first, target.second);
    }
    // One deadline for the whole list: if the first socket takes 1.5 s of 2 s, every later socket
    // has only the remaining 0.5 s.
    const QDeadlineTimer deadline(timeoutMs);
    std::vector<bool> answered;
    for (const auto& socket : sockets) {
        // A socket already connected costs no wait; the remaining time is clamped at zero so that
        // a spent deadline gives later sockets no further wait.
        answered.push_back(socket->state() == QAbstractSocket::ConnectedState
                           || socket->waitForConnected(int(qMax<qint64>(0, deadline.remainingTime()))));
        // Only whether the connection opened matters; abort() drops it at once. answered keeps the
        // order of targets.
        socket->abort();
    }
    return answered;
}

} // namespace

HostStatusProbe::HostStatusProbe(const QString& dataDir, const MailSettings& mail, const QList<SiteStation>& stations,
                                 QSharedPointer<EventDatabase> eventDatabase)
    : m_dataDir(dataDir)
    , m_mail(mail)
    , m_stations(stations)
    , m_eventDatabase(std::move(eventDatabase))
{
}

HostStatus HostStatusProbe::probe() const
{
    HostStatus status;
    // The list always holds the four services in this order; each check also writes its own
    // counters into status.
    status.services = { store(), eventDatabase(&status), mail(&status), relayPeers(&status) };
    return status;
}

ServiceState HostStatusProbe::store() const
{
    ServiceState state { QStringLiteral("store"), false, QString() };
    const QString folder = m_dataDir + QStringLiteral("/store");
    // On failure the detail is the reason writableFolder gave; on success it is replaced by the
    // folder's path.
    state.ok = writableFolder(folder, &state.detail);
    if (state.ok)
        state.detail = folder;
    return state;
}

ServiceState HostStatusProbe::eventDatabase(HostStatus* status) const
{
    ServiceState state { QStringLiteral("event database"), false, QString() };
    // Without a database the read counters keep their defaults and the service is reported as not
    // ok.
    if (!m_eventDatabase) {
        state.detail = QStringLiteral("not open");
        return state;
    }
    // The read tally is copied even when the database then reports itself unavailable.
    const EventDatabase::ReadTally tally = m_eventDatabase->readTally();
    status->eventReads = tally.reads;
    status->eventReadFailures = tally.failures;
    status->eventReadSeconds = tally.seconds;
    state.ok = m_eventDatabase->isAvailable(&state.detail);
    if (state.ok)
        state.detail = m_eventDatabase->description();
    return state;
}

ServiceState HostStatusProbe::mail(HostStatus* status) const
{
    ServiceState state { QStringLiteral("mail"), false, QString() };
    // Without SMTP, mail goes to the outbox folder: the pending .eml files and their total size
    // are counted, and a folder that does not exist yet yields zero of both.
    if (!m_mail.usesSmtp()) {
        const QFileInfoList mails = QDir(m_mail.outboxDir).entryInfoList({ QStringLiteral("*.eml") }, QDir::Files);
        status->outboxMails = mails.size();
        for (const QFileInfo& file : mails)
            status->outboxBytes += file.size();
        state.ok = writableFolder(m_mail.outboxDir, &state.detail);
        if (state.ok)
            state.detail = QStringLiteral("outbox %1").arg(m_mail.outboxDir);
        return state;
    }
    const QUrl url(m_mail.smtpUrl);
    const quint16 port = quint16(url.port(url.scheme() == QLatin1String("smtps") ? 465 : 25));
    // One target in, one answer out, so front() always has an element.
    state.ok = reachable({ { url.host(), port } }, ConnectTimeoutMs).front();
    // The timeout is shown in whole seconds: 2000 ms gives 2 s.
    state.detail = state.ok ? QStringLiteral("SMTP server %1:%2").arg(url.host()).arg(port)
                            : QStringLiteral("SMTP server %1:%2 does not answer within %3 s")
                                  .arg(url.host())
                                  .arg(port)
                                  .arg(ConnectTimeoutMs / 1000);
    return state;
}

ServiceState HostStatusProbe::relayPeers(HostStatus* status) const
{
    // Starts as ok, so a site with no stations reports ok with 0 of 0 reachable.
    ServiceState state { QStringLiteral("relay peers"), true, QString() };
    QList<QPair<QString, quint16>> targets;
    for (const SiteStation& station : m_stations)
        targets.append({ station.host, station.relayPort });
    const std::vector<bool> answered = reachable(targets, ConnectTimeoutMs);
    QStringList silent;
    // answered lines up with m_stations because the targets were appended in the same order.
    for (int i = 0; i < m_stations.size(); ++i) {
        if (answered[size_t(i)])
            ++status->relayStationsReachable;
        else
            silent.append(QStringLiteral("%1 (%2:%3)").arg(m_stations[i].name, m_stations[i].host).arg(m_stations[i].relayPort));
    }
    status->relayStations = m_stations.size();
    state.ok = silent.isEmpty();
    // The same number fills both %1 places: three stations give "3 of 3 stations reachable".
    state.detail = state.ok ? QStringLiteral("%1 of %1 stations reachable").arg(m_stations.size())
                            : QStringLiteral("no answer within %1 s from %2")
                                  .arg(ConnectTimeoutMs / 1000)
                                  .arg(silent.join(QStringLiteral(", ")));
    return state;
}
