// The clients' requests: listing, adding, changing and deleting subscriptions, reports on
// demand, test mails, and the area report another station asks for.

#include "PluginQuorvexSrv.h"

#include "IMailman.h"
#include "IRawDataObject.h"
#include "IReportConfigManager.h"
#include "IResponser.h"
#include "ISerializationStorer.h"
#include "PluginQuorvexCommon.h"
#include "QuorvexSrvLog.h"
#include "ReportConfig.h"
#include "ReportRun.h"
#include "ScheduleClock.h"
#include "SubscriptionCheck.h"
#include "VCAExportCollector.h"
#include "VCAScheduledTaskRunner.h"

#include <QDataStream>
#include <QDateTime>
#include <QNetworkInterface>

#include <exception>
#include <memory>

namespace Key = PluginQuorvexCommon::Key;
namespace Code = PluginQuorvexCommon::Code;

namespace {

// Turns a result-code constant from PluginQuorvexCommon::Code into the text that every callback in
// this file sends as its code.
QString code(const char* value)
{
    return QString::fromLatin1(value);
}

// Request data that cannot be a subscription map is answered with "-8".
bool hasSubscriptionData(const char* func, const QString& name, const QVariant& params,
                         const ResponseCallback& callback)
{
    // A map, or anything Qt can convert to one, passes; an absent or null value, or one that
    // cannot convert, is refused before any handler reads fields from it.
    if (params.isValid() && !params.isNull() && params.canConvert<QVariantMap>())
        return true;
    QS_LOG(LogError, "%s, request data is null or invalid.", func);
    // The final reply has already gone out with the invalid-data code and no payload, so a caller
    // that sees false must return without answering again.
    callback(true, code(Code::InvalidData), name, QVariant());
    return false;
}

// A stored blob's bytes as they were, written back unchanged under another key.
class RawBlob : public IRawDataObject
{
public:
    // Keeps its own reference to the bytes to write, so the backup still holds them after the
    // manager forgets its copy.
    explicit RawBlob(const QByteArray& bytes)
        : m_bytes(bytes)
    {
    }
    // Reading does nothing: a backup is only written through this type and is never read back
    // through it.
    void ReadDataFromDataStream(QDataStream& /*stream*/) override {}
    void WriteDataToDataStream(QDataStream& stream) const override
    {
        // The bytes go out raw, without the length prefix that operator<< would add, so the backup
        // is byte for byte the blob that was read; a short write sets the stream's status to
        // failed.
        if (stream.writeRawData(m_bytes.constData(), m_bytes.size()) != m_bytes.size())
            stream.setStatus(QDataStream::WriteFailed);
    }

private:
    QByteArray m_bytes;
};

} // namespace

