/*
 * Gives the component one log client, named HeatmapDataProvider, for every HDP_LOG.
 */
#include "HeatmapDataProviderLog.h"

Q_GLOBAL_STATIC_WITH_ARGS(KorbLogClient, s_log, ("HeatmapDataProvider"))

const KorbLogClient& HeatmapDataProviderLog()
{
    return *s_log();
}
