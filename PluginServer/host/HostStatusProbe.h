#pragma once

#include "HostStatus.h"
#include "MailSettings.h"
#include "SiteConfig.h"

#include <QSharedPointer>
#include <QString>

class EventDatabase;

// The state of the host's services, gathered when a monitor asks: the store's folder, the event
// database, the mail (the outbox folder, or the SMTP server's port) and the other stations' relay
// ports. Holds copies of what it needs, so any thread may ask while the host runs.
class HostStatusProbe
{
public:
    // A server or station that has not answered by then counts as not reachable.
    static constexpr int ConnectTimeoutMs = 2000;

    HostStatusProbe(const QString& dataDir, const MailSettings& mail, const QList<SiteStation>& stations,
                    QSharedPointer<EventDatabase> eventDatabase);

    HostStatus probe() const;

private:
    ServiceState store() const;
    ServiceState eventDatabase(HostStatus* status) const;
    ServiceState mail(HostStatus* status) const;
    ServiceState relayPeers(HostStatus* status) const;

    QString m_dataDir;
    MailSettings m_mail;
    QList<SiteStation> m_stations;
    QSharedPointer<EventDatabase> m_eventDatabase;
};