// Dispatches an asynchronous request by name through a fixed table of member handlers; each
// handler answers through the callback, and the wrapper here makes sure the client gets exactly
// one failure answer if a handler throws before replying.
void PluginQuorvexSrv::Request(const QString& name, const QVariant& params, const RequestSenderInfo& sender,
                               ResponseCallback callback)
{
    static const char func[] = "PluginQuorvexSrv::Request";
    QS_LOG(LogTrace, "%s, Enter", func);
    // A missing callback becomes a no-op, so handlers and the catch blocks below can call it
    // without checking.
    if (!callback)
        callback = [](bool, const QString&, const QString&, const QVariant&) {};
    using Handler = void (PluginQuorvexSrv::*)(const QVariant&, const RequestSenderInfo&, ResponseCallback);
    // The table is built once; a name is compared with each entry in order, and the first match
    // handles the request.
    static const struct
    {
        const char* name;
        Handler handler;
    } handlers[] = {
        { PluginQuorvexCommon::Request::LoadExportConfig, &PluginQuorvexSrv::HandleLoadExportConfig },
        { PluginQuorvexCommon::Request::SendTestEmail, &PluginQuorvexSrv::HandleSendTestMail },
        { PluginQuorvexCommon::Request::SendReportNow, &PluginQuorvexSrv::HandleSendReportNow },
        { PluginQuorvexCommon::Request::AddReportConfig, &PluginQuorvexSrv::HandleAddReportConfig },
        { PluginQuorvexCommon::Request::DeleteReportConfig, &PluginQuorvexSrv::HandleDeleteReportConfig },
        { PluginQuorvexCommon::Request::UpdateReportConfig, &PluginQuorvexSrv::HandleUpdateeportConfig },
        { PluginQuorvexCommon::Request::QueryNextRuns, &PluginQuorvexSrv::HandleQueryNextRuns },
        { PluginQuorvexCommon::Request::RunPastWindow, &PluginQuorvexSrv::HandleRunPastWindow },
    };
    // Nothing can be served before start-up has made the components.
    const bool initialised = m_spReportConfigManager && m_spTaskRunner;
    // A known name that arrives before start-up is not matched here, so it falls through to the
    // unsupported reply below, the same as an unknown name.
    for (const auto& entry : handlers) {
        if (name == QLatin1String(entry.name) && initialised) {
            // No exception may reach the host: a request that throws is answered "-1" unless it
            // has already been answered.
            const auto replied = std::make_shared<bool>(false);
            // The flag sits in a shared_ptr because the wrapper is copied into the handler and may
            // be kept by it for a later asynchronous reply; every copy sets the same flag.
            const ResponseCallback tracked = [replied, callback](bool final, const QString& resultCode,
                                                                 const QString& replyName, const QVariant& payload) {
                *replied = true;
                callback(final, resultCode, replyName, payload);
            };
            // The table's member-function pointer is called on this object, with the wrapper in
            // place of the client's callback.
            try {
                (this->*entry.handler)(params, sender, tracked);
            } catch (const std::exception& error) {
                QS_LOG(LogError, "%s, request %s failed: %s", func, name.toLocal8Bit().constData(), error.what());
                // A handler that replied and then threw gets only a log line, so the client never
                // sees a second final answer.
                if (!*replied)
                    callback(true, code(Code::Failure), name, QVariant());
            } catch (...) {
                QS_LOG(LogError, "%s, request %s failed", func, name.toLocal8Bit().constData());
                if (!*replied)
                    callback(true, code(Code::Failure), name, QVariant());
            }
            QS_LOG(LogTrace, "%s, Leave", func);
            return;
        }
    }
    QS_LOG(LogUnsupported, "%s, not support request (%s)", func, name.toLocal8Bit().constData());
    // Unknown or early requests are answered with the failure code and an empty reply name rather
    // than the requested one.
    if (callback)
        callback(true, code(Code::Failure), QString(), QVariant());
    QS_LOG(LogTrace, "%s, Leave", func);
}

// Guards every handler that writes the list: without a serialization storer nothing can be
// persisted, so the client gets the store-failed code and the handler must stop.
bool PluginQuorvexSrv::HasStore(const char* func, const QString& name, const ResponseCallback& callback)
{
    if (m_pSerializationStorer)
        return true;
    QS_LOG(LogError, "%s, ISerializationStorer is empty.", func);
    callback(true, code(Code::StoreFailed), name, QVariant());
    return false;
}

// Wraps StoreConfigList with the client reply; on false the caller must put the manager's list
// back itself, as the add, delete and update handlers do with the copy they took.
bool PluginQuorvexSrv::StoreConfigs(const char* func, const QString& name, const ResponseCallback& callback)
{
    if (StoreConfigList(func))
        return true;
    callback(true, code(Code::StoreFailed), name, QVariant());
    return false;
}

bool PluginQuorvexSrv::StoreConfigList(const char* func)
{
    // A blob that could not be read whole, or of another format, is never replaced in place:
    // its bytes go to a blob of their own beside it first, named with the time.
    const QByteArray blobToKeep = m_spReportConfigManager->BlobToKeep();
    // BlobToKeep is empty after a normal read, so usually only the main write below happens.
    if (!blobToKeep.isEmpty()) {
        // The key is the serial key, a dot, the local time down to milliseconds and ".bak", so
        // backups made at different moments never share a key.
        const QString backupKey = m_serialKey + QLatin1Char('.')
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmsszzz")) + QStringLiteral(".bak");
        RawBlob backup(blobToKeep);
        // If the backup cannot be written, the main blob is left as it is and the caller reports a
        // store failure.
        if (!m_pSerializationStorer->StoreAsSerialData(m_pluginId, backupKey, &backup)) {
            QS_LOG(LogError, "%s, cannot keep the stored report configs as %s; they are not replaced.", func,
                   backupKey.toLocal8Bit().constData());
            return false;
        }
        QS_LOG(LogError, "%s, kept the stored report configs (%d bytes) as %s before replacing them.", func,
               int(blobToKeep.size()), backupKey.toLocal8Bit().constData());
        // Forgotten only once the backup has been written; a failed backup returns before this
        // line.
        m_spReportConfigManager->ForgetBlobToKeep();
    }
    // The manager serializes its whole list under the plug-in's key, replacing what was stored
    // there.
    if (m_pSerializationStorer->StoreAsSerialData(m_pluginId, m_serialKey, m_spReportConfigManager.data()))
        return true;
    QS_LOG(LogError, "%s, StoreAsSerialData fail.", func);
    return false;
}

