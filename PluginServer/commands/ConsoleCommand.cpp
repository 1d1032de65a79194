/*
 * Asks the host for a sign-in code through callHost, then prints the console address built from
 * the base URL that ApiAccess reads for dataDir, with that code in the fragment.
 */
#include "ConsoleCommand.h"

#include "ApiAccess.h"
#include "HostCall.h"

#include <QJsonObject>

QString consoleSignInAddress(const QString& baseUrl, const QByteArray& code)
{
    return baseUrl + QStringLiteral("/#signin=") + QString::fromLatin1(code);
}

int runConsoleCommand(const QString& dataDir, QTextStream& out, QTextStream& err)
{
    HostAnswer answer;
    if (!callHost(dataDir, "/api/v1/sign-in-codes", "{}", &answer, err))
        return CommandHostUnreachable;
    const QString code = answer.body.value(QStringLiteral("code")).toString();
    // A non-200 status, or a code missing from the answer body, is printed as a refusal and exits
    // 1.
    if (answer.status != 200 || code.isEmpty()) {
        printRefusal(answer, err);
        return 1;
    }
    // Rounded down: 300 seconds shows 5 minutes, and anything under 60 seconds shows 0.
    const int minutes = answer.body.value(QStringLiteral("expiresInSeconds")).toInt() / 60;
    out << "open the console (the address signs in once, within " << minutes << " minutes):" << Qt::endl
        << consoleSignInAddress(ApiAccess::readAddress(dataDir).url(), code.toLatin1()) << Qt::endl;
    return 0;
}
