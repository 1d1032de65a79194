#pragma once

#include <QByteArray>
#include <QString>

// Where a host's client API listens and the token it wants, as kept in its data folder.
namespace ApiAccess {

// The token from PLUGINSERVER_API_TOKEN, else DIR/api-token, made (owner-only) when missing.
QByteArray loadOrCreateToken(const QString& dataDir, QString* error);
// The token a client of the host on dataDir sends; empty when there is none.
QByteArray readToken(const QString& dataDir);

// Where the commands reach a host: its scheme, an address of this machine it listens on, its port.
struct Address
{
    QString scheme = QStringLiteral("http");
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;

    bool usesTls() const { return scheme == QLatin1String("https"); }
    // "http://127.0.0.1:8642"; an IPv6 host in brackets.
    QString url() const;
};

// DIR/api-address: "HOST:PORT" for plain HTTP, "https://HOST:PORT" under TLS.
bool writeAddress(const QString& dataDir, const Address& address, QString* error);
// The port of the running host on dataDir, or 0.
quint16 readPort(const QString& dataDir);
// Where the running host on dataDir listens; port 0 when none does.
Address readAddress(const QString& dataDir);
void removeAddress(const QString& dataDir);

// The certificate a host serving TLS presents, kept beside its address for the commands to trust.
QString certificatePath(const QString& dataDir);

// Compares without leaking where the first difference is.
bool sameToken(const QByteArray& a, const QByteArray& b);

} // namespace ApiAccess
