#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTextStream>

#include <string>

// A command's exit status when no host serves the data folder.
constexpr int CommandHostUnreachable = 2;

// The answer of the host serving dataDir to one client API call.
struct HostAnswer
{
    int status = 0;
    QJsonObject body;
    QByteArray raw;
};

// Calls the client API of the host serving dataDir (body empty: a GET, else a POST of JSON).
// False, with the reason printed to err, when no host answers.
bool callHost(const QString& dataDir, const std::string& path, const QByteArray& body, HostAnswer* answer,
              QTextStream& err);

// Says on err what the host answered instead of a success: its status and its error.
void printRefusal(const HostAnswer& answer, QTextStream& err);
