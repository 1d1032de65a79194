#pragma once

#include <QByteArray>

#include <functional>
#include <mutex>
#include <vector>

// One-time sign-in codes of the console: `pluginserver console` prints an address with a code,
// and the page trades it once for the API token. A code is good for a short while and once; it
// is never logged, so whoever reads the log cannot sign in with it.
class SignInCodes
{
public:
    static constexpr int LifetimeSeconds = 10 * 60;
    // Codes nobody redeemed pile up no further: the oldest go first.
    static constexpr int MaxLiveCodes = 32;

    enum class Outcome { Accepted, Unknown, Expired };

    // clock: milliseconds of a monotonic clock; the default is the steady clock.
    explicit SignInCodes(std::function<qint64()> clock = nullptr);

    QByteArray issue();
    // Accepted at most once per code; the comparison takes as long wherever the codes differ.
    Outcome redeem(const QByteArray& code);

private:
    struct Code
    {
        QByteArray text;
        qint64 expiresMs = 0;
    };

    std::function<qint64()> m_clock;
    std::mutex m_mutex;
    std::vector<Code> m_codes;
};
