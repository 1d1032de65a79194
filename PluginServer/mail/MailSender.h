#pragma once

#include "MailSettings.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>
#include <memory>

class MailMessage;
struct SmtpTransfers;

// What became of one mail.
struct MailDelivery
{
    bool delivered = false;
    QString error;       // why not, for the log and the reply
    QString serverReply; // the SMTP server's acceptance of the mail, or the reply that explains a failure
    QString location;    // the .eml file, or the SMTP URL without user information
    // The receivers the SMTP server refused, with its reply to each. One refused receiver stops
    // the session; the others are then sent the mail in a session of their own.
    QMap<QString, QString> refusedReceivers;
    // The receivers that session delivered to (the mail is then not delivered to all), with the
    // server's acceptance; empty when it failed too (error says why).
    QStringList acceptedReceivers;
    QString acceptedReply;
};

// What signing in to the SMTP server found; nothing was sent.
struct SmtpSignIn
{
    enum class Failure { None, Connect, Tls, Login, TimeLimit, Other };
    Failure failure = Failure::Other;
    QString error;       // why not
    QString serverReply; // the server's reply that explains a failure
    bool signedIn() const { return failure == Failure::None; }
};

// Delivers finished MIME messages as the mail settings say: by SMTP through libcurl, or as one
// .eml file per mail in the outbox folder. Blocking; meant for worker threads, several at once.
// It must outlive every send() under way: stop() them and wait for their threads first.
class MailSender
{
public:
    explicit MailSender(const MailSettings& settings);
    ~MailSender();
    MailSender(const MailSender&) = delete;
    MailSender& operator=(const MailSender&) = delete;

    // Call once on the main thread before any worker sends.
    static void initialiseLibrary();

    // An SMTP mail, from connecting to the server's last reply, takes at most the settings'
    // timeoutSeconds; connectTimeoutMs limits reaching the server within that.
    MailDelivery send(const MailMessage& message, const QByteArray& mime, const QByteArray& password,
                      int connectTimeoutMs);

    // One SMTP session that connects, starts TLS as a mail would, signs in and says QUIT, within
    // the settings' timeoutSeconds: the server and the login are tried without sending anything.
    SmtpSignIn signIn(const QByteArray& password, int connectTimeoutMs);

    // From any thread: ends every SMTP mail under way at once, each reported as not sent, and
    // refuses the ones that start until resume(). Outbox files are local and quick, so they go on.
    void stop();
    void resume();

private:
    MailDelivery writeToOutbox(const QByteArray& mime) const;
    // One SMTP session, ended at deadline if it has not ended by then; without a message it
    // only signs in. curlResult: libcurl's result code of the session.
    MailDelivery sendBySmtp(const MailMessage* message, const QByteArray* mime, const QByteArray& password,
                            int connectTimeoutMs, std::chrono::steady_clock::time_point deadline,
                            int* curlResult = nullptr);

    MailSettings m_settings;
    std::unique_ptr<SmtpTransfers> m_transfers;
};
