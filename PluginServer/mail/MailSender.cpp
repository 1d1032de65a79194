#include "MailSender.h"

#include "MailMessage.h"
#include "WholeFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// The SMTP mails under way. Ending one shuts its sockets down, which wakes every wait of libcurl
// on them at once; libcurl's own limits do not reach every wait. It awaits the reply to the end of
// the data in a blocking loop that no multi-interface wakeup reaches, and on closing, even after a
// timeout or an abort, it sends QUIT and awaits the reply for up to its server response timeout
// (two minutes), heedless of CURLOPT_TIMEOUT_MS and without calling back.
struct SmtpTransfers
{
    enum class Ending { None, TimeLimit, Stop };

    struct Transfer
    {
        explicit Transfer(SmtpTransfers* owner) : owner(owner) {}

        SmtpTransfers* const owner;
        std::vector<curl_socket_t> sockets; // open, under owner->mutex
        bool finished = false;              // under owner->mutex
        std::atomic<Ending> ending { Ending::None };
    };

    // The first reason given is kept. The caller holds mutex.
    static void end(Transfer* transfer, Ending why)
    {
        Ending none = Ending::None;
        transfer->ending.compare_exchange_strong(none, why);
        for (const curl_socket_t socket : transfer->sockets)
            ::shutdown(socket, SHUT_RDWR);
    }

    std::mutex mutex;
    std::condition_variable changed; // a transfer finished, or stop() ended them
    std::vector<Transfer*> transfers;
    bool stopped = false;
};

namespace {

struct Upload
{
    const QByteArray* data;
    qsizetype offset = 0;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* userData)
{
    auto* upload = static_cast<Upload*>(userData);
    const size_t left = size_t(upload->data->size() - upload->offset);
    const size_t chunk = std::min(left, size * count);
    std::memcpy(buffer, upload->data->constData() + upload->offset, chunk);
    upload->offset += qsizetype(chunk);
    return chunk;
}

// What an SMTP session's debug callback keeps: the server's lines, and its reply to each receiver.
struct SessionLines
{
    QStringList serverLines;
    QString pendingReceiver; // the receiver of the RCPT command awaiting its reply
    QMap<QString, QString> receiverReplies;
};

// Only what the server says is kept, and of the client's lines the receiver named by a RCPT
// command (the others would include the login). libcurl waits for each RCPT's reply before the
// next, so the next final reply line is that receiver's.
int keepServerLines(CURL*, curl_infotype type, char* data, size_t size, void* userData)
{
    auto* session = static_cast<SessionLines*>(userData);
    if (type == CURLINFO_HEADER_OUT) {
        const QByteArray line = QByteArray(data, int(size)).trimmed();
        if (line.startsWith("RCPT TO:<") && line.endsWith('>'))
            session->pendingReceiver = QString::fromUtf8(line.mid(9, line.size() - 10));
    } else if (type == CURLINFO_HEADER_IN) {
        QStringList* lines = &session->serverLines;
        const QString line = QString::fromUtf8(data, int(size)).trimmed();
        if (!line.isEmpty())
            lines->append(line);
        if (lines->size() > 20)
            lines->removeFirst();
        // "250 OK", not "250-..." of a multi-line reply.
        if (!session->pendingReceiver.isEmpty() && line.size() >= 3 && line.mid(3, 1) != QLatin1String("-")) {
            session->receiverReplies.insert(session->pendingReceiver, line);
            session->pendingReceiver.clear();
        }
    }
    return 0;
}

// Before a socket exists (name lookup), only this callback can end a transfer.
int checkEnded(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* transfer = static_cast<const SmtpTransfers::Transfer*>(userData);
    return transfer->ending != SmtpTransfers::Ending::None ? 1 : 0;
}

curl_socket_t openSocket(void* userData, curlsocktype, curl_sockaddr* address)
{
    auto* transfer = static_cast<SmtpTransfers::Transfer*>(userData);
    std::lock_guard<std::mutex> lock(transfer->owner->mutex);
    // An ended transfer would wait on a fresh connection all over again.
    if (transfer->ending != SmtpTransfers::Ending::None)
        return CURL_SOCKET_BAD;
    // Close-on-exec: the host starts other programs, which must not hold the connection open.
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD)
        transfer->sockets.push_back(socket);
    return socket;
}

