#pragma once

#include "MailSettings.h"

#include <QByteArray>
#include <QString>

#include <atomic>

class MailMessage;

// What became of one mail.
struct MailDelivery
{
    bool delivered = false;
    QString error;       // why not, for the log and the reply
    QString serverReply; // the SMTP server's last reply lines, when one was reached
    QString location;    // the .eml file, or the SMTP URL without user information
};

// Delivers finished MIME messages as the mail settings say: by SMTP through libcurl, or as one
// .eml file per mail in the outbox folder. Blocking; meant for a worker thread.
class MailSender
{
public:
    explicit MailSender(const MailSettings& settings);

    // Call once on the main thread before any worker sends.
    static void initialiseLibrary();

    // connectTimeoutMs limits reaching the server, within the settings' overall time limit.
    // A set cancel flag ends an SMTP transfer early.
    MailDelivery send(const MailMessage& message, const QByteArray& mime, const QByteArray& password,
                      int connectTimeoutMs, const std::atomic<bool>* cancel) const;

private:
    MailDelivery writeToOutbox(const QByteArray& mime) const;
    MailDelivery sendBySmtp(const MailMessage& message, const QByteArray& mime, const QByteArray& password,
                            int connectTimeoutMs, const std::atomic<bool>* cancel) const;

    MailSettings m_settings;
};
