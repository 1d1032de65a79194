#include "MailSender.h"

#include "MailMessage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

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

// Only what the server says is kept: the client's lines would include the login.
int keepServerLines(CURL*, curl_infotype type, char* data, size_t size, void* userData)
{
    if (type == CURLINFO_HEADER_IN) {
        auto* lines = static_cast<QStringList*>(userData);
        const QString line = QString::fromUtf8(data, int(size)).trimmed();
        if (!line.isEmpty())
            lines->append(line);
        if (lines->size() > 20)
            lines->removeFirst();
    }
    return 0;
}

int checkCancel(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* cancel = static_cast<const std::atomic<bool>*>(userData);
    return cancel && cancel->load() ? 1 : 0;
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

} // namespace

MailSender::MailSender(const MailSettings& settings)
    : m_settings(settings)
{
}

void MailSender::initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

MailDelivery MailSender::send(const MailMessage& message, const QByteArray& mime, const QByteArray& password,
                              int connectTimeoutMs, const std::atomic<bool>* cancel) const
{
    return m_settings.usesSmtp() ? sendBySmtp(message, mime, password, connectTimeoutMs, cancel)
                                 : writeToOutbox(mime);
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
    // Written whole or not at all, so a reader of the outbox never sees half a mail.
    QSaveFile file(delivery.location);
    if (!file.open(QIODevice::WriteOnly) || file.write(mime) != mime.size() || !file.commit()) {
        delivery.error = QStringLiteral("cannot write %1: %2").arg(delivery.location, file.errorString());
        return delivery;
    }
    delivery.delivered = true;
    return delivery;
}

MailDelivery MailSender::sendBySmtp(const MailMessage& message, const QByteArray& mime, const QByteArray& password,
                                    int connectTimeoutMs, const std::atomic<bool>* cancel) const
{
    MailDelivery delivery;
    delivery.location = QUrl(m_settings.smtpUrl).toString(QUrl::RemoveUserInfo);

    CURL* curl = curl_easy_init();
    if (!curl) {
        delivery.error = QStringLiteral("cannot start an SMTP transfer");
        return delivery;
    }
    const QByteArray url = m_settings.smtpUrl.toUtf8();
    const QByteArray mailFrom = '<' + message.from.toLatin1() + '>';
    curl_slist* recipients = nullptr;
    for (const QString& address : message.to)
        recipients = curl_slist_append(recipients, ('<' + address.toLatin1() + '>').constData());
    const QByteArray user = m_settings.user.toUtf8();
    const QByteArray caFile = QFile::encodeName(m_settings.caFile);
    const long overallMs = long(m_settings.timeoutSeconds) * 1000;
    Upload upload { &mime, 0 };
    QStringList serverLines;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    // A login needs TLS: STARTTLS must then succeed, so the password never crosses in clear.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(user.isEmpty() ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    if (!user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    }
    if (!caFile.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, overallMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     connectTimeoutMs > 0 ? std::min(long(connectTimeoutMs), overallMs) : overallMs);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, keepServerLines);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &serverLines);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);

    const CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);

    delivery.serverReply = explainingReply(serverLines);
    if (result != CURLE_OK) {
        delivery.error = QStringLiteral("SMTP delivery to %1 failed: %2")
                             .arg(delivery.location,
                                  QString::fromUtf8(*errorBuffer ? errorBuffer : curl_easy_strerror(result)));
        return delivery;
    }
    delivery.delivered = true;
    return delivery;
}
