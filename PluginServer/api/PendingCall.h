#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <condition_variable>
#include <mutex>

// The replies of one client request, filled on the event-loop thread and read on the HTTP one.
struct PendingCall
{
    std::mutex mutex;
    std::condition_variable changed;
    QJsonArray replies;
    bool final = false;
    QString failure; // set when the call cannot be answered at all
    // A host service's answer (the plug-in's are its replies).
    int status = 200;
    QJsonObject body;
};

// A host service's answer ends its call.
inline void finishCall(PendingCall& call, int status, const QJsonObject& body)
{
    std::lock_guard<std::mutex> lock(call.mutex);
    call.status = status;
    call.body = body;
    call.final = true;
    call.changed.notify_all();
}
