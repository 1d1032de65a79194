#pragma once

#include "KorbLogClient.h"

#include <QByteArray>
#include <QString>

// The host's own log module.
const KorbLogClient& HostLog();

#define HOST_LOG(level, ...) KORB_LOG(HostLog(), level, __VA_ARGS__)

// A text for the printf-style log lines, in the encoding of the log.
inline QByteArray logText(const QString& s)
{
    return s.toLocal8Bit();
}
