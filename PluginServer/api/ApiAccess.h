#pragma once

#include <QByteArray>
#include <QString>

// Where a host's client API listens and the token it wants, as kept in its data folder.
namespace ApiAccess {

// The token from PLUGINSERVER_API_TOKEN, else DIR/api-token, made (owner-only) when missing.
QByteArray loadOrCreateToken(const QString& dataDir, QString* error);
// The token a client of the host on dataDir sends; empty when there is none.
QByteArray readToken(const QString& dataDir);

bool writeAddress(const QString& dataDir, quint16 port, QString* error);
// The port of the running host on dataDir, or 0.
quint16 readPort(const QString& dataDir);
void removeAddress(const QString& dataDir);

// Compares without leaking where the first difference is.
bool sameToken(const QByteArray& a, const QByteArray& b);

} // namespace ApiAccess
