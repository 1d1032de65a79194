#pragma once

#include "KorbLogClient.h"

// The "QuorvexSrv" module's log.
const KorbLogClient& QuorvexSrvLog();

#define QS_LOG(level, ...) KORB_LOG(QuorvexSrvLog(), level, __VA_ARGS__)
