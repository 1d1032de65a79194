#pragma once

#include <QString>

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

// TLS of the client API: the server's context from the site file's PEM files, and the clients'
// trust in exactly the certificate the host on their data folder serves.
namespace ApiTls {

struct ContextFree
{
    void operator()(SSL_CTX* context) const;
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

// TLS 1.2 or newer with the certificate (chain) and its key; null, with the reason, when a file
// cannot be read or used, the key does not belong to the certificate, or others may read the key.
Context serverContext(const QString& certificateFile, const QString& keyFile, QString* error);

// Makes clientContext accept a server only when it presents the certificate of certificateFile,
// whatever its name or issuer: the host's own, which our commands find beside its token.
bool pinCertificate(SSL_CTX* clientContext, const QString& certificateFile, QString* error);

// The reasons OpenSSL gives for the last failure of this thread, joined.
QString lastErrors();

} // namespace ApiTls
