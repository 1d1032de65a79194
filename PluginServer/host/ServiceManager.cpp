#include "ServiceManager.h"

#include "HostLog.h"

#include <systemd/sd-daemon.h>

#include <cstring>

namespace {

void notify(const QByteArray& state)
{
    // The socket stays in the environment for the stopping notice; the unit takes notices from
    // the host's own process only (NotifyAccess=main), whatever the programs it starts send.
    const int sent = sd_notify(0, state.constData());
    if (sent < 0)
        HOST_LOG(LogError, "%s, cannot tell the service manager \"%s\": %s", "ServiceManager::notify",
                 state.constData(), std::strerror(-sent));
}

} // namespace

void ServiceManager::notifyReady(const QString& status)
{
    // A status line is one line: the manager reads the notice as newline-separated assignments.
    QString line = status;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    notify("READY=1\nSTATUS=" + line.toUtf8());
}

void ServiceManager::notifyStopping()
{
    notify("STOPPING=1\nSTATUS=stopping");
}
