#pragma once

#include <QString>

#include <QtGlobal>
#include <cmath>

// The demo data's random source: SplitMix64, small, fast and the same on every platform
// (unlike the std distributions), so a seed gives the same demo everywhere.
class DemoRandom
{
public:
    explicit DemoRandom(quint64 seed)
        : m_state(seed)
    {
    }

    quint64 next()
    {
        quint64 z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // In [0, 1).
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    bool chance(double probability) { return uniform() < probability; }
    int below(int count) { return int(uniform() * count); }

    double normal() { return std::sqrt(-2.0 * std::log(1.0 - uniform())) * std::cos(6.283185307179586 * uniform()); }
    double logNormal(double median, double sigma) { return median * std::exp(sigma * normal()); }
    double exponential(double mean) { return -mean * std::log(1.0 - uniform()); }

    int poisson(double lambda)
    {
        if (lambda <= 0)
            return 0;
        if (lambda < 30) {
            const double limit = std::exp(-lambda);
            int k = 0;
            for (double p = uniform(); p > limit; p *= uniform())
                ++k;
            return k;
        }
        return qMax(0, int(std::lround(lambda + std::sqrt(lambda) * normal())));
    }

    // A seed made of two, for a camera of a seed, a day of a camera, ...
    static quint64 mix(quint64 a, quint64 b) { return DemoRandom(a ^ (b * 0x9E3779B97F4A7C15ull)).next(); }

    // FNV-1a of the text's UTF-8 bytes.
    static quint64 hashText(const QString& text)
    {
        quint64 hash = 1469598103934665603ull;
        for (const char byte : text.toUtf8()) {
            hash ^= quint8(byte);
            hash *= 1099511628211ull;
        }
        return hash;
    }

private:
    quint64 m_state;
};