bool PluginQuorvexSrv::RetrieveConfigList(bool* nothingStored)
{
    // Clears what the previous read noted, so ReadNothingStored below describes only this read.
    m_spReportConfigManager->ForgetLastRead();
    const bool read =
        m_pSerializationStorer->RetrieveFromSerialData(m_pluginId, m_serialKey, m_spReportConfigManager.data());
    // The store answers false for a key it has no blob for, after handing over an empty one.
    const bool empty = m_spReportConfigManager->ReadNothingStored();
    if (nothingStored)
        *nothingStored = empty;
    // An empty store counts as loaded: there is nothing to read, and the empty list in memory
    // already matches it.
    m_configListLoaded = read || empty;
    return m_configListLoaded;
}

void PluginQuorvexSrv::HandleLoadExportConfig(const QVariant& params, const RequestSenderInfo& /*sender*/,
                                              ResponseCallback callback)
{
    static const char func[] = "PluginQuorvexSrv::HandleLoadExportConfig";
    const QString name = QString::fromLatin1(PluginQuorvexCommon::Request::LoadExportConfig);
    if (!HasStore(func, name, callback))
        return;
    const QStringList clientList = params.toMap().value(Key::MacAddrs).toStringList();
    // The client is on the same system only if its set of addresses equals the server's exactly;
    // one extra or missing interface makes this false.
    const bool sameSystem = isClientSameSystem(QSet<QString>(clientList.begin(), clientList.end()));
    // The list in memory is what is stored: every change is written through. Only a list that
    // could not be read is read again.
    if (!m_configListLoaded && !RetrieveConfigList())
        QS_LOG(LogError, "%s, RetrieveFromSerialData fail. Use default value.", func);
    // The list comes from memory, which after a failed read holds whatever the manager had before.
    const QVariantMap payload { { Key::ExportConfigList, m_spReportConfigManager->GetReportConfigMaps() },
                                { Key::ClientServerOnSameSystem, sameSystem } };
    callback(true, code(Code::Success), name, payload);
}

QSet<QString> PluginQuorvexSrv::getMacAddressList()
{
    QSet<QString> addresses;
    // Loopback interfaces are skipped; an interface with no hardware address adds an empty string,
    // which the client's set must then contain too for the sets to be equal.
    for (const QNetworkInterface& networkInterface : QNetworkInterface::allInterfaces()) {
        if (!networkInterface.flags().testFlag(QNetworkInterface::IsLoopBack))
            addresses.insert(networkInterface.hardwareAddress());
    }
    return addresses;
}

bool PluginQuorvexSrv::isClientSameSystem(const QSet<QString>& clientAddresses)
{
    return clientAddresses == getMacAddressList();
}

bool PluginQuorvexSrv::IsValidSubscription(const char* func, const QString& name, const QVariant& params,
                                           ResponseCallback callback, const QVariantMap& stored)
{
    SubscriptionCheck::Problem problem;
    // stored is the subscription as it is kept now, or an empty map when none is stored; the check
    // is given it so an update can be judged against the stored one.
    if (SubscriptionCheck::check(params, &problem, stored))
        return true;
    RefuseSubscription(func, name, problem, callback);
    return false;
}

