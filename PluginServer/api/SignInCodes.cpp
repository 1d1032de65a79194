/*
 * Issues and redeems one-time random codes, kept in a mutex-guarded list, each with an expiry
 * taken from an injectable millisecond clock. issue prunes codes long past expiry and drops the
 * oldest when the list is full. redeem removes any code it matches, so each code is accepted at
 * most once.
 */
#include "SignInCodes.h"

#include "ApiAccess.h"

#include <QRandomGenerator>

#include <algorithm>
#include <chrono>

SignInCodes::SignInCodes(std::function<qint64()> clock)
    : m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] {
            return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        };
}

QByteArray SignInCodes::issue()
{
    // 32 random bytes from the system generator give a 43-character base64url code without
    // padding.
    quint32 random[8];
    QRandomGenerator::system()->fillRange(random);
    const QByteArray code = QByteArray(reinterpret_cast<const char*>(random), sizeof random)
                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const qint64 now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    // An expired code is kept a while longer, so that its refusal can say why.
    const qint64 forgetBefore = now - qint64(LifetimeSeconds) * 1000;
    m_codes.erase(std::remove_if(m_codes.begin(), m_codes.end(),
                                 [forgetBefore](const Code& kept) { return kept.expiresMs < forgetBefore; }),
                  m_codes.end());
    // Codes are appended in issue order, so the first one is the oldest.
    if (m_codes.size() >= size_t(MaxLiveCodes))
        m_codes.erase(m_codes.begin());
    m_codes.push_back({ code, now + qint64(LifetimeSeconds) * 1000 });
    return code;
}

SignInCodes::Outcome SignInCodes::redeem(const QByteArray& code)
{
    const qint64 now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Every kept code is compared, whichever matches, so the time taken tells nothing.
    auto found = m_codes.end();
    for (auto it = m_codes.begin(); it != m_codes.end(); ++it)
        if (ApiAccess::sameToken(code, it->text))
            found = it;
    if (found == m_codes.end())
        return Outcome::Unknown;
    // A code counts as expired exactly at its expiry time; either way it is removed, so a second
    // try gets Unknown.
    const bool expired = found->expiresMs <= now;
    m_codes.erase(found);
    return expired ? Outcome::Expired : Outcome::Accepted;
}
