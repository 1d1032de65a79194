#pragma once

#include <QString>
#include <QTextStream>

class HostRuntime;

// The demo's work on a freshly started host: a month of counting data for the demo site,
// a subscription, and reports asked for at once, with what they delivered.
class DemoRun
{
public:
    DemoRun(HostRuntime& host, QTextStream& out, QTextStream& err);

    // True when every report was delivered.
    bool run();

private:
    bool seedTraffic();
    bool seedHeatmaps();
    bool addSubscription(const QVariantMap& subscription);
    bool reportNow(const QString& configId, int kind, const QString& what);
    // Sends a request to the report plug-in and waits for its final reply.
    QString request(const QString& name, const QVariant& params, int timeoutSeconds);
    void listDeliveries(const QStringList& reportNames);

    HostRuntime& m_host;
    QTextStream& m_out;
    QTextStream& m_err;
};
