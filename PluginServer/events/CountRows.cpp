/*
 * Turns one text line of a counts file into a CountRows::Row, or into an error message saying what
 * is wrong with it. splitFields cuts the line into fields, with a fast path when the line holds no
 * quote. parse then checks, in order, the field count, the two ids, the value and its range, and
 * the minute, so the first failure found is the one reported. isHeader uses the same splitting but
 * only asks whether the line looks like a header rather than data. Nothing is kept between calls.
 */
#include "CountRows.h"

#include <QStringList>
#include <QVector>

namespace {

// A longer field is cut to this many characters plus "...", so one broken line cannot flood an
// error message.
constexpr int kExcerptChars = 40;

// What an error message quotes of a field: its start.
QString excerpt(const QString& text)
{
    return text.size() <= kExcerptChars ? text : text.left(kExcerptChars) + QStringLiteral("...");
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// Splits one CSV line. A quoted field keeps its text as it is, with "" for a quote; an unquoted
// one is trimmed.
bool splitFields(const QString& line, QStringList* fields, QString* error)
{
    fields->clear();
    // Without any quote, a plain split on commas gives the same fields as the scanner below at
    // less cost. An empty line gives one empty field, and "a,,b" gives three fields.
    if (!line.contains(QLatin1Char('"'))) {
        const QVector<QStringRef> parts = line.splitRef(QLatin1Char(','));
        for (const QStringRef& part : parts)
            fields->append(part.trimmed().toString());
        return true;
    }
    const int n = line.size();
    int i = 0;
    // Each pass reads one field from i and leaves i on the comma after it or at the end. A
    // trailing comma makes one more pass with i == n, so "a," gives the two fields "a" and "".
    for (;;) {
        while (i < n && isBlank(line[i]))
            ++i;
        QString field;
        if (i < n && line[i] == QLatin1Char('"')) {
            bool closed = false;
            for (++i; i < n; ++i) {
                if (line[i] != QLatin1Char('"')) {
                    field += line[i];
                } else if (i + 1 < n && line[i + 1] == QLatin1Char('"')) {
                    field += QLatin1Char('"');
                    ++i;
                } else {
                    closed = true;
                    ++i;
                    break;
                }
            }
            if (!closed) {
                *error = QStringLiteral("a quoted field has no closing quote");
                return false;
            }
            // Blanks between the closing quote and the comma are allowed; any other character
            // there is refused, with fields numbered from 1.
            while (i < n && isBlank(line[i]))
                ++i;
            if (i < n && line[i] != QLatin1Char(',')) {
                *error = QStringLiteral("text after the closing quote of field %1").arg(fields->size() + 1);
                return false;
            }
        } else {
            const int comma = line.indexOf(QLatin1Char(','), i);
            const int stop = comma < 0 ? n : comma;
            field = line.mid(i, stop - i).trimmed();
            // A quote is only taken as the delimiter of a whole field, so ab"c is refused rather
            // than guessed at.
            if (field.contains(QLatin1Char('"'))) {
                *error = QStringLiteral("a quote inside unquoted field %1").arg(fields->size() + 1);
                return false;
            }
            i = stop;
        }
        fields->append(field);
        if (i >= n)
            return true;
        ++i; // past the comma
    }
}

// "yyyy-MM-dd hh:mm" exactly; QDateTime::fromString is far too slow for millions of rows.
bool parseLocalMinute(const QString& text, QDate* date, QTime* time)
{
    // In "yyyy-MM-dd hh:mm" the separators sit at offsets 4, 7, 10 and 13, and the text must be
    // exactly 16 characters long.
    if (text.size() != 16 || text[4] != QLatin1Char('-') || text[7] != QLatin1Char('-')
        || text[10] != QLatin1Char(' ') || text[13] != QLatin1Char(':'))
        return false;
    // Only ASCII digits count; a sign, blank or any other character makes the part -1, so the
    // caller refuses the text.
    auto number = [&text](int from, int length) {
        int value = 0;
        for (int i = from; i < from + length; ++i) {
            const ushort c = text[i].unicode();
            if (c < '0' || c > '9')
                return -1;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2);
    // Digits alone do not make a valid minute: month 13, day 31 of a 30-day month, hour 24 or
    // minute 60 all pass here and are refused by QDate and QTime below.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0)
        return false;
    *date = QDate(year, month, day);
    *time = QTime(hour, minute);
    return date->isValid() && time->isValid();
}

bool isHeaderFields(const QStringList& fields)
{
    QDate date;
    QTime time;
    bool isNumber = false;
    // The fourth field is read only when there are four, so index 3 exists.
    if (fields.size() == 4)
        fields[3].toLongLong(&isNumber);
    return fields.size() == 4 && !isNumber && !parseLocalMinute(fields[2], &date, &time);
}

} // namespace

namespace CountRows {

bool isHeader(const QString& line)
{
    QStringList fields;
    QString error;
    // The split error is dropped: a line that cannot be split is not a header, and parse reports
    // why it fails.
    return splitFields(line, &fields, &error) && isHeaderFields(fields);
}

bool parse(const QString& line, Row* row, QString* error)
{
    QStringList fields;
    if (!splitFields(line, &fields, error))
        return false;
    if (fields.size() != 4) {
        *error = QStringLiteral("expected 4 fields (camera id, rule key, yyyy-MM-dd hh:mm, value), found %1")
                     .arg(fields.size());
        return false;
    }
    row->cameraId = fields[0];
    row->ruleKey = fields[1];
    if (row->cameraId.isEmpty()) {
        *error = QStringLiteral("the camera id is empty");
        return false;
    }
    if (row->ruleKey.isEmpty()) {
        *error = QStringLiteral("the rule key is empty");
        return false;
    }
    // A leading minus sign is read, so "-5" gets here and is refused by the range check; "1.5" or
    // an empty field fail at this point.
    bool ok = false;
    row->value = fields[3].toLongLong(&ok);
    if (!ok) {
        *error = QStringLiteral("the value \"%1\" is not a whole number").arg(excerpt(fields[3]));
        return false;
    }
    // With MaxValue 100000, a value of 100000 is kept and 100001 is refused.
    if (row->value < 0 || row->value > MaxValue) {
        *error = QStringLiteral("the value %1 is outside 0 to %2").arg(row->value).arg(MaxValue);
        return false;
    }
    if (!parseLocalMinute(fields[2], &row->date, &row->time)) {
        *error = QStringLiteral("\"%1\" is not a local time of the form yyyy-MM-dd hh:mm").arg(excerpt(fields[2]));
        return false;
    }
    return true;
}

} // namespace CountRows
