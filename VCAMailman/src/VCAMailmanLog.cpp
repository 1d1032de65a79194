/*
 * Creates the shared "VCAMailman" log client lazily on first use and returns it.
 */
#include "VCAMailmanLog.h"

Q_GLOBAL_STATIC_WITH_ARGS(KorbLogClient, s_log, ("VCAMailman"))

const KorbLogClient& VCAMailmanLog()
{
    return *s_log();
}
