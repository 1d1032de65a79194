#pragma once

#include "KorbLogClient.h"

// The heatmap data component's log module.
const KorbLogClient& HeatmapDataProviderLog();

#define HDP_LOG(level, ...) KORB_LOG(HeatmapDataProviderLog(), level, __VA_ARGS__)
