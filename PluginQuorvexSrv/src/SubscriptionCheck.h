#pragma once

#include <QString>
#include <QVariant>

// Checks a client's subscription map before anything of it is stored: each key that is given has
// a value of its type and in its range. Keys left out are not checked (they take their defaults),
// except the day of a weekly or day-of-month schedule that is on. Values that only matter while a
// feature is on (a schedule's day or period, the mail's addresses, the export folder) are checked
// only while it is on.
namespace SubscriptionCheck {

struct Problem
{
    QString key;
    QString reason;
};

// False, with the first key found wrong and why, when the map cannot be a subscription. For a
// change, stored is the subscription's map as it is stored now: a value the change leaves as it is
// (and whose feature it does not switch on) is checked for its type only, since subscriptions
// stored before these checks may hold values that new input may not.
bool check(const QVariant& data, Problem* problem, const QVariantMap& stored = QVariantMap());

// An address of the form local@domain, without spaces, brackets or list separators.
bool isMailAddress(const QString& text);

} // namespace SubscriptionCheck
