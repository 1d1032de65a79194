// Feeds arbitrary JSON to the check of a client's subscription map, as the client API hands it
// over: a map it passes makes a record whose own map reads back the same, and passes again when
// the client gave every key (a key left out may leave a value the check would not take, such as
// a weekly day of 0 with the weekly schedule on).

#include "ReportConfig.h"
#include "SubscriptionCheck.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    const QVariant params = document.toVariant();
    SubscriptionCheck::Problem problem;
    if (!SubscriptionCheck::check(params, &problem)) {
        if (problem.reason.isEmpty())
            std::abort();
        return 0;
    }
    ReportConfig config;
    config.fromMap(params);
    const QVariantMap map = config.toMap();
    ReportConfig again;
    again.fromMap(map);
    if (again.toMap() != map)
        std::abort();
    bool everyKey = true;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        everyKey = everyKey && params.toMap().contains(it.key());
    if (everyKey && !SubscriptionCheck::check(map, &problem))
        std::abort();
    return 0;
}
