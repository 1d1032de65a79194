#pragma once

#include <QJsonValue>
#include <QVariant>

// QVariant to JSON for replies: maps become objects, lists arrays; times go out as "hh:mm:ss"
// and dates as "yyyy-MM-dd", the text forms the plug-in's own conversions read back.
QJsonValue variantToJson(const QVariant& value);
