#pragma once

#include "KorbLogClient.h"

// The "FootfallSrv" module's log.
const KorbLogClient& FootfallSrvLog();

#define FS_LOG(level, ...) KORB_LOG(FootfallSrvLog(), level, __VA_ARGS__)
