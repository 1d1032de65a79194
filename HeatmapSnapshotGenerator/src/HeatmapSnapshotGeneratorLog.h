#pragma once

#include "KorbLogClient.h"

// The "HeatmapSnapshotGenerator" module's log.
const KorbLogClient& HeatmapSnapshotGeneratorLog();