// Closed under the lock, so that ending a transfer never shuts down a descriptor number the
// system has meanwhile given to another file.
int closeSocket(void* userData, curl_socket_t socket)
{
    auto* transfer = static_cast<SmtpTransfers::Transfer*>(userData);
    std::lock_guard<std::mutex> lock(transfer->owner->mutex);
    transfer->sockets.erase(std::remove(transfer->sockets.begin(), transfer->sockets.end(), socket),
                            transfer->sockets.end());
    return ::close(socket);
}

// The reply that explains a failure: the last error reply (4xx or 5xx), else the last reply,
// with the lines of a multi-line reply joined. After an error curl still says QUIT, so the very
// last reply is mostly a "221 Bye".
QString explainingReply(const QStringList& lines)
{
    int end = lines.size() - 1;
    for (int i = end; i >= 0; --i) {
        if (lines.at(i).startsWith(QLatin1Char('4')) || lines.at(i).startsWith(QLatin1Char('5'))) {
            end = i;
            break;
        }
    }
    if (end < 0)
        return QString();
    const QString continuation = lines.at(end).left(3) + QLatin1Char('-');
    QStringList reply { lines.at(end) };
    for (int i = end - 1; i >= 0 && lines.at(i).startsWith(continuation); --i)
        reply.prepend(lines.at(i));
    return reply.join(QLatin1String(" / "));
}

// What a session is for, in its errors: a mail, or a sign-in that sends nothing.
QString sessionName(const MailMessage* message)
{
    return message ? QStringLiteral("SMTP delivery to") : QStringLiteral("SMTP sign-in at");
}

QString stoppedError(const MailMessage* message, const QString& location)
{
    return QStringLiteral("%1 %2 stopped: the mail service is stopping").arg(sessionName(message), location);
}

struct SmtpOutcome
{
    CURLcode result = CURLE_FAILED_INIT;
    QString error;
    SessionLines lines;
};

// One SMTP session through libcurl; the connection is closed (QUIT) when it returns. Every socket
// of it goes through transfer, so that the transfer can be ended from another thread.
size_t discardReply(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// message and mime null: the session signs in and ends with NOOP and QUIT, sending nothing.
SmtpOutcome runSmtp(const MailSettings& settings, const MailMessage* message, const QByteArray* mime,
                    const QByteArray& password, int connectTimeoutMs, SmtpTransfers::Transfer* transfer)
{
    SmtpOutcome outcome;
    CURL* curl = curl_easy_init();
    if (!curl) {
        outcome.error = QStringLiteral("cannot start an SMTP transfer");
        return outcome;
    }
    const QByteArray url = settings.smtpUrl.toUtf8();
    const QByteArray mailFrom = message ? '<' + message->from.toLatin1() + '>' : QByteArray();
    curl_slist* recipients = nullptr;
    for (const QString& address : message ? message->to : QStringList())
        recipients = curl_slist_append(recipients, ('<' + address.toLatin1() + '>').constData());
    const QByteArray user = settings.user.toUtf8();
    const QByteArray caFile = QFile::encodeName(settings.caFile);
    const long overallMs = long(settings.timeoutSeconds) * 1000;
    Upload upload { mime, 0 };
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    if (message) {
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.constData());
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardReply);
    }
    // A login needs TLS: STARTTLS must then succeed, so the password never crosses in clear.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(user.isEmpty() ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    if (!user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    }
    if (!caFile.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only a backstop for the name lookup, which has no socket to shut down: the caller's
    // watchdog ends the transfer at the time limit, a second earlier.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, overallMs + 1000);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     connectTimeoutMs > 0 ? std::min(long(connectTimeoutMs), overallMs + 1000) : overallMs + 1000);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, keepServerLines);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &outcome.lines);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkEnded);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, transfer);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, transfer);

    outcome.result = curl_easy_perform(curl);
    if (outcome.result != CURLE_OK)
        outcome.error = QString::fromUtf8(*errorBuffer ? errorBuffer : curl_easy_strerror(outcome.result));
    curl_easy_cleanup(curl);
    curl_slist_free_all(recipients);
    return outcome;
}

} // namespace

