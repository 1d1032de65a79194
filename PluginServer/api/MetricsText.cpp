/*
 * Builds the host's metrics page in the Prometheus text format from a HostStatus snapshot and,
 * when given, the run ledger's counts. A small Writer appends each family's HELP and TYPE lines
 * followed by its samples. render writes service states, run metrics, the outbox if one exists,
 * event database reads and relay stations, in that fixed order. Label values pass through
 * labelValue so they stay within their quotes.
 */
#include "MetricsText.h"

#include "HostStatus.h"
#include "RunCounts.h"
#include "RunLedger.h"

#include <QString>

namespace {

class Writer
{
public:
    // The HELP and TYPE lines of a family; its samples follow.
    void family(const char* name, const char* type, const char* help)
    {
        m_text += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    }
    void sample(const QByteArray& name, double value, const QByteArray& labels = QByteArray())
    {
        m_text += name;
        if (!labels.isEmpty())
            m_text += '{' + labels + '}';
        // Uses 15 significant digits in g form: 3.0 prints as 3 and 0.25 as 0.25, and whole counts
        // below 10^15 print without an exponent.
        m_text += ' ' + QByteArray::number(value, 'g', 15) + '\n';
    }
    const QByteArray& text() const { return m_text; }

private:
    QByteArray m_text;
};

QByteArray label(const char* name, const QString& value)
{
    // Produces name="value" with the value escaped.
    return QByteArray(name) + "=\"" + MetricsText::labelValue(value) + '"';
}

void renderRuns(Writer& out, const RunCounts& counts)
{
    out.family("pluginserver_runs", "gauge", "Report runs the run ledger keeps, by outcome and trigger.");
    // One sample is written for each outcome and trigger pair the ledger reports; pairs it does
    // not list are absent.
    for (const RunCounts::Runs& runs : counts.runs)
        out.sample("pluginserver_runs", double(runs.count),
                   label("outcome", runs.outcome) + ',' + label("trigger", runs.trigger));
    out.family("pluginserver_runs_queued", "gauge", "Report runs waiting for their turn.");
    out.sample("pluginserver_runs_queued", double(counts.queued));

    out.family("pluginserver_run_duration_seconds", "histogram",
               "How long the ended report runs the ledger keeps took, from start to end.");
    for (int i = 0; i < RunCounts::DurationBucketCount; ++i)
        out.sample("pluginserver_run_duration_seconds_bucket", double(counts.durationBuckets[i]),
                   "le=\"" + QByteArray::number(RunCounts::DurationBounds[i]) + '"');
    // The +Inf bucket holds every ended run, the same number as the histogram's count.
    out.sample("pluginserver_run_duration_seconds_bucket", double(counts.durationCount), "le=\"+Inf\"");
    out.sample("pluginserver_run_duration_seconds_sum", counts.durationSeconds);
    out.sample("pluginserver_run_duration_seconds_count", double(counts.durationCount));

    // Every kind and result, zeros included, so a rule over them has a series from the start.
    out.family("pluginserver_deliveries", "gauge",
               "Deliveries of the runs the ledger keeps (first attempts and re-sends), by kind and result.");
    // Two kinds by two results always give four samples; ledger entries with the same kind and
    // result are summed.
    for (const char* kind : { RunTarget::Export, RunTarget::Mail }) {
        for (const bool ok : { true, false }) {
            qint64 count = 0;
            for (const RunCounts::Deliveries& deliveries : counts.deliveries)
                if (deliveries.kind == QLatin1String(kind) && deliveries.ok == ok)
                    count += deliveries.count;
            out.sample("pluginserver_deliveries", double(count),
                       label("kind", QLatin1String(kind)) + ',' + label("result", QLatin1String(ok ? "ok" : "failed")));
        }
    }

    out.family("pluginserver_subscription_last_delivered_timestamp_seconds", "gauge",
               "Start of each subscription's newest delivered report run, in seconds since the epoch.");
    // A subscription that was never delivered gets no sample here. Dividing milliseconds by 1000
    // keeps the fraction, so 1500 ms gives 1.5.
    for (const RunCounts::Subscription& subscription : counts.subscriptions)
        if (subscription.lastDelivered.isValid())
            out.sample("pluginserver_subscription_last_delivered_timestamp_seconds",
                       double(subscription.lastDelivered.toMSecsSinceEpoch()) / 1000,
                       label("subscription", subscription.id));
    out.family("pluginserver_subscription_period_seconds", "gauge",
               "The longest time between two due runs of each subscription's most frequent schedule.");
    // A subscription whose period is not positive is left out.
    for (const RunCounts::Subscription& subscription : counts.subscriptions)
        if (subscription.periodSeconds > 0)
            out.sample("pluginserver_subscription_period_seconds", double(subscription.periodSeconds),
                       label("subscription", subscription.id));
}

} // namespace

QByteArray MetricsText::labelValue(const QString& value)
{
    QByteArray escaped;
    // Works on UTF-8 bytes; no byte of a multi-byte character is a backslash, quote or newline, so
    // those bytes are copied as they are.
    for (const char c : value.toUtf8()) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c == '\n' ? QByteArray("\\n") : QByteArray(1, c);
    }
    return escaped;
}

QByteArray MetricsText::render(const RunCounts* counts, const HostStatus& status)
{
    Writer out;
    out.family("pluginserver_service_up", "gauge", "Whether each service of the host is ready (1) or not (0).");
    // Writes 1 or 0 for each service, in the order the status lists them.
    for (const ServiceState& service : status.services)
        out.sample("pluginserver_service_up", service.ok ? 1 : 0, label("service", service.name));
    if (counts)
        renderRuns(out, *counts);
    // A value of -1 means mail goes by SMTP, and then the outbox families are left out entirely
    // instead of reporting zero.
    if (status.outboxMails >= 0) {
        out.family("pluginserver_outbox_mails", "gauge", "Mails in the outbox folder.");
        out.sample("pluginserver_outbox_mails", double(status.outboxMails));
        out.family("pluginserver_outbox_bytes", "gauge", "Size of the mails in the outbox folder.");
        out.sample("pluginserver_outbox_bytes", double(status.outboxBytes));
    }
    // A summary with only its sum and count and no quantiles; the average read time is the sum
    // divided by the count.
    out.family("pluginserver_eventdb_read_seconds", "summary",
               "Time the event database took for the counting reads of reports since the host started.");
    out.sample("pluginserver_eventdb_read_seconds_sum", status.eventReadSeconds);
    out.sample("pluginserver_eventdb_read_seconds_count", double(status.eventReads));
    out.family("pluginserver_eventdb_read_failures_total", "counter",
               "Counting reads of the event database that failed since the host started.");
    out.sample("pluginserver_eventdb_read_failures_total", double(status.eventReadFailures));
    out.family("pluginserver_relay_stations", "gauge", "Other stations of the site.");
    // The station counts are ints, converted to double for the sample.
    out.sample("pluginserver_relay_stations", status.relayStations);
    out.family("pluginserver_relay_stations_reachable", "gauge", "Other stations whose relay port answers now.");
    out.sample("pluginserver_relay_stations_reachable", status.relayStationsReachable);
    return out.text();
}
