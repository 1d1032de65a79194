#include "RunDeliveries.h"

#include "FailureNotices.h"
#include "MailMessage.h"
#include "RunRecorder.h"
#include "RunRequestResult.h"
#include "RunResender.h"
#include "SiteConfig.h"
#include "TunnelClient.h"

RunDeliveries::RunDeliveries(RunRecorder* recorder, TunnelClient* mail, const SiteRunSettings& settings)
    : m_recorder(recorder)
    , m_mail(mail)
{
    if (!m_recorder)
        return;
    observeMail();
    m_resender = std::make_unique<RunResender>(&m_recorder->ledger(), m_mail);
    if (settings.failureNotices) {
        m_notices = std::make_unique<FailureNotices>(&m_recorder->ledger(), m_mail, settings.noticeIntervalMinutes);
        m_recorder->setFinishedHandler([notices = m_notices.get()](const RunRecord& run, const QString& address) {
            notices->runFinished(run, address);
        });
    }
}

RunDeliveries::~RunDeliveries()
{
    // Nothing may reach the notices or the re-sender once they are gone.
    if (m_recorder) {
        m_recorder->setFinishedHandler(nullptr);
        m_mail->setObserverSource(nullptr);
    }
}

void RunDeliveries::observeMail()
{
    // A report run's mail: the plug-in names its run just before handing the mail over. The
    // observer of a mail on its way holds the recorder only, which outlives the mail service's
    // answers.
    m_mail->setObserverSource([recorder = m_recorder](const QString& pluginId) {
        const QString runId = recorder->takeMailRun(pluginId);
        if (runId.isEmpty())
            return TunnelClient::DeliveryObserver();
        return TunnelClient::DeliveryObserver([recorder, runId](const MailMessage& message,
                                                               const MailDelivery& delivery) {
            recorder->recordMail(runId, message, RunResender::mailTargetsOf(message.to, delivery));
        });
    });
}

void RunDeliveries::resend(const QString& runId, std::function<void(const RunRequestResult& result)> done)
{
    if (!m_resender) {
        done(RunRequestResult::refused(RunRequestResult::Reason::NoLedger,
                                       QStringLiteral("this host keeps no record of report runs")));
        return;
    }
    m_resender->resend(runId, std::move(done));
}
