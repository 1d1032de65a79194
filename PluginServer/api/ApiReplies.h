#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace httplib {
struct Request;
struct Response;
}

// The client API's JSON answers and refusals, shared by its endpoints and its HTTP layer.
namespace ApiReplies {

void answer(httplib::Response& response, int status, const QJsonObject& body);

// Who sent a request, for the log.
QByteArray clientOf(const httplib::Request& request);

// Every answer but a success says why, to the client and in the log; replies are what the
// plug-in answered before the failure.
void refuseWith(httplib::Response& response, const char* func, const QByteArray& client, int status,
                const QString& message, const QJsonArray* replies = nullptr);

// {"error": message} as a body of its own, for answers httplib's handlers do not give.
QByteArray errorBody(const QString& message);

// The refusals of one endpoint's answer: refuseWith with its function and client filled in.
class Refusal
{
public:
    Refusal(httplib::Response& response, const char* func, const QByteArray& client)
        : m_response(response)
        , m_func(func)
        , m_client(client)
    {
    }

    void operator()(int status, const QString& message, const QJsonArray* replies = nullptr) const
    {
        refuseWith(m_response, m_func, m_client, status, message, replies);
    }

private:
    httplib::Response& m_response;
    const char* m_func;
    const QByteArray& m_client;
};

} // namespace ApiReplies
