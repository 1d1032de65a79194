#pragma once

#include "KorbLogClient.h"

// The host's own log module.
const KorbLogClient& HostLog();

#define HOST_LOG(level, ...) KORB_LOG(HostLog(), level, __VA_ARGS__)
