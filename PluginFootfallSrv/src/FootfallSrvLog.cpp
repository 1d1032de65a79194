/*
 * Gives the module one shared log client, built on first use.
 */
#include "FootfallSrvLog.h"

Q_GLOBAL_STATIC_WITH_ARGS(KorbLogClient, s_log, ("FootfallSrv"))

const KorbLogClient& FootfallSrvLog()
{
    return *s_log();
}
