/*
 * Keeps the client API's token and listening address as small files in a host's data folder, and
 * compares tokens. A token comes from PLUGINSERVER_API_TOKEN first, then the stored file; only
 * loadOrCreateToken makes and stores a new one, while readToken never creates. Writes go through
 * writeOwnerOnly, which produces an owner-only file committed whole. The address file holds
 * "host:port" for plain HTTP or a full URL under TLS, and readAddress parses either form.
 */
#include "ApiAccess.h"

#include "WholeFile.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>

namespace {

QString tokenPath(const QString& dataDir)
{
    return dataDir + QStringLiteral("/api-token");
}

QString addressPath(const QString& dataDir)
{
    return dataDir + QStringLiteral("/api-address");
}

QByteArray environmentToken()
{
    return qgetenv("PLUGINSERVER_API_TOKEN").trimmed();
}

bool writeOwnerOnly(const QString& path, const QByteArray& content, QString* error)
{
    // Permissions are set before any content is written; any failing step puts the path and the
    // file's error text into error and returns false.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(content) != content.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // Renamed into place only when whole: a full disk leaves no cut token behind.
    return WholeFile::commit(file, error);
}

} // namespace

namespace ApiAccess {

QByteArray loadOrCreateToken(const QString& dataDir, QString* error)
{
    const QByteArray fromEnvironment = environmentToken();
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QByteArray stored = readToken(dataDir);
    if (!stored.isEmpty())
        return stored;
    // Eight 32-bit words give 32 random bytes; unpadded Base64url turns them into a 43-character
    // token that fits in a header or a file line.
    quint32 random[8];
    QRandomGenerator::system()->fillRange(random);
    const QByteArray token = QByteArray(reinterpret_cast<const char*>(random), sizeof random)
                                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The trailing newline is trimmed again by readToken; a failed write returns an empty token
    // with error set.
    if (!writeOwnerOnly(tokenPath(dataDir), token + '\n', error))
        return QByteArray();
    return token;
}

QByteArray readToken(const QString& dataDir)
{
    const QByteArray fromEnvironment = environmentToken();
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    QFile file(tokenPath(dataDir));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

QString Address::url() const
{
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return scheme + QStringLiteral("://") + shownHost + QLatin1Char(':') + QString::number(port);
}

bool writeAddress(const QString& dataDir, const Address& address, QString* error)
{
    // Plain HTTP keeps the "host:port" form clients of earlier versions read.
    const QString text = address.usesTls() ? address.url() : address.url().mid(address.scheme.size() + 3);
    return writeOwnerOnly(addressPath(dataDir), text.toUtf8() + '\n', error);
}

Address readAddress(const QString& dataDir)
{
    Address address;
    QFile file(addressPath(dataDir));
    if (!file.open(QIODevice::ReadOnly))
        return address;
    QString text = QString::fromUtf8(file.readAll().trimmed());
    // "127.0.0.1:PORT" for plain HTTP, "https://HOST:PORT" under TLS.
    const int schemeEnd = text.indexOf(QLatin1String("://"));
    // Only a non-empty scheme before "://" is taken; without one, the default "http" stays.
    if (schemeEnd > 0) {
        address.scheme = text.left(schemeEnd);
        text = text.mid(schemeEnd + 3);
    }
    // The last colon separates the port, so an IPv6 host keeps its own colons: "[::1]:8642" gives
    // host "[::1]" before the brackets are stripped; with no colon, or nothing before it, port
    // stays 0.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return address;
    address.host = text.left(colon);
    if (address.host.startsWith(QLatin1Char('[')) && address.host.endsWith(QLatin1Char(']')))
        address.host = address.host.mid(1, address.host.size() - 2);
    // A port text that is not a number gives 0, the value callers read as no host running.
    address.port = quint16(text.mid(colon + 1).toUInt());
    return address;
}

QString certificatePath(const QString& dataDir)
{
    return dataDir + QStringLiteral("/api-certificate");
}

quint16 readPort(const QString& dataDir)
{
    return readAddress(dataDir).port;
}

void removeAddress(const QString& dataDir)
{
    QFile::remove(addressPath(dataDir));
    QFile::remove(certificatePath(dataDir));
}

bool sameToken(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size() || a.isEmpty())
        return false;
    // Every byte is XORed and ORed into difference, so the loop covers the whole length wherever
    // the first mismatch lies; empty tokens never match.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace ApiAccess
