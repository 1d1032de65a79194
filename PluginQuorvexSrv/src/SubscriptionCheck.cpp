#include "SubscriptionCheck.h"

#include "PluginQuorvexCommon.h"
#include "ReportConfig.h"

#include <QDir>
#include <QStringList>
#include <QTime>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>

namespace {

using namespace PluginQuorvexCommon;

bool isNumber(const QVariant& value)
{
    switch (int(value.type())) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// A whole number that fits the stored 32-bit field.
bool wholeNumber(const QVariant& value, qint64* number)
{
    if (!isNumber(value))
        return false;
    const double asDouble = value.toDouble();
    if (!std::isfinite(asDouble) || std::floor(asDouble) != asDouble
        || asDouble < double(std::numeric_limits<int>::min()) || asDouble > double(std::numeric_limits<int>::max()))
        return false;
    *number = int(value.type()) == QMetaType::Double || int(value.type()) == QMetaType::Float ? qint64(asDouble)
                                                                                           : value.toLongLong();
    return true;
}

// A character no folder name holds on purpose: NUL, the other C0 and the C1 controls and DEL.
bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

struct Checker
{
    const QVariantMap& map;
    SubscriptionCheck::Problem* problem;
    // For a change: the stored subscription and what the request would make of it, both as the
    // record's own map; empty for a new subscription.
    const QVariantMap& before;
    const QVariantMap& after;

    bool fail(const char* key, const QString& reason) const
    {
        problem->key = QLatin1String(key);
        problem->reason = reason;
        return false;
    }

    // Whether the request gives any of keys a value other than the stored one; always true for a
    // new subscription.
    bool changes(std::initializer_list<const char*> keys) const
    {
        if (before.isEmpty())
            return true;
        for (const char* key : keys) {
            if (before.value(QLatin1String(key)) != after.value(QLatin1String(key)))
                return true;
        }
        return false;
    }

    bool text(const char* key, const std::function<QString(const QString&)>& rule = nullptr) const
    {
        if (!map.contains(QLatin1String(key)))
            return true;
        const QVariant value = map.value(QLatin1String(key));
        if (int(value.type()) != QMetaType::QString)
            return fail(key, QStringLiteral("must be a text"));
        const QString wrong = rule ? rule(value.toString()) : QString();
        return wrong.isEmpty() || fail(key, wrong);
    }

    // Whether a flag that passed its check is set.
    bool on(const char* key) const { return map.value(QLatin1String(key)).toBool(); }

    bool flag(const char* key) const
    {
        if (!map.contains(QLatin1String(key)))
            return true;
        const QVariant value = map.value(QLatin1String(key));
        qint64 number = 0;
        if (int(value.type()) == QMetaType::Bool || (wholeNumber(value, &number) && (number == 0 || number == 1)))
            return true;
        return fail(key, QStringLiteral("must be true or false"));
    }

    // A key that must be there while the schedule named by flagKey is on.
    bool given(const char* key, const char* flagKey) const
    {
        return map.contains(QLatin1String(key))
            || fail(key, QStringLiteral("must be given while %1 is on").arg(QLatin1String(flagKey)));
    }

    // The range counts only when inRange is asked for; the type always does.
    bool number(const char* key, qint64 lowest, qint64 highest, bool inRange = true) const
    {
        if (!map.contains(QLatin1String(key)))
            return true;
        qint64 value = 0;
        if (!wholeNumber(map.value(QLatin1String(key)), &value))
            return fail(key, QStringLiteral("must be a whole number"));
        if (inRange && (value < lowest || value > highest)) {
            return fail(key, highest == std::numeric_limits<int>::max()
                                 ? QStringLiteral("must be %1 or more").arg(lowest)
                                 : QStringLiteral("must be from %1 to %2").arg(lowest).arg(highest));
        }
        return true;
    }

    bool oneOf(const char* key, const QList<int>& values, bool inRange = true) const
    {
        if (!map.contains(QLatin1String(key)))
            return true;
        qint64 value = 0;
        if (!wholeNumber(map.value(QLatin1String(key)), &value))
            return fail(key, QStringLiteral("must be a whole number"));
        if (inRange && !values.contains(int(value))) {
            QStringList names;
            for (int v : values)
                names << QString::number(v);
            return fail(key, QStringLiteral("must be one of %1").arg(names.join(QStringLiteral(", "))));
        }
        return true;
    }

    bool time(const char* key) const
    {
        if (!map.contains(QLatin1String(key)))
            return true;
        const QVariant value = map.value(QLatin1String(key));
        // No time (a null one, or an empty text, as a listed subscription without it shows it)
        // means the same as the key left out.
        bool valid = false;
        if (int(value.type()) == QMetaType::QTime) {
            valid = value.toTime().isNull() || value.toTime().isValid();
        } else if (int(value.type()) == QMetaType::QString) {
            const QString text = value.toString();
            valid = text.isEmpty() || QTime::fromString(text, QStringLiteral("hh:mm:ss")).isValid()
                || QTime::fromString(text, QStringLiteral("hh:mm")).isValid();
        }
        return valid || fail(key, QStringLiteral("must be a time of day hh:mm:ss from 00:00:00 to 23:59:59"));
    }

    // Each item must be a text; itemRule, when given, says which texts are taken.
    bool list(const char* key, const std::function<bool(const QString&)>& itemRule, const QString& itemRuleText) const
    {
        if (!map.contains(QLatin1String(key)))
            return true;
        const QVariant value = map.value(QLatin1String(key));
        if (int(value.type()) == QMetaType::QStringList) {
            for (const QString& item : value.toStringList())
                if (itemRule && !itemRule(item))
                    return fail(key, QStringLiteral("\"%1\" is not %2").arg(item.left(80), itemRuleText));
            return true;
        }
        if (int(value.type()) != QMetaType::QVariantList)
            return fail(key, QStringLiteral("must be a list"));
        for (const QVariant& item : value.toList()) {
            if (int(item.type()) != QMetaType::QString)
                return fail(key, QStringLiteral("must be a list of texts"));
            if (itemRule && !itemRule(item.toString()))
                return fail(key, QStringLiteral("\"%1\" is not %2").arg(item.toString().left(80), itemRuleText));
        }
        return true;
    }
};

} // namespace

namespace SubscriptionCheck {

bool isMailAddress(const QString& text)
{
    if (text.isEmpty() || text.size() > 254 || text.count(QLatin1Char('@')) != 1)
        return false;
    const int at = text.indexOf(QLatin1Char('@'));
    const QString local = text.left(at);
    const QString domain = text.mid(at + 1);
    if (local.isEmpty() || local.size() > 64 || domain.isEmpty() || domain.startsWith(QLatin1Char('.'))
        || domain.endsWith(QLatin1Char('.')) || domain.contains(QLatin1String("..")))
        return false;
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || QStringLiteral("<>()[]\\,;:\"").contains(c))
            return false;
    }
    return true;
}

