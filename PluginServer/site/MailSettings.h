#pragma once

#include <QByteArray>
#include <QString>

// How the host delivers mail (the "mail" object of the site file): into an outbox folder (the
// default) or to an SMTP server.
struct MailSettings
{
    static constexpr int DefaultTimeoutSeconds = 60;
    static constexpr char PasswordVariable[] = "PLUGINSERVER_SMTP_PASSWORD";

    bool usesSmtp() const { return !smtpUrl.isEmpty(); }
    // The login password from PLUGINSERVER_SMTP_PASSWORD, else from passwordFile, which only its
    // owner may read. An error when a login is configured and neither gives one.
    bool loadPassword(QByteArray* password, QString* error) const;

    QString outboxDir;   // one .eml file per mail, when smtpUrl is empty; empty: the data folder's outbox/
    QString smtpUrl;     // smtp://host[:port] (STARTTLS when offered) or smtps://host[:port]
    QString user;        // empty: no login
    QString passwordFile;
    QString caFile;      // extra CA certificates for the server's certificate; empty: the system's
    int timeoutSeconds = DefaultTimeoutSeconds;
};
