/*
 * Gives the QuorvexSrv module one shared log client, built on first use.
 */
#include "QuorvexSrvLog.h"

Q_GLOBAL_STATIC_WITH_ARGS(KorbLogClient, s_log, ("QuorvexSrv"))

const KorbLogClient& QuorvexSrvLog()
{
    return *s_log();
}
