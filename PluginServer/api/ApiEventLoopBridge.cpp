// The bridge between a connection's thread and the event loop: work is queued to the loop and the
// connection waits, up to the reply time, for its final answer.
#include "ClientApiServer.h"

#include "ApiReplies.h"
#include "IPluginObjectBase.h"
#include "PendingCall.h"
#include "VariantJson.h"

#include <httplib.h>

#include <chrono>

ClientApiServer::PluginAnswer ClientApiServer::callPlugin(const QString& name, const QVariant& params,
                                                          const QByteArray& client)
{
    // The client address is captured by value as a QString, and the work runs later on the event
    // loop while this connection thread blocks in waitOnEventLoop.
    return waitOnEventLoop(
        [this, name, params, clientAddress = QString::fromLatin1(client)](const std::shared_ptr<PendingCall>& call) {
            dispatch(call, name, params, clientAddress);
        },
        QStringLiteral("the report plug-in"));
}

ClientApiServer::PluginAnswer ClientApiServer::waitOnEventLoop(
    std::function<void(const std::shared_ptr<PendingCall>&)> work, const QString& servedBy)
{
    PluginAnswer result;
    auto call = std::make_shared<PendingCall>();
    {
        // Admission is decided under m_pendingMutex: a stopping host, or MaxWaitingRequests calls
        // already waiting, gets a 503 without touching the event loop; only the full case sets
        // retryLater.
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        if (m_stopping) {
            result.status = 503;
            result.failure = QStringLiteral("the host is stopping");
            return result;
        }
        if (m_pending.size() >= size_t(MaxWaitingRequests)) {
            result.status = 503;
            result.retryLater = true;
            result.failure = QStringLiteral("%1 requests are waiting for %2, the most it takes at a time; try again "
                                            "later")
                                 .arg(MaxWaitingRequests)
                                 .arg(servedBy);
            return result;
        }
        // Each admitted call stays in m_pending until this wait ends, so the set's size counts the
        // calls waiting at this moment.
        m_pending.insert(call);
    }
    result.reachedPlugin = true;
    // The queued lambda holds its own copy of the shared pointer, so the PendingCall stays alive
    // for a late plug-in reply after this wait has already returned on timeout.
    QMetaObject::invokeMethod(
        this, [call, work = std::move(work)] { work(call); }, Qt::QueuedConnection);

    std::unique_lock<std::mutex> lock(call->mutex);
    const bool answered = call->changed.wait_for(lock, std::chrono::seconds(m_replyTimeoutSeconds),
                                                 [&call] { return call->final || !call->failure.isEmpty(); });
    // Replies and body are copied while the call mutex is held, since the plug-in callback may
    // still append from the event loop.
    result.replies = call->replies;
    result.body = call->body;
    if (call->final)
        result.status = call->status;
    const QString failure = call->failure;
    const bool final = call->final;
    lock.unlock();
    {
        std::lock_guard<std::mutex> pendingLock(m_pendingMutex);
        m_pending.erase(call);
    }

    if (final)
        return result;
    // With no final reply, a failure text gives 503 and a timeout gives 504; an unloaded plug-in,
    // for example, gives 503 "the report plug-in is not loaded".
    result.status = !failure.isEmpty() || answered ? 503 : 504;
    result.failure = !failure.isEmpty() ? failure
        : answered ? QStringLiteral("%1 gave no final reply").arg(servedBy)
                   : QStringLiteral("no final reply within %1 s").arg(m_replyTimeoutSeconds);
    return result;
}

void ClientApiServer::dispatch(const std::shared_ptr<PendingCall>& call, const QString& name, const QVariant& params,
                               const QString& clientAddress)
{
    // The target is asked for on every call; null wakes the waiting thread at once with a failure
    // rather than letting it run to the timeout.
    IPluginObjectBase* plugin = m_target();
    if (!plugin) {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->failure = QStringLiteral("the report plug-in is not loaded");
        call->changed.notify_all();
        return;
    }
    RequestSenderInfo sender;
    sender.userName = QStringLiteral("api");
    sender.clientAddress = clientAddress;
    sender.clientId = this;
    plugin->Request(name, params, sender,
                    [call](bool final, const QString& code, const QString& replyName, const QVariant& payload) {
                        const QJsonObject reply { { QStringLiteral("final"), final },
                                                  { QStringLiteral("code"), code },
                                                  { QStringLiteral("name"), replyName },
                                                  { QStringLiteral("payload"), variantToJson(payload) } };
                        std::lock_guard<std::mutex> lock(call->mutex);
                        // Replies that arrive after the final one are dropped, so the waiter's
                        // list always ends with the final reply.
                        if (call->final)
                            return;
                        call->replies.append(reply);
                        call->final = final;
                        call->changed.notify_all();
                    });
}

void ClientApiServer::refuseFailedCall(httplib::Response& response, const char* func, const QByteArray& client,
                                       const PluginAnswer& result, bool withReplies)
{
    // Only the waiting-limit refusal carries Retry-After, telling the client to try again after
    // one second.
    if (result.retryLater)
        response.set_header("Retry-After", "1");
    // Our own failure text wins; otherwise the body's "error" field is used, and replies are
    // attached only when asked for and the call actually reached the plug-in.
    ApiReplies::refuseWith(response, func, client, result.status,
                           result.failure.isEmpty() ? result.body.value(QStringLiteral("error")).toString()
                                                    : result.failure,
                           withReplies && result.reachedPlugin ? &result.replies : nullptr);
}
