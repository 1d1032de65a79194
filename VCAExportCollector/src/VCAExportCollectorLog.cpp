/*
 * Gives the module one log client, named after the module and built lazily on first use.
 */
#include "VCAExportCollectorLog.h"

Q_GLOBAL_STATIC_WITH_ARGS(KorbLogClient, s_log, ("VCAExportCollector"))

const KorbLogClient& VCAExportCollectorLog()
{
    return *s_log();
}
