#pragma once

#include <QByteArray>

struct HostStatus;
struct RunCounts;

// The host's metrics in the Prometheus text exposition format (version 0.0.4).
namespace MetricsText {

constexpr char ContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// counts is null when the host keeps no run ledger: the run metrics are left out.
QByteArray render(const RunCounts* counts, const HostStatus& status);

// A label value with backslash, double quote and line break escaped.
QByteArray labelValue(const QString& value);

} // namespace MetricsText