void PluginQuorvexSrv::RefuseSubscription(const char* func, const QString& name,
                                          const SubscriptionCheck::Problem& problem, ResponseCallback callback)
{
    QS_LOG(LogError, "%s, %s refused: \"%s\" %s", func, name.toLocal8Bit().constData(),
           problem.key.toLocal8Bit().constData(), problem.reason.toLocal8Bit().constData());
    // The refusal carries the offending key and the reason, so the client can point at the field
    // it has to change.
    callback(true, code(Code::InvalidData), name,
             QVariantMap { { QStringLiteral("invalidKey"), problem.key }, { QStringLiteral("reason"), problem.reason } });
}

void PluginQuorvexSrv::HandleAddReportConfig(const QVariant& params, const RequestSenderInfo& /*sender*/,
                                             ResponseCallback callback)
{
    static const char func[] = "PluginQuorvexSrv::HandleAddReportConfig";
    const QString name = QString::fromLatin1(PluginQuorvexCommon::Request::AddReportConfig);
    if (!HasStore(func, name, callback))
        return;
    // The data must be a map before the subscription check runs; the id is checked afterwards
    // because uniqueness needs the manager.
    if (!hasSubscriptionData(func, name, params, callback) || !IsValidSubscription(func, name, params, callback))
        return;
    const QString id = params.toMap().value(Key::ExportConfigId).toString();
    // An empty id, or one already stored, is refused; changes to an existing subscription must go
    // through UpdateReportConfig.
    if (id.isEmpty() || m_spReportConfigManager->GetConfig(id)) {
        RefuseSubscription(func, name,
                           { QLatin1String(Key::ExportConfigId),
                             id.isEmpty() ? QStringLiteral("must not be empty")
                                          : QStringLiteral("a subscription with this id exists; change it with %1")
                                                .arg(QLatin1String(PluginQuorvexCommon::Request::UpdateReportConfig)) },
                           callback);
        return;
    }
    // A change that cannot be stored is not made: memory and tasks stay as the stored list says.
    const QList<ReportConfig> before = m_spReportConfigManager->GetReportConfigList();
    // Added before storing because the manager serializes its own list; if the store fails, the
    // copy taken above is put back.
    m_spReportConfigManager->AddConfig(params);
    if (!StoreConfigs(func, name, callback)) {
        m_spReportConfigManager->RestoreReportConfigList(before);
        return;
    }
    ReportConfig config;
    config.fromMap(params);
    // The task runner gets a ReportConfig built from the same request map, only after the store
    // succeeded, so a failed store leaves no task scheduled.
    AddConfigToTaskRunner(config, true);
    callback(true, code(Code::Success), name, params);
}

void PluginQuorvexSrv::HandleDeleteReportConfig(const QVariant& params, const RequestSenderInfo& /*sender*/,
                                                ResponseCallback callback)
{
    static const char func[] = "PluginQuorvexSrv::HandleDeleteReportConfig";
    const QString name = QString::fromLatin1(PluginQuorvexCommon::Request::DeleteReportConfig);
    if (!HasStore(func, name, callback))
        return;
    if (!hasSubscriptionData(func, name, params, callback))
        return;
    const QVariantMap request = params.toMap();
    const QString id = request.value(Key::ExportConfigId).toString();
    // ScheduleType 0 clears frequent and daily, 1 weekly, 2 monthly, and 3 deletes the whole
    // subscription; any other value clears no flag.
    const int kind = request.value(Key::ScheduleType).toInt();
    // Taken before GetConfig, whose pointer writes into the list without detaching it from a copy.
    const QList<ReportConfig> before = m_spReportConfigManager->GetReportConfigList();
    // The pointer refers into the manager's list, so fromMap below changes the stored subscription
    // in place.
    ReportConfig* config = m_spReportConfigManager->GetConfig(id);
    if (!config) {
        QS_LOG(LogError, "%s, report config is not found.", func);
        callback(true, code(Code::ConfigNotFound), name, QVariant());
        return;
    }
    QVariantMap map = config->toMap();
    bool anyScheduleLeft = false;
    if (kind != 3) {
        switch (kind) {
        case 0:
            map.insert(Key::FrequentlyReport, false);
            map.insert(Key::DailyReport, false);
            break;
        case 1:
            map.insert(Key::WeeklyReport, false);
            break;
        case 2:
            map.insert(Key::MonthlyReport, false);
            break;
        default:
            break;
        }
        // A subscription left with no schedule switched on is deleted outright. Example: one with
        // only weekly on, asked with kind 1, ends with none on and is removed.
        anyScheduleLeft = map.value(Key::FrequentlyReport).toBool() || map.value(Key::DailyReport).toBool()
            || map.value(Key::WeeklyReport).toBool() || map.value(Key::MonthlyReport).toBool();
    }
    if (anyScheduleLeft)
        config->fromMap(map);
    else
        m_spReportConfigManager->DeleteConfig(id);
    // The tasks change only once the new list is stored.
    if (!StoreConfigs(func, name, callback)) {
        m_spReportConfigManager->RestoreReportConfigList(before);
        return;
    }
    // All tasks of the id go first, then one set is made from what remains, so a cleared schedule
    // stops running.
    m_spTaskRunner->DeleteTask(id);
    if (anyScheduleLeft) {
        ReportConfig remaining;
        remaining.fromMap(map);
        AddConfigToTaskRunner(remaining, true);
    } else if (m_pRunRecorder) {
        // Only a full delete drops the run recorder's schedule cursors for the id; a partial
        // delete keeps them.
        m_pRunRecorder->RemoveScheduleCursors(m_pluginId, id);
    }
    callback(true, code(Code::Success), name, params);
}

