/*
 * One logger for the module "PluginServer", built on first use and shared by every caller.
 */
#include "HostLog.h"

Q_GLOBAL_STATIC_WITH_ARGS(KorbLogClient, s_log, ("PluginServer"))

const KorbLogClient& HostLog()
{
    return *s_log();
}
