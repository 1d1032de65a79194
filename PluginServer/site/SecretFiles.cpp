// The secrets of the site's services: the station secret, the event database's and the SMTP
// login's passwords, from the environment or from files only their owner may read.

#include "MailSettings.h"
#include "SiteConfig.h"

#include <QFile>

namespace {

const char stationSecretVariable[] = "PLUGINSERVER_STATION_SECRET";
const char eventDatabasePasswordVariable[] = "PLUGINSERVER_EVENTDB_PASSWORD";

} // namespace

// Checks in a fixed order: existence, then permissions, then opening. Any group or other bit, even
// execute, refuses the file before its content is read. At most MaxSecretFileBytes are read and
// only the first line is kept. Example: the bytes "abc\r\ndef" give the secret "abc".
bool SiteConfig::readSecretFile(const QString& path, const QString& what, QByteArray* secret, QString* error)
{
    QFile file(path);
    if (!file.exists()) {
        *error = QStringLiteral("%1 does not exist").arg(what);
        return false;
    }
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (file.permissions() & others) {
        *error = QStringLiteral("%1 must be readable by its owner only (chmod 600)").arg(what);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(what, file.errorString());
        return false;
    }
    // One line: the line break an editor adds is not part of the secret, and a file written
    // without one holds the secret whole.
    QByteArray line = file.read(MaxSecretFileBytes);
    // A file with no line break keeps all the bytes read, so a secret written without a trailing
    // newline is not cut.
    const int lineEnd = line.indexOf('\n');
    if (lineEnd >= 0)
        line.truncate(lineEnd);
    // Drops the carriage return of a CRLF line ending, so the file gives the same secret whether
    // it was saved with LF or CRLF endings.
    if (line.endsWith('\r'))
        line.chop(1);
    *secret = line;
    return true;
}

// The environment wins. The file is read only when the variable is unset or holds only whitespace.
// A missing secret is allowed only while no other stations are listed. The length is checked after
// trimming, so surrounding spaces do not count toward MinimumSecretLength.
bool SiteConfig::loadStationSecret(QByteArray* secret, QString* error) const
{
    secret->clear();
    QByteArray value = qgetenv(stationSecretVariable).trimmed();
    // origin names where the value came from, so the length error points at the variable or at the
    // file actually used.
    QString origin = QLatin1String(stationSecretVariable);
    if (value.isEmpty() && !secretFile.isEmpty()) {
        origin = QStringLiteral("the station secret file %1").arg(secretFile);
        if (!readSecretFile(secretFile, origin, &value, error))
            return false;
        value = value.trimmed();
    }
    if (value.isEmpty()) {
        if (stations.isEmpty())
            return true;
        const QString site = filePath.isEmpty() ? QStringLiteral("the site") : QStringLiteral("site file ") + filePath;
        *error = QStringLiteral("%1 names other stations, so this station needs the station secret: set %2 or "
                                "\"secretFile\"")
                     .arg(site, QLatin1String(stationSecretVariable));
        return false;
    }
    if (value.size() < MinimumSecretLength) {
        *error = QStringLiteral("the station secret of %1 is shorter than %2 characters")
                     .arg(origin)
                     .arg(MinimumSecretLength);
        return false;
    }
    *secret = value;
    return true;
}

// Unlike the station secret, the value is not trimmed, so spaces inside or around the password are
// kept. With neither the variable nor passwordFile set, this succeeds with an empty password.
bool SiteConfig::loadEventDatabasePassword(QString* password, QString* error) const
{
    password->clear();
    const QByteArray value = qgetenv(eventDatabasePasswordVariable);
    if (!value.isEmpty()) {
        *password = QString::fromUtf8(value);
        return true;
    }
    const QString file = eventDatabase.passwordFile;
    if (file.isEmpty())
        return true;
    QByteArray line;
    if (!readSecretFile(file, QStringLiteral("the event database password file %1").arg(file), &line, error))
        return false;
    *password = QString::fromUtf8(line);
    return true;
}

// With no user there is no login, so this succeeds with an empty password. The environment value
// is used untrimmed. A password file whose first line is empty counts as no password and gives the
// error below.
bool MailSettings::loadPassword(QByteArray* password, QString* error) const
{
    password->clear();
    if (user.isEmpty())
        return true;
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
