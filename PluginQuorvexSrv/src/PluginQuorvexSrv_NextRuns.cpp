// "QueryNextRuns": when each schedule of a subscription runs next and which data it reports; of a
// stored subscription ("ExportConfigId"), of one a client is still editing ("Subscription"), or of
// every stored one at once ("AllSubscriptions").

#include "PluginQuorvexSrv.h"

#include "IReportConfigManager.h"
#include "NextRuns.h"
#include "PluginQuorvexCommon.h"
#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "VCAScheduledTaskRunner.h"

#include <QHash>

#include <cmath>

namespace Key = PluginQuorvexCommon::Key;
namespace Code = PluginQuorvexCommon::Code;

namespace {
constexpr int kDefaultCount = PluginQuorvexCommon::Request::DefaultNextRunsCount;
constexpr int kMaxCount = PluginQuorvexCommon::Request::MaxNextRunsCount;
}

void PluginQuorvexSrv::HandleQueryNextRuns(const QVariant& params, const RequestSenderInfo& /*sender*/,
                                           ResponseCallback callback)
{
    static const char func[] = "PluginQuorvexSrv::HandleQueryNextRuns";
    const QString name = QString::fromLatin1(PluginQuorvexCommon::Request::QueryNextRuns);
    const QVariantMap request = params.toMap();
    const QVariant idValue = request.value(Key::ExportConfigId);
    const QString id = idValue.toString();
    const bool unsaved = request.contains(Key::Subscription);
    const bool all = request.value(Key::AllSubscriptions).toBool();
    if (params.type() != QVariant::Map || (!unsaved && !all && (idValue.type() != QVariant::String || id.isEmpty()))) {
        QS_LOG(LogError, "%s, request data must be a map with a non-empty \"%s\" text or a \"%s\" map.", func,
               Key::ExportConfigId, Key::Subscription);
        callback(true, QString::fromLatin1(Code::InvalidData), name, QVariant());
        return;
    }
    int count = kDefaultCount;
    if (request.contains(Key::Count)) {
        // JSON numbers arrive as doubles: only whole numbers in range count.
        const QVariant value = request.value(Key::Count);
        bool ok = false;
        const double number = value.toDouble(&ok);
        const bool numeric = value.type() == QVariant::Int || value.type() == QVariant::LongLong
            || value.type() == QVariant::Double;
        if (!numeric || !ok || number != std::floor(number) || number < 1 || number > kMaxCount) {
            QS_LOG(LogError, "%s, \"%s\" must be a whole number from 1 to %d, not %s.", func, Key::Count, kMaxCount,
                   value.toString().toLocal8Bit().constData());
            callback(true, QString::fromLatin1(Code::InvalidData), name, QVariant());
            return;
        }
        count = int(number);
    }
    if (unsaved) {
        // Nothing of it is stored or scheduled: its tasks are made for the answer and dropped.
        const QVariant subscription = request.value(Key::Subscription);
        if (!IsValidSubscription(func, name, subscription, callback))
            return;
        ReportConfig config;
        config.fromMap(subscription);
        const QVariantMap answer { { Key::ExportConfigId, config.getID() },
                                   { Key::Schedules, NextRuns::OfSchedules(config, NextRuns::PlanningTasks(config), count) } };
        callback(true, QString::fromLatin1(Code::Success), name, answer);
        return;
    }
    if (all) {
        // A list of every subscription with its next runs: the runner's tasks taken apart by
        // subscription once, not looked through once per subscription.
        QHash<QString, QList<QSharedPointer<BasicScheduledTask>>> tasksOf;
        for (const QSharedPointer<BasicScheduledTask>& task : m_spTaskRunner->GetTaskList()) {
            if (task)
                tasksOf[task->GetID()].append(task);
        }
        QVariantList subscriptions;
        for (const ReportConfig& config : m_spReportConfigManager->GetReportConfigList())
            subscriptions.append(QVariantMap {
                { Key::ExportConfigId, config.getID() },
                { Key::Schedules, NextRuns::OfSchedules(config, tasksOf.value(config.getID()), count) } });
        callback(true, QString::fromLatin1(Code::Success), name, QVariantMap { { Key::Subscriptions, subscriptions } });
        return;
    }
    const ReportConfig* config = m_spReportConfigManager->GetConfig(id);
    if (!config) {
        QS_LOG(LogError, "%s, report config is not found: %s", func, id.toLocal8Bit().constData());
        callback(true, QString::fromLatin1(Code::ConfigNotFound), name, QVariant());
        return;
    }
    const QVariantMap answer { { Key::ExportConfigId, id },
                               { Key::Schedules, NextRuns::OfSchedules(*config, m_spTaskRunner->GetTaskList(), count, true) } };
    callback(true, QString::fromLatin1(Code::Success), name, answer);
}
