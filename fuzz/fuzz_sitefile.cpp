// Feeds arbitrary bytes to the site file's reader: it reads or refuses with a reason, never
// crashes, and what it reads names a station.

#include "SiteConfig.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray json(reinterpret_cast<const char*>(data), int(size));
    SiteConfig site;
    QString error;
    if (SiteConfig::parse(json, QStringLiteral("/nonexistent/site"), &site, &error)) {
        if (site.stationName.isEmpty())
            std::abort();
    } else if (error.isEmpty()) {
        std::abort();
    }
    return 0;
}
