#pragma once

#include <QList>
#include <QString>

#include <functional>

// What the host tells its client API about its services, for the health and metrics endpoints.
// Nothing here is a secret: details name folders, servers and causes, never a password.
struct ServiceState
{
    QString name; // "store", "event database", "mail", "relay peers"
    bool ok = false;
    QString detail; // what it is, or why it is not ready
};

struct HostStatus
{
    QList<ServiceState> services;
    qint64 outboxMails = -1; // -1: mail goes by SMTP, there is no outbox
    qint64 outboxBytes = 0;
    quint64 eventReads = 0;
    quint64 eventReadFailures = 0;
    double eventReadSeconds = 0;
    int relayStations = 0;
    int relayStationsReachable = 0;

    // The services that are not ready, comma-separated; empty when all are.
    QString failing() const;
};

// Gathers the status now; called on a connection's thread, so what it reads must be safe there,
// and it returns within a few seconds (its probes have time limits).
using HostStatusSource = std::function<HostStatus()>;
