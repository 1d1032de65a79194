#pragma once

#include <QString>

// Notices to the service manager that started the host (a unit of Type=notify): it counts the
// service as started only at "ready", and as stopping at "stopping". Without the manager's
// socket (NOTIFY_SOCKET) they do nothing.
namespace ServiceManager {

// The plug-ins are loaded and the client API listens; status is shown with the unit's state.
void notifyReady(const QString& status);
void notifyStopping();

} // namespace ServiceManager
