#pragma once

#include "KorbLogClient.h"

// The "VCAMailman" module's log.
const KorbLogClient& VCAMailmanLog();
