#pragma once

#include <QJsonObject>

#include <functional>

class SiteConfig;

// The site as the console shows it: this station, the counting areas with their cameras and
// owning station, and the other stations with whether their relay port answers now.
namespace SiteOverview {

// A station that has not answered by then counts as not reached: the page waits no longer.
constexpr int ProbeTimeoutMs = 2000;

// Probes every other station at once; done is called once, on the event loop, within about
// timeoutMs. site must outlive the call.
void describe(const SiteConfig& site, int timeoutMs, std::function<void(const QJsonObject&)> done);

} // namespace SiteOverview