void PluginQuorvexSrv::HandleUpdateeportConfig(const QVariant& params, const RequestSenderInfo& /*sender*/,
                                               ResponseCallback callback)
{
    static const char func[] = "PluginQuorvexSrv::HandleUpdateeportConfig";
    const QString name = QString::fromLatin1(PluginQuorvexCommon::Request::UpdateReportConfig);
    if (!HasStore(func, name, callback))
        return;
    const QString id = params.toMap().value(Key::ExportConfigId).toString();
    // A subscription's own listing sent back is taken, whatever older rules it was stored under.
    const ReportConfig* stored = m_spReportConfigManager->GetConfig(id);
    // An id that is not stored passes an empty map here; UpdateConfig below then fails, and the
    // client gets the store-failed code rather than not-found.
    if (!IsValidSubscription(func, name, params, callback, stored ? stored->toMap() : QVariantMap()))
        return;
    const QList<ReportConfig> before = m_spReportConfigManager->GetReportConfigList();
    if (!m_spReportConfigManager->UpdateConfig(id, params)) {
        QS_LOG(LogError, "%s, Update config fail, export config id doesn't exist: %s", func,
               id.toLocal8Bit().constData());
        callback(true, code(Code::StoreFailed), name, QVariant());
        return;
    }
    if (!StoreConfigs(func, name, callback)) {
        m_spReportConfigManager->RestoreReportConfigList(before);
        return;
    }
    // As with delete, the tasks are rebuilt only after the stored list has the change.
    m_spTaskRunner->DeleteTask(id);
    ReportConfig config;
    config.fromMap(params);
    AddConfigToTaskRunner(config, true);
    callback(true, code(Code::Success), name, params.toMap());
}