MailSender::MailSender(const MailSettings& settings)
    : m_settings(settings)
    , m_transfers(std::make_unique<SmtpTransfers>())
{
}

MailSender::~MailSender() = default;

void MailSender::stop()
{
    std::lock_guard<std::mutex> lock(m_transfers->mutex);
    m_transfers->stopped = true;
    for (SmtpTransfers::Transfer* transfer : m_transfers->transfers)
        SmtpTransfers::end(transfer, SmtpTransfers::Ending::Stop);
    m_transfers->changed.notify_all();
}

void MailSender::resume()
{
    std::lock_guard<std::mutex> lock(m_transfers->mutex);
    m_transfers->stopped = false;
}

void MailSender::initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

MailDelivery MailSender::send(const MailMessage& message, const QByteArray& mime, const QByteArray& password,
                              int connectTimeoutMs)
{
    if (!m_settings.usesSmtp())
        return writeToOutbox(mime);
    // The time limit is the mail's, however many sessions it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.timeoutSeconds);
    MailDelivery delivery = sendBySmtp(&message, &mime, password, connectTimeoutMs, deadline);
    if (delivery.delivered || delivery.refusedReceivers.isEmpty())
        return delivery;
    // A refused receiver must not cost the others their mail: they get the same message (its
    // headers still name every receiver) in a session without the refused ones. The server may
    // stop at the first refusal, so each session can find one more; each takes one away.
    MailMessage others = message;
    while (true) {
        others.to.clear();
        for (const QString& receiver : message.to) {
            if (!delivery.refusedReceivers.contains(receiver))
                others.to.append(receiver);
        }
        if (others.to.isEmpty())
            break;
        const MailDelivery rest = sendBySmtp(&others, &mime, password, connectTimeoutMs, deadline);
        if (rest.delivered) {
            delivery.acceptedReceivers = others.to;
            delivery.acceptedReply = rest.serverReply;
            break;
        }
        const int refusedBefore = delivery.refusedReceivers.size();
        for (auto it = rest.refusedReceivers.cbegin(); it != rest.refusedReceivers.cend(); ++it)
            delivery.refusedReceivers.insert(it.key(), it.value());
        if (delivery.refusedReceivers.size() == refusedBefore) {
            delivery.error += QStringLiteral("; the mail to the other receivers failed too: ") + rest.error;
            break;
        }
    }
    return delivery;
}

SmtpSignIn MailSender::signIn(const QByteArray& password, int connectTimeoutMs)
{
    SmtpSignIn signIn;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.timeoutSeconds);
    int result = CURLE_OK;
    const MailDelivery session = sendBySmtp(nullptr, nullptr, password, connectTimeoutMs, deadline, &result);
    signIn.error = session.error;
    signIn.serverReply = session.serverReply;
    if (session.delivered) {
        signIn.failure = SmtpSignIn::Failure::None;
        return signIn;
    }
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        signIn.failure = SmtpSignIn::Failure::Connect;
        break;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        signIn.failure = SmtpSignIn::Failure::Tls;
        break;
    case CURLE_LOGIN_DENIED:
        signIn.failure = SmtpSignIn::Failure::Login;
        break;
    default:
        signIn.failure = session.error.contains(QLatin1String("timed out")) ? SmtpSignIn::Failure::TimeLimit
                                                                            : SmtpSignIn::Failure::Other;
    }
    return signIn;
}

MailDelivery MailSender::writeToOutbox(const QByteArray& mime) const
{
    MailDelivery delivery;
    if (!QDir().mkpath(m_settings.outboxDir)) {
        delivery.error = QStringLiteral("cannot create the outbox folder %1").arg(m_settings.outboxDir);
        return delivery;
    }
    const QString name = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz-"))
        + QUuid::createUuid().toString(QUuid::Id128).left(12) + QLatin1String(".eml");
    delivery.location = QDir(m_settings.outboxDir).filePath(name);
    // Written whole or not at all, so a reader of the outbox never sees half a mail, nor an empty
    // one when the disk is full.
    if (!WholeFile::write(delivery.location, mime, &delivery.error))
        return delivery;
    delivery.delivered = true;
    return delivery;
}

