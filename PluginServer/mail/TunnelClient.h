#pragma once

#include "ITezaTunnelClient.h"
#include "MailMessage.h"
#include "MailSender.h"
#include "MailSettings.h"

#include <QHash>
#include <QObject>
#include <QThreadPool>

#include <functional>

// The host's service tunnel. It serves "SendMail": the mail XML becomes a MIME message that is
// sent by SMTP or written to the outbox on a worker thread, so a slow mail server never holds
// up the event loop; the reply comes back once, later, on the event-loop thread.
class TunnelClient : public QObject, public ITezaTunnelClient
{
    Q_OBJECT
public:
    explicit TunnelClient(const MailSettings& settings, QObject* parent = nullptr);
    ~TunnelClient() override;
    Q_DISABLE_COPY(TunnelClient)

    void* GetOwnClientId() override;
    bool InsertTunnelRequest(const QString& senderPluginId, void* clientId, int priority, const QString& requestName,
                             const TunnelRequest& request) override;

    // Ends the sends under way at once and drops every reply not yet given, so that none reaches
    // a plug-in about to be unloaded; each mail not sent is still logged. Requests made
    // afterwards are served as usual.
    void cancelPending();

    const MailSettings& settings() const { return m_settings; }

    // What became of one mail (as far as it was read): called on the event-loop thread before the reply.
    using DeliveryObserver = std::function<void(const MailMessage& message, const MailDelivery& delivery)>;
    // Asked as each mail is handed over, for whom the sender plug-in's mail is observed; an empty
    // observer leaves the mail unobserved.
    using ObserverSource = std::function<DeliveryObserver(const QString& senderPluginId)>;
    void setObserverSource(ObserverSource source) { m_observerSource = std::move(source); }

    // A mail of the host's own (a failure notice, a re-sent report), sent as the plug-ins' are; done
    // is called once on the event-loop thread, unless the mail service is stopped first.
    void sendHostMail(const MailMessage& message, std::function<void(const MailDelivery&)> done);

private:
    // What a reply needs; it stays on the event-loop thread while a worker sends the mail.
    struct Pending
    {
        QString senderPluginId;
        decltype(TunnelRequest::callback) callback;
        DeliveryObserver observer;
    };

    // Sends the message readMessage makes, on a worker; its outcome comes to finish().
    void send(Pending pending, std::function<bool(MailMessage*, QString*)> readMessage, int connectTimeoutMs);
    void finish(quint64 id, const MailMessage& message, const MailDelivery& delivery);

    MailSettings m_settings;
    MailSender m_sender;
    QThreadPool m_workers;
    QHash<quint64, Pending> m_pending;
    quint64 m_nextId = 1;
    bool m_answering = true;
    ObserverSource m_observerSource;
};