// Reports the current period of one schedule kind at once: start is where that period begins, and
// asked is its end.
void PluginQuorvexSrv::HandleSendReportNow(const QVariant& params, const RequestSenderInfo& /*sender*/,
                                           ResponseCallback callback)
{
    const QVariantMap request = params.toMap();
    const QString id = request.value(Key::ExportConfigId).toString();
    const int kind = request.value(Key::ScheduleType).toInt();
    const ReportConfig* config = m_spReportConfigManager->GetConfig(id);
    // Only kinds 0 to 2 are served, and only for a stored id; the refusal carries an empty reply
    // name.
    if (!config || kind < 0 || kind > 2) {
        callback(true, code(Code::Failure), QString(), QVariant());
        return;
    }

    const QDateTime now = ScheduleClock::CurrentDateTime();
    // A time frame is reported by its latest occurrence that has begun (one that runs past
    // midnight stopped at now): until today's begins, that is yesterday's, as if asked a day
    // earlier.
    QDateTime asked = now;
    // Example: with a frame starting 22:00, a request at 09:00 is handled as if made at 09:00 the
    // day before, while one at 22:30 keeps today; exactly at 22:00 the day before is still used,
    // since the test is <=.
    if (config->HasSpecifyTimeFrame() && now.time() <= config->getSpecifyStartTime())
        asked = now.addDays(-1);
    const QDate today = asked.date();
    QDateTime start = asked;
    if (kind == 1) {
        // Days above 7 count on through the next week, as the weekly schedule counts them.
        const int storedDay = config->getWeeklyReportDay();
        // Example: stored day 9 becomes (9-1)%7+1 = 2, Tuesday in Qt's numbering where Monday is
        // 1; days 1 to 7 stay as they are.
        const int weekday = storedDay > 7 ? (storedDay - 1) % 7 + 1 : storedDay;
        const int todayWeekday = today.dayOfWeek();
        // Steps back to the latest such weekday, today included, keeping asked's time of day.
        // Example: asked on Friday (5) for day 2 goes back 3 days; asked on Monday (1) for day 5
        // goes back 7-(5-1) = 3 days to the Friday before.
        start = asked.addDays(todayWeekday >= weekday ? -(todayWeekday - weekday) : -(7 - (weekday - todayWeekday)));
    } else if (kind == 2) {
        const int monthlyType = config->getMonthlyReportType();
        if (monthlyType == PluginQuorvexCommon::CalendarMonth || monthlyType == PluginQuorvexCommon::CalendarMonthAlt) {
            // Calendar months start at midnight on the 1st of asked's month.
            start = QDateTime(QDate(today.year(), today.month(), 1), QTime(0, 0));
        } else {
            const int day = config->getMonthlyReportDay();
            // Other months start on the stored day; before that day the previous month is used,
            // and the day is cut to the month's length. Example: day 31 asked on the 10th uses the
            // previous month, and if it has 30 days the start is the 30th.
            const QDate base = today.day() < day ? today.addMonths(-1) : today;
            start = QDateTime(QDate(base.year(), base.month(), qMin(day, base.daysInMonth())), QTime(0, 0));
        }
    }
    // For kind 0 the start equals asked; now is passed separately as the moment the request was
    // actually made.
    GenerateReport(start, asked, id, kind, callback, QString(), now);
}

void PluginQuorvexSrv::HandleSendTestMail(const QVariant& params, const RequestSenderInfo& sender,
                                          ResponseCallback callback)
{
    static const char func[] = "PluginQuorvexSrv::HandleSendTestMail";
    if (!params.isValid() || params.type() != QVariant::Map) {
        QS_LOG(LogError, "%s, Invalid request parameters", func);
        callback(true, code(Code::Failure), QStringLiteral("Invalid request parameters"), QVariant());
        return;
    }
    const QVariantMap request = params.toMap();
    bool showRawData = false;
    bool showChart = false;
    int chartFormat = 0;
    // Only ExportCSV and ExportChart entries switch on raw data or a chart; with several chart
    // entries the last one's format is used.
    for (const QVariant& group : request.value(Key::ReportTypeGroup).toList()) {
        const QVariantMap entry = group.toMap();
        const QString exportType = entry.value(Key::ExportType).toString();
        if (exportType == QLatin1String("ExportCSV")) {
            showRawData = true;
        } else if (exportType == QLatin1String("ExportChart")) {
            showChart = true;
            chartFormat = entry.value(Key::ChartFormat).toInt();
        }
    }
    const QVariantMap settings {
        { QStringLiteral("SenderName"), request.value(Key::SenderName).toString() },
        { QStringLiteral("FromAddress"), request.value(Key::SenderMailAddr).toString() },
        { QStringLiteral("ToAddresses"), request.value(Key::ReceiverMailAddrs).toStringList() },
        { QStringLiteral("ReportTime"), request.value(Key::DailyReportTime).toString() },
        { QStringLiteral("ShowReportRawData"), showRawData },
        { QStringLiteral("ShowReportChart"), showChart },
        { QStringLiteral("ChartFormat"), chartFormat },
    };
    // The host's record of the test mail, when it keeps one: no data window and no files, only
    // what became of the mail to each receiver.
    QSharedPointer<ReportRunRecord> record;
    if (m_pRunRecorder) {
        // The test run has no data window, so both times are null QDateTime values.
        const QString runId = m_pRunRecorder->RunStarted(
            m_pluginId, request.value(Key::ExportConfigId).toString(), request.value(Key::ReportName).toString(),
            QLatin1String(IRunRecorder::TriggerTestMail), QDateTime(), QDateTime());
        // An empty run id means no record is kept; the mail is still sent.
        if (!runId.isEmpty()) {
            record = QSharedPointer<ReportRunRecord>::create(m_pRunRecorder, runId);
            // Synchronously before the hand-over: the host ties the mail it is given next to this run.
            m_pRunRecorder->MailHandingOver(runId);
        }
    }
    const bool handedOver = m_spMailman
        && m_spMailman->SendTestMail(sender.clientId, settings,
                                     [this, callback, record](bool success, bool final, const QString& resultCode) {
                                         // Only the final step ends the record, counted as success
                                         // only when the mailman reports success with the code
                                         // "0".
                                         if (final && record)
                                             record->End(success && resultCode == QLatin1String("0"));
                                         SendTestMailResponse(success, final, resultCode, callback);
                                     });
    // Without a mailman, or when SendTestMail declines, the record ends as failed and the client
    // gets the failure code at once.
    if (!handedOver) {
        if (record)
            record->End(false);
        QS_LOG(LogError, "%s, SendTestMail() failed", func);
        callback(true, code(Code::Failure), QStringLiteral("SendTestMail() failed"), QVariant());
    }
}

