#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// How the host delivers mail: into an outbox folder (the default) or to an SMTP server.
struct MailSettings
{
    static constexpr int DefaultTimeoutSeconds = 60;
    static constexpr char PasswordVariable[] = "PLUGINSERVER_SMTP_PASSWORD";

    // Reads the "mail" object of a site file; missing keys keep the defaults. baseDir resolves
    // relative paths. Errors name the key: "mail.smtpUrl: ...".
    static bool fromJson(const QJsonObject& site, const QString& baseDir, MailSettings* settings, QString* error);

    bool usesSmtp() const { return !smtpUrl.isEmpty(); }
    // The login password from PLUGINSERVER_SMTP_PASSWORD, else from passwordFile, which only its
    // owner may read. An error when a login is configured and neither gives one.
    bool loadPassword(QByteArray* password, QString* error) const;

    QString outboxDir;   // one .eml file per mail, when smtpUrl is empty
    QString smtpUrl;     // smtp://host[:port] (STARTTLS when offered) or smtps://host[:port]
    QString user;        // empty: no login
    QString passwordFile;
    QString caFile;      // extra CA certificates for the server's certificate; empty: the system's
    int timeoutSeconds = DefaultTimeoutSeconds;
};
