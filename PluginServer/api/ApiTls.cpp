/*
 * Builds the API's OpenSSL contexts. A server context is loaded from a PEM certificate chain and
 * key once the files are readable and the key is private to its owner. A client context accepts
 * one pinned certificate only. The pinned X509 sits in the context's ex data under one
 * process-wide index, whose free callback releases it along with the context. Each failure returns
 * null or false with a reason in *error, built from OpenSSL's per-thread error queue.
 */
#include "ApiTls.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// The pinned certificate lives as long as the context that checks against it.
int pinnedIndex()
{
    // A function-local static, so the index is allocated once and its initialisation is
    // thread-safe. The callback runs when an SSL_CTX holding data at this index is freed, and
    // frees the certificate there.
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
            X509_free(static_cast<X509*>(pointer));
        });
    return index;
}

// As the certificate verify callback it replaces OpenSSL's chain verification, so no issuer, name
// or expiry check runs. The leaf the server presents must equal the pinned certificate under
// X509_cmp; context is the SSL_CTX given when registering.
int checkPinned(X509_STORE_CTX* store, void* context)
{
    X509* pinned = static_cast<X509*>(SSL_CTX_get_ex_data(static_cast<SSL_CTX*>(context), pinnedIndex()));
    X509* presented = X509_STORE_CTX_get0_cert(store);
    if (pinned && presented && X509_cmp(pinned, presented) == 0)
        return 1;
    // Gives the failed handshake a rejected-certificate reason instead of a generic one.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

} // namespace

namespace ApiTls {

void ContextFree::operator()(SSL_CTX* context) const
{
    SSL_CTX_free(context);
}

QString lastErrors()
{
    QStringList reasons;
    // Drains the queue oldest first, so the next failure starts empty. Each code is formatted into
    // at most 255 characters plus the terminator.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reasons << QString::fromLatin1(text);
    }
    return reasons.isEmpty() ? QStringLiteral("unknown TLS error") : reasons.join(QStringLiteral("; "));
}

Context serverContext(const QString& certificateFile, const QString& keyFile, QString* error)
{
    // Drops stale errors so that lastErrors reports only this call's.
    ERR_clear_error();
    for (const QString& file : { certificateFile, keyFile }) {
        if (!QFileInfo(file).isReadable()) {
            *error = QStringLiteral("cannot read %1").arg(file);
            return nullptr;
        }
    }
    // For example, mode 0640 sets ReadGroup and is refused, while 0600 passes.
    if (QFileInfo(keyFile).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) {
        *error = QStringLiteral("the key file %1 may be read by others than its owner; chmod 600 it").arg(keyFile);
        return nullptr;
    }
    Context context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        *error = QStringLiteral("cannot set up TLS: %1").arg(lastErrors());
        return nullptr;
    }
    // Refuses TLS 1.0 and 1.1 handshakes.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context.get(), QFile::encodeName(certificateFile).constData()) != 1) {
        *error = QStringLiteral("cannot use the certificate %1: %2").arg(certificateFile, lastErrors());
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context.get(), QFile::encodeName(keyFile).constData(), SSL_FILETYPE_PEM) != 1) {
        // The queue is peeked before anything drains it. The mismatch branch never calls
        // lastErrors, so the queue is cleared explicitly afterwards.
        const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        *error = mismatch ? QStringLiteral("the key %1 does not belong to the certificate %2").arg(keyFile, certificateFile)
                          : QStringLiteral("cannot use the key %1: %2").arg(keyFile, lastErrors());
        ERR_clear_error();
        return nullptr;
    }
    // Catches a key that loaded but does not match the chain's leaf certificate.
    if (SSL_CTX_check_private_key(context.get()) != 1) {
        *error = QStringLiteral("the key %1 does not belong to the certificate %2").arg(keyFile, certificateFile);
        ERR_clear_error();
        return nullptr;
    }
    return context;
}

bool pinCertificate(SSL_CTX* clientContext, const QString& certificateFile, QString* error)
{
    QFile file(certificateFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(certificateFile, file.errorString());
        return false;
    }
    const QByteArray pem = file.readAll();
    // Only the first PEM certificate in the file is read. The BIO reads pem's buffer in place and
    // is freed while pem still lives.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!certificate) {
        *error = QStringLiteral("%1 holds no PEM certificate: %2").arg(certificateFile, lastErrors());
        return false;
    }
    // The context now owns the certificate; the index's free callback releases it.
    SSL_CTX_set_ex_data(clientContext, pinnedIndex(), certificate);
    // SSL_VERIFY_PEER makes the client check the server at all; the callback set next decides the
    // outcome.
    SSL_CTX_set_verify(clientContext, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(clientContext, checkPinned, clientContext);
    return true;
}

} // namespace ApiTls
