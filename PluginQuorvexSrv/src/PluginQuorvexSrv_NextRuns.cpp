// "QueryNextRuns": when each schedule of a subscription runs next and which data it reports.

#include "PluginQuorvexSrv.h"

#include "IReportConfigManager.h"
#include "NextRuns.h"
#include "PluginQuorvexCommon.h"
#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "VCAScheduledTaskRunner.h"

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
    if (params.type() != QVariant::Map || idValue.type() != QVariant::String || id.isEmpty()) {
        QS_LOG(LogError, "%s, request data must be a map with a non-empty \"%s\" text.", func, Key::ExportConfigId);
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
    const ReportConfig* config = m_spReportConfigManager->GetConfig(id);
    if (!config) {
        QS_LOG(LogError, "%s, report config is not found: %s", func, id.toLocal8Bit().constData());
        callback(true, QString::fromLatin1(Code::ConfigNotFound), name, QVariant());
        return;
    }
    const QVariantMap answer { { Key::ExportConfigId, id },
                               { Key::Schedules, NextRuns::OfSchedules(*config, m_spTaskRunner->GetTaskList(), count) } };
    callback(true, QString::fromLatin1(Code::Success), name, answer);
}
