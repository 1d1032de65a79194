/*
 * Provides one lazily created KorbLogClient shared by every caller of HeatmapSnapshotGeneratorLog.
 */
#include "HeatmapSnapshotGeneratorLog.h"

Q_GLOBAL_STATIC_WITH_ARGS(KorbLogClient, s_log, ("HeatmapSnapshotGenerator"))

const KorbLogClient& HeatmapSnapshotGeneratorLog()
{
    return *s_log();
}
