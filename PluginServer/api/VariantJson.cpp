/*
 * Turns a QVariant into a QJsonValue by switching on its runtime type and recursing into lists and
 * maps, so nested containers come out as nested arrays and objects. Every numeric type becomes a
 * JSON double. An invalid time, date or date-time becomes an empty string rather than null. Any
 * other type that converts to text goes out as that text, else as null.
 */
#include "VariantJson.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QTime>

QJsonValue variantToJson(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return QJsonValue();
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        // Integer types also go out as doubles, so whole numbers beyond 2^53 lose precision in the
        // reply.
        return value.toDouble();
    case QMetaType::QTime:
        return value.toTime().isValid() ? value.toTime().toString(QStringLiteral("hh:mm:ss")) : QString();
    case QMetaType::QDate:
        return value.toDate().isValid() ? value.toDate().toString(QStringLiteral("yyyy-MM-dd")) : QString();
    case QMetaType::QDateTime:
        return value.toDateTime().isValid() ? value.toDateTime().toString(Qt::ISODate) : QString();
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant& item : value.toList())
            array.append(variantToJson(item));
        return array;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), variantToJson(it.value()));
        return object;
    }
    default:
        return value.canConvert<QString>() ? QJsonValue(value.toString()) : QJsonValue();
    }
}
