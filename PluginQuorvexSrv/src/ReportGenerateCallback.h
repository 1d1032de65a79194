#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

// What a due schedule task calls: the report period, the subscription id and the report kind
// (0 one day, 1 week, 2 month).
using ReportGenerateCallback =
    std::function<void(const QDateTime& start, const QDateTime& end, const QString& configId, int kind)>;