void PluginQuorvexSrv::SendTestMailResponse(bool success, bool final, const QString& resultCode,
                                            ResponseCallback callback)
{
    if (callback)
        callback(final, success ? resultCode : code(Code::Failure), QString(), QVariant());
}

// Synchronous requests are answered through responser; only QueryReportOfArea is served, and for
// any other name no result is set here.
void PluginQuorvexSrv::RequestBlock(const QString& name, const QVariant& params, const RequestSenderInfo& /*sender*/,
                                    IResponser& responser)
{
    static const char func[] = "PluginQuorvexSrv::RequestBlock";
    QS_LOG(LogTrace, "%s, Enter", func);
    if (name == QLatin1String(PluginQuorvexCommon::Request::QueryReportOfArea)) {
        // As in Request, no exception reaches the host: a throwing query is answered with the
        // failure code.
        try {
            QueryReportOfArea(name, params, responser);
        } catch (const std::exception& error) {
            QS_LOG(LogError, "%s, request %s failed: %s", func, name.toLocal8Bit().constData(), error.what());
            responser.SetResult(code(Code::Failure), QString());
        } catch (...) {
            QS_LOG(LogError, "%s, request %s failed", func, name.toLocal8Bit().constData());
            responser.SetResult(code(Code::Failure), QString());
        }
    }
    QS_LOG(LogTrace, "%s, Leave", func);
}

void PluginQuorvexSrv::QueryReportOfArea(const QString& name, const QVariant& params, IResponser& responser)
{
    static const char func[] = "PluginQuorvexSrv::RequestBlock";
    const QVariantList items = params.toList();
    // The list must hold exactly seven items, read in this order: a start and an end date, the
    // area, a start and an end time, then two integers passed on to the collector as they are.
    if (params.type() != QVariant::List || items.size() != 7) {
        QS_LOG(LogError, "%s, Request of %s's parameters error", func, name.toLocal8Bit().constData());
        responser.SetResult(code(Code::Failure), QString());
    } else if (!m_spVcaExpCollector) {
        QS_LOG(LogError, "%s, Request of %s before the plug-in started", func, name.toLocal8Bit().constData());
        responser.SetResult(code(Code::Failure), QString());
    } else {
        AreaInfo areaInfo;
        areaInfo.fromVariant(items.at(2));
        AreaReport report;
        if (m_spVcaExpCollector->QueryReportOfArea(items.at(0).toDate(), items.at(1).toDate(), items.at(3).toTime(),
                                                   items.at(4).toTime(), items.at(5).toInt(), areaInfo, report,
                                                   items.at(6).toInt())) {
            // The data is set only on success; a failure sets the code and a message, and no data.
            responser.SetResult(code(Code::Success), QString());
            responser.SetData(report.toVariant());
        } else {
            // The asking station names the area as not reported rather than showing it empty.
            QS_LOG(LogError, "%s, the counts of area %s could not be read", func,
                   areaInfo.areaID.toLocal8Bit().constData());
            responser.SetResult(code(Code::Failure),
                                QStringLiteral("its station could not read the counts from its event database"));
        }
    }
}
