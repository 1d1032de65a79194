#pragma once

#include <QDebug>
#include <QString>
#include <QVariantMap>

// Names the first differing key, so a failure says which field went wrong; a value of another
// type counts as different even where QVariant would compare it equal.
inline bool sameMaps(const QVariantMap& actual, const QVariantMap& expected, QString* difference)
{
    if (actual.keys() != expected.keys()) {
        *difference = QStringLiteral("keys differ: %1 vs %2")
                          .arg(actual.keys().join(QLatin1Char(',')), expected.keys().join(QLatin1Char(',')));
        return false;
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QVariant value = actual.value(it.key());
        if (value != it.value() || value.userType() != it.value().userType()) {
            QDebug(difference) << it.key() << "is" << value << "expected" << it.value();
            return false;
        }
    }
    return true;
}
