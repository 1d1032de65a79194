/*
 * Each not-ready service appears as its name with the detail in parentheses, in list order.
 */
#include "HostStatus.h"

#include <QStringList>

QString HostStatus::failing() const
{
    QStringList names;
    for (const ServiceState& service : services)
        if (!service.ok)
            names.append(QStringLiteral("%1 (%2)").arg(service.name, service.detail));
    return names.join(QStringLiteral(", "));
}
