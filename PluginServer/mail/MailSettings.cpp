/*
 * Reads the optional "mail" object of a site file into MailSettings, and later the SMTP login
 * password. fromJson first checks every key name. It then reads the strings into a copy, makes the
 * path fields absolute and validates smtpUrl and timeoutSeconds. Only after all that does it write
 * the copy back, so a failed read leaves the caller's settings as they were. loadPassword is
 * called separately and looks at the environment before passwordFile.
 */
#include "MailSettings.h"

#include "SiteConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonValue>
#include <QUrl>

namespace {

// An absent key returns true and leaves *value alone, so the caller's default stays. Any other
// JSON type, null included, is an error naming the key, e.g. "mail.user: expected a string".
bool readString(const QJsonObject& mail, const char* key, QString* value, QString* error)
{
    const QJsonValue entry = mail.value(QLatin1String(key));
    if (entry.isUndefined())
        return true;
    if (!entry.isString()) {
        *error = QStringLiteral("mail.%1: expected a string").arg(QLatin1String(key));
        return false;
    }
    *value = entry.toString();
    return true;
}

// An empty path stays empty, meaning not set. A relative one is joined to baseDir: "outbox" with
// baseDir "/srv/site" gives "/srv/site/outbox". An absolute one comes back unchanged.
QString resolved(const QString& baseDir, const QString& path)
{
    return path.isEmpty() ? path : QDir(baseDir).absoluteFilePath(path);
}

} // namespace

bool MailSettings::fromJson(const QJsonObject& site, const QString& baseDir, MailSettings* settings, QString* error)
{
    const QJsonValue entry = site.value(QLatin1String("mail"));
    if (entry.isUndefined())
        return true;
    if (!entry.isObject()) {
        *error = QStringLiteral("mail: expected an object");
        return false;
    }
    const QJsonObject mail = entry.toObject();
    // A misspelt key would silently leave mail in the outbox; name it instead.
    const QStringList known { "outboxDir", "smtpUrl", "user", "passwordFile", "caFile", "timeoutSeconds" };
    // Checked before any value is read, so an unknown key fails even when every known key is
    // valid.
    for (auto it = mail.begin(); it != mail.end(); ++it) {
        if (!known.contains(it.key())) {
            *error = QStringLiteral("mail.%1: unknown key (known: %2)").arg(it.key(), known.join(QLatin1String(", ")));
            return false;
        }
    }

    // Works on a copy; *settings is assigned only at the end, once every check has passed.
    MailSettings read = *settings;
    if (!readString(mail, "outboxDir", &read.outboxDir, error) || !readString(mail, "smtpUrl", &read.smtpUrl, error)
        || !readString(mail, "user", &read.user, error) || !readString(mail, "passwordFile", &read.passwordFile, error)
        || !readString(mail, "caFile", &read.caFile, error))
        return false;
    read.outboxDir = resolved(baseDir, read.outboxDir);
    read.passwordFile = resolved(baseDir, read.passwordFile);
    read.caFile = resolved(baseDir, read.caFile);

    if (!read.smtpUrl.isEmpty()) {
        const QUrl url(read.smtpUrl, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("smtp") && scheme != QLatin1String("smtps"))) {
            *error = QStringLiteral("mail.smtpUrl: expected smtp://host[:port] or smtps://host[:port]");
            return false;
        }
        // The password belongs in the environment or an owner-only file, never in the site file.
        if (!url.userInfo().isEmpty()) {
            *error = QStringLiteral("mail.smtpUrl: must not hold a user or password; use \"user\" and %1 or "
                                    "\"passwordFile\"")
                         .arg(QLatin1String(PasswordVariable));
            return false;
        }
    }

    const QJsonValue timeout = mail.value(QLatin1String("timeoutSeconds"));
    if (!timeout.isUndefined()) {
        // JSON numbers arrive as doubles, and a non-number yields -1, which fails the range test.
        // 2.5 fails the whole-number test; 0 and 3601 fail the range.
        const double seconds = timeout.toDouble(-1);
        if (!timeout.isDouble() || seconds != int(seconds) || seconds < 1 || seconds > 3600) {
            *error = QStringLiteral("mail.timeoutSeconds: expected a whole number of seconds from 1 to 3600");
            return false;
        }
        read.timeoutSeconds = int(seconds);
    }
    *settings = read;
    return true;
}

bool MailSettings::loadPassword(QByteArray* password, QString* error) const
{
    // Cleared first, so both the no-login path and every failure leave an empty password.
    password->clear();
    if (user.isEmpty())
        return true;
    // The environment wins; the file is read only when the variable is unset or empty.
    QByteArray value = qgetenv(PasswordVariable);
    if (value.isEmpty() && !passwordFile.isEmpty()) {
        if (!SiteConfig::readSecretFile(passwordFile, QStringLiteral("the SMTP password file %1").arg(passwordFile),
                                        &value, error))
            return false;
    }
    if (value.isEmpty()) {
        *error = QStringLiteral("the SMTP login %1 has no password: set %2 or \"passwordFile\"")
                     .arg(user, QLatin1String(PasswordVariable));
        return false;
    }
    *password = value;
    return true;
}
