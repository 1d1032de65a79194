#pragma once

#include <QString>
#include <QVariant>

// Checks a client's subscription map before anything of it is stored: each key that is given has
// a value of its type and in its range. Keys left out are not checked (they take their defaults).
namespace SubscriptionCheck {

struct Problem
{
    QString key;
    QString reason;
};

// False, with the first key found wrong and why, when the map cannot be a subscription.
bool check(const QVariant& data, Problem* problem);

// An address of the form local@domain, without spaces, brackets or list separators.
bool isMailAddress(const QString& text);

} // namespace SubscriptionCheck