bool check(const QVariant& data, Problem* problem, const QVariantMap& stored)
{
    if (data.isNull() || !data.canConvert<QVariantMap>()) {
        problem->key.clear();
        problem->reason = QStringLiteral("a subscription must be a map of keys and values");
        return false;
    }
    const QVariantMap map = data.toMap();
    // A change is compared with the stored subscription in the record's own types, so a value
    // listed and sent back (numbers as doubles, times as text) counts as unchanged.
    QVariantMap after;
    if (!stored.isEmpty()) {
        ReportConfig changed;
        changed.fromMap(map);
        after = changed.toMap();
    }
    const Checker c { map, problem, stored, after };
    const int most = std::numeric_limits<int>::max();

    // What only matters while its feature is on is checked then, and when the request changes it
    // or switches the feature on.
    const bool mailOn = c.on(Key::SendMail);
    const bool checkSender = mailOn && c.changes({ Key::SenderMailAddr, Key::SendMail });
    const bool checkReceivers = mailOn && c.changes({ Key::ReceiverMailAddrs, Key::SendMail });
    const bool pathChanges = c.changes({ Key::ExportPath });
    const bool checkPathForm = c.on(Key::ExportFiles) && c.changes({ Key::ExportPath, Key::ExportFiles });
    const auto mailAddress = [checkSender](const QString& text) {
        return !checkSender || text.isEmpty() || isMailAddress(text) ? QString()
                                                                     : QStringLiteral("must be a mail address");
    };
    const auto receiver = [checkReceivers](const QString& text) { return !checkReceivers || isMailAddress(text); };
    // A control character in a folder name is never meant, whether exports are on or not.
    const auto exportPath = [pathChanges, checkPathForm](const QString& text) {
        if (pathChanges && hasControlCharacter(text))
            return QStringLiteral("must not hold a control character");
        if (checkPathForm && !text.isEmpty() && !QDir::isAbsolutePath(text))
            return QStringLiteral("must be an absolute folder path");
        return QString();
    };
    const bool what = c.text(Key::ExportConfigId)
        && c.oneOf(Key::ReportType, { CountingReport, HeatmapReport }, c.changes({ Key::ReportType }))
        && c.text(Key::ReportName) && c.list(Key::ExportAreaIds, nullptr, QString());
    const bool how = what && c.flag(Key::SendMail) && c.text(Key::SenderName)
        && c.text(Key::SenderMailAddr, mailAddress)
        && c.list(Key::ReceiverMailAddrs, receiver, QStringLiteral("a mail address")) && c.flag(Key::ExportFiles)
        && c.text(Key::ExportPath, exportPath) && c.flag(Key::ExportChart)
        && c.oneOf(Key::ChartFormat, { JPG, PNG }, c.changes({ Key::ChartFormat })) && c.flag(Key::ExportCSV)
        && c.number(Key::ReportInterval, 1, most, c.changes({ Key::ReportInterval }));
    const bool flags = how && c.flag(Key::SpecifyTimeFrame) && c.flag(Key::FrequentlyReport)
        && c.flag(Key::DailyReport) && c.flag(Key::WeeklyReport) && c.flag(Key::MonthlyReport)
        && c.oneOf(Key::MonthlyReportType, { CalendarMonth, CalendarMonthAlt, DayOfMonth },
                   c.changes({ Key::MonthlyReportType }));
    if (!flags)
        return false;

    // A schedule that is on runs only on a day it is given; a day of a schedule that is off has no
    // effect (a listed subscription shows it as 0), so only its type is checked then.
    const bool frequentOn = c.on(Key::FrequentlyReport);
    const bool weeklyOn = c.on(Key::WeeklyReport);
    const int monthlyType = map.value(QLatin1String(Key::MonthlyReportType)).toInt();
    const bool dayOfMonthOn =
        c.on(Key::MonthlyReport) && monthlyType != CalendarMonth && monthlyType != CalendarMonthAlt;
    return c.time(Key::SpecifyStartTime) && c.time(Key::SpecifyEndTime) && c.time(Key::DailyReportTime)
        && c.number(Key::ActionFrequency, 1, most,
                    frequentOn && c.changes({ Key::ActionFrequency, Key::FrequentlyReport }))
        && (!weeklyOn || c.given(Key::WeeklyReportDay, Key::WeeklyReport))
        && c.number(Key::WeeklyReportDay, 1, 7, weeklyOn && c.changes({ Key::WeeklyReportDay, Key::WeeklyReport }))
        && (!dayOfMonthOn || c.given(Key::MonthlyReportDay, Key::MonthlyReport))
        && c.number(Key::MonthlyReportDay, 1, 31,
                    dayOfMonthOn
                        && c.changes({ Key::MonthlyReportDay, Key::MonthlyReport, Key::MonthlyReportType }));
}

} // namespace SubscriptionCheck
