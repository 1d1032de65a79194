#pragma once

#include "KorbLogClient.h"

// The "VCAExportCollector" module's log.
const KorbLogClient& VCAExportCollectorLog();
