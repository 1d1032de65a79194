#pragma once

#include <QString>

#include <functional>
#include <memory>

class FailureNotices;
class RunRecorder;
class RunResender;
struct RunRequestResult;
struct SiteRunSettings;
class TunnelClient;

// What happens after a report run: what became of its mail, recorded with the run; its failed
// deliveries sent again; failure notices to the subscription's sender. Made and torn down as
// one: it joins the mail service and the ledger, both of which must outlive it.
class RunDeliveries
{
public:
    // Without a recorder (no ledger) nothing is recorded, sent again or noticed.
    RunDeliveries(RunRecorder* recorder, TunnelClient* mail, const SiteRunSettings& settings);
    ~RunDeliveries();
    RunDeliveries(const RunDeliveries&) = delete;
    RunDeliveries& operator=(const RunDeliveries&) = delete;

    bool canResend() const { return m_resender != nullptr; }
    // On the event-loop thread; done is called there once.
    void resend(const QString& runId, std::function<void(const RunRequestResult& result)> done);

private:
    void observeMail();

    RunRecorder* m_recorder;
    TunnelClient* m_mail;
    std::unique_ptr<RunResender> m_resender;
    std::unique_ptr<FailureNotices> m_notices;
};