MailDelivery MailSender::sendBySmtp(const MailMessage* message, const QByteArray* mime, const QByteArray& password,
                                    int connectTimeoutMs, std::chrono::steady_clock::time_point deadline,
                                    int* curlResult)
{
    MailDelivery delivery;
    delivery.location = QUrl(m_settings.smtpUrl).toString(QUrl::RemoveUserInfo);

    SmtpTransfers::Transfer transfer(m_transfers.get());
    {
        std::lock_guard<std::mutex> lock(m_transfers->mutex);
        if (m_transfers->stopped) {
            delivery.error = stoppedError(message, delivery.location);
            return delivery;
        }
        m_transfers->transfers.push_back(&transfer);
    }
    // The time limit covers the whole session, QUIT included, whatever libcurl waits for.
    std::thread watchdog([transfers = m_transfers.get(), &transfer, deadline] {
        std::unique_lock<std::mutex> lock(transfers->mutex);
        const auto ended = [&transfer] {
            return transfer.finished || transfer.ending != SmtpTransfers::Ending::None;
        };
        transfers->changed.wait_until(lock, deadline, ended);
        // Ends it, at the time limit unless stop() came first. A socket whose connect() has not
        // begun ignores a shutdown, so it is repeated until libcurl gives up.
        while (!transfer.finished) {
            SmtpTransfers::end(&transfer, SmtpTransfers::Ending::TimeLimit);
            transfers->changed.wait_for(lock, std::chrono::milliseconds(50));
        }
    });
    const SmtpOutcome outcome = runSmtp(m_settings, message, mime, password, connectTimeoutMs, &transfer);
    if (curlResult)
        *curlResult = outcome.result;
    {
        std::lock_guard<std::mutex> lock(m_transfers->mutex);
        transfer.finished = true;
        auto& transfers = m_transfers->transfers;
        transfers.erase(std::remove(transfers.begin(), transfers.end(), &transfer), transfers.end());
    }
    m_transfers->changed.notify_all();
    watchdog.join();

    delivery.serverReply = explainingReply(outcome.lines.serverLines);
    for (auto it = outcome.lines.receiverReplies.cbegin(); it != outcome.lines.receiverReplies.cend(); ++it) {
        if (it.value().startsWith(QLatin1Char('4')) || it.value().startsWith(QLatin1Char('5')))
            delivery.refusedReceivers.insert(it.key(), it.value());
    }
    // The server's acceptance of the data is what counts: ending the session during QUIT
    // does not take the mail back.
    if (outcome.result == CURLE_OK) {
        delivery.delivered = true;
        // The acceptance of the data, rather than the goodbye to QUIT.
        for (int i = outcome.lines.serverLines.size() - 1; i >= 0; --i) {
            if (outcome.lines.serverLines.at(i).startsWith(QLatin1String("250 "))) {
                delivery.serverReply = outcome.lines.serverLines.at(i);
                break;
            }
        }
        return delivery;
    }
    const SmtpTransfers::Ending ending = transfer.ending.load();
    // libcurl's own backstop may fire just before the watchdog: the same time limit.
    const bool pastTimeLimit = ending == SmtpTransfers::Ending::TimeLimit
        || (ending == SmtpTransfers::Ending::None && outcome.result == CURLE_OPERATION_TIMEDOUT
            && std::chrono::steady_clock::now() >= deadline);
    if (ending == SmtpTransfers::Ending::Stop)
        delivery.error = stoppedError(message, delivery.location);
    else if (pastTimeLimit)
        delivery.error = QStringLiteral("%1 %2 timed out: not done within the time limit of %3 s")
                             .arg(sessionName(message), delivery.location)
                             .arg(m_settings.timeoutSeconds);
    else
        delivery.error = QStringLiteral("%1 %2 failed: %3").arg(sessionName(message), delivery.location, outcome.error);
    return delivery;
}
