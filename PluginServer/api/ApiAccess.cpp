#include "ApiAccess.h"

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
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(content) != content.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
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
    quint32 random[8];
    QRandomGenerator::system()->fillRange(random);
    const QByteArray token = QByteArray(reinterpret_cast<const char*>(random), sizeof random)
                                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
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

bool writeAddress(const QString& dataDir, quint16 port, QString* error)
{
    return writeOwnerOnly(addressPath(dataDir), "127.0.0.1:" + QByteArray::number(port) + '\n', error);
}

quint16 readPort(const QString& dataDir)
{
    QFile file(addressPath(dataDir));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray address = file.readAll().trimmed();
    return quint16(address.mid(address.lastIndexOf(':') + 1).toUInt());
}

void removeAddress(const QString& dataDir)
{
    QFile::remove(addressPath(dataDir));
}

bool sameToken(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size() || a.isEmpty())
        return false;
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace ApiAccess
