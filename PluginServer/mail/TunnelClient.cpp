/*
 * Turns "SendMail" tunnel requests and the host's own mails into deliveries made on a pool of at
 * most two worker threads. Both entry points go through send. send files a Pending under a fresh
 * id on the event-loop thread and queues a worker, which builds the message and its MIME text and
 * hands them to the shared MailSender. The worker posts the outcome back to finish on this
 * object's thread. finish takes the Pending by id, logs, then calls the observer before the
 * callback. cancelPending stops the sender, waits for the workers and runs their posted outcomes
 * with answering turned off.
 */
#include "TunnelClient.h"

#include "HostLog.h"
#include "MailMessage.h"

#include <QCoreApplication>
#include <QRunnable>
#include <QUrl>

namespace {

const char SendMail[] = "SendMail";

} // namespace

TunnelClient::TunnelClient(const MailSettings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_sender(settings)
{
    MailSender::initialiseLibrary();
    // At most two mails are sent at once; further ones wait in the pool's queue.
    m_workers.setMaxThreadCount(2);
    const char func[] = "TunnelClient::TunnelClient";
    if (m_settings.usesSmtp()) {
        const QString login = m_settings.user.isEmpty() ? QStringLiteral("without login")
                                                        : QStringLiteral("as %1").arg(m_settings.user);
        HOST_LOG(LogInfo, "%s, mail goes by SMTP to %s %s", func,
                 QUrl(m_settings.smtpUrl).toString(QUrl::RemoveUserInfo).toLocal8Bit().constData(),
                 login.toLocal8Bit().constData());
    } else {
        HOST_LOG(LogInfo, "%s, mail goes to the outbox %s", func, m_settings.outboxDir.toLocal8Bit().constData());
    }
}

TunnelClient::~TunnelClient()
{
    cancelPending();
}

void* TunnelClient::GetOwnClientId()
{
    // The object's own address, so the id is non-null and the same on every call.
    return this;
}

bool TunnelClient::InsertTunnelRequest(const QString& senderPluginId, void* /*clientId*/, int /*priority*/,
                                       const QString& requestName, const TunnelRequest& request)
{
    // Any other request name is refused at once: nothing is queued and no reply will come.
    if (requestName != QLatin1String(SendMail)) {
        HOST_LOG(LogError, "%s, %s asked for \"%s\", which this host does not serve",
                 "TunnelClient::InsertTunnelRequest", senderPluginId.toLocal8Bit().constData(),
                 requestName.toLocal8Bit().constData());
        return false;
    }

    // Copied into the reader, so the XML is parsed on the worker rather than on the event-loop
    // thread. The observer source is asked now, once per request.
    const QString xml = request.content;
    send({ senderPluginId, request.callback,
           m_observerSource ? m_observerSource(senderPluginId) : DeliveryObserver() },
         [xml](MailMessage* message, QString* error) { return MailMessage::fromXml(xml, message, error); },
         request.timeoutMs);
    // True means only that the mail was queued; its outcome arrives later through the callback.
    return true;
}

void TunnelClient::sendHostMail(const MailMessage& message, std::function<void(const MailDelivery&)> done)
{
    // There is no callback, so the host hears only through the observer wrapper around done. The
    // non-null sender name keeps finish from dropping the outcome as one without a Pending. The
    // reader below copies the message and never fails.
    send({ QStringLiteral("the host"), nullptr,
           [done = std::move(done)](const MailMessage&, const MailDelivery& delivery) {
               if (done)
                   done(delivery);
           } },
         [message](MailMessage* made, QString*) {
             *made = message;
             return true;
         },
         0);
}

void TunnelClient::send(Pending pending, std::function<bool(MailMessage*, QString*)> readMessage, int connectTimeoutMs)
{
    // Read for each mail, so a changed password file counts from the next mail on.
    QByteArray password;
    // A password error is not returned here but carried to the worker, so the mail still ends in
    // finish with a logged reason and a reply.
    QString passwordError;
    if (m_settings.usesSmtp())
        m_settings.loadPassword(&password, &passwordError);

    const quint64 id = m_nextId++;
    m_pending.insert(id, std::move(pending));
    m_workers.start(QRunnable::create([this, id, readMessage = std::move(readMessage), password, passwordError,
                                       connectTimeoutMs]() mutable {
        MailMessage message;
        MailDelivery delivery;
        QString error = passwordError;
        // A password error skips reading, and a read or MIME error leaves delivery at its
        // defaults. For example, a missing attachment makes toMime return empty bytes with "cannot
        // read the attachment ..." in error. That text is copied into delivery.error below and
        // leads to the "-1" reply.
        if (error.isEmpty() && readMessage(&message, &error)) {
            const QByteArray mime = message.toMime(&error);
            if (!mime.isEmpty())
                delivery = m_sender.send(message, mime, password, connectTimeoutMs);
        }
        // Overwrites the worker's copy of the password once the send is over.
        password.fill('\0');
        if (!delivery.delivered && delivery.error.isEmpty())
            delivery.error = error;
        // Queued to this object, so finish runs on its thread later and never inside the call that
        // made the request. The message goes along as far as it was read, for the logged subject
        // and the observer.
        QMetaObject::invokeMethod(
            this,
            [this, id, message, delivery] { finish(id, message, delivery); },
            Qt::QueuedConnection);
    }));
}

void TunnelClient::cancelPending()
{
    // Stop, wait, resume in this order. stop ends the sends under way, so waitForDone returns
    // soon, and resume lets later sends through the same sender.
    m_sender.stop();
    m_workers.waitForDone();
    m_sender.resume();
    // The outcomes the workers posted are logged now, while the plug-ins are still there to be
    // named, but answer nobody.
    m_answering = false;
    // Runs the outcomes the workers posted now, synchronously, so each is logged while answering
    // is off. The clear afterwards drops any Pending left.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    m_answering = true;
    m_pending.clear();
}

void TunnelClient::finish(quint64 id, const MailMessage& message, const MailDelivery& delivery)
{
    const QString& subject = message.subject;
    const char func[] = "TunnelClient::SendMail";
    const Pending pending = m_pending.take(id);
    // take gives an empty Pending for an id no longer in the map, and such an outcome is dropped
    // without a log line.
    if (pending.senderPluginId.isNull() && !pending.callback)
        return;
    if (delivery.delivered) {
        HOST_LOG(LogInfo, "%s, mail \"%s\" of %s delivered to %s", func, subject.toLocal8Bit().constData(),
                 pending.senderPluginId.toLocal8Bit().constData(), delivery.location.toLocal8Bit().constData());
    } else {
        HOST_LOG(LogError, "%s, mail \"%s\" of %s not sent: %s; server reply: %s", func,
                 subject.toLocal8Bit().constData(), pending.senderPluginId.toLocal8Bit().constData(),
                 delivery.error.toLocal8Bit().constData(),
                 delivery.serverReply.isEmpty() ? "none" : delivery.serverReply.toLocal8Bit().constData());
    }
    if (pending.observer && m_answering)
        pending.observer(message, delivery);
    // success is always true. A failure shows in the code "-1" and the message. The detail is the
    // delivery location when delivered, else the server's reply.
    if (pending.callback && m_answering)
        pending.callback(true, QString::fromLatin1(SendMail), delivery.delivered ? QString() : delivery.error,
                         QLatin1String(delivery.delivered ? "0" : "-1"),
                         delivery.delivered ? delivery.location : delivery.serverReply, true);
}
