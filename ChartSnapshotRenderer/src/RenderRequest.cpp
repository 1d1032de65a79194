/*
 * Turns the program's command line into a RenderRequest and derives the window length, each day's
 * slices and the image paths from it. parse checks each argument in turn: it must be a known
 * option, not repeated, and have a value. It must also belong to the chosen form and lie within
 * range. parse fills a local copy that reaches the caller only after every check passes, so a
 * failure leaves the caller's request as it was. The slice methods use firstDay, lastDay, the
 * window and intervalMinutes; imagePath also uses form, format and savePath.
 */
#include "RenderRequest.h"

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QSet>
#include <QTime>

namespace {

constexpr int dayMs = 24 * 60 * 60 * 1000;
// A longer period is no report this program is asked for; refusing it keeps a typo in a day
// number from producing a chart with a million groups.
constexpr int maxDays = 366;

const char usage[] =
    "usage: ChartSnapshotRenderer (--daily --date JULIANDAY | --days --startDate JULIANDAY --endDate JULIANDAY)"
    " --renderingDataFilePath FILE --startTime MS --endTime MS --savePath FOLDER --format 0|1 --interval MINUTES";

// A missing option reads as an empty string, which fails toLongLong and gives the same error as a
// bad value; min and max are inclusive.
bool readNumber(const QHash<QString, QString>& values, const QString& option, qint64 min, qint64 max, qint64& number,
                QString& error)
{
    bool ok = false;
    number = values.value(option).toLongLong(&ok);
    if (!ok || number < min || number > max) {
        error = QStringLiteral("%1 \"%2\" is not a whole number from %3 to %4")
                    .arg(option, values.value(option))
                    .arg(min)
                    .arg(max);
        return false;
    }
    return true;
}

bool readDay(const QHash<QString, QString>& values, const QString& option, QDate& day, QString& error)
{
    qint64 julianDay = 0;
    // Julian day numbers of the years 1 to 9999.
    if (!readNumber(values, option, 1721426, 5373484, julianDay, error))
        return false;
    day = QDate::fromJulianDay(julianDay);
    return true;
}

// Builds four digits for a file name: 30,600,000 ms gives 0830. A window end of 0 is the midnight
// that closes the window, so it reads 2400 rather than 0000.
QString clockText(int ms, bool endOfWindow)
{
    if (endOfWindow && ms == 0)
        return QStringLiteral("2400");
    return QTime::fromMSecsSinceStartOfDay(ms).toString(QStringLiteral("HHmm"));
}

// Keeps letters, digits and hyphens, turning each run of other characters into one underscore with
// none at the start. For example, "Hall A / North" becomes Hall_A_North.
QString safeFileNamePart(const QString& name)
{
    QString part;
    for (const QChar c : name) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-'))
            part += c;
        else if (!part.isEmpty() && !part.endsWith(QLatin1Char('_')))
            part += QLatin1Char('_');
    }
    // Cutting at 48 characters can leave a trailing underscore, which the loop removes; a name
    // with nothing usable becomes Area.
    part.truncate(48);
    while (part.endsWith(QLatin1Char('_')))
        part.chop(1);
    return part.isEmpty() ? QStringLiteral("Area") : part;
}

} // namespace

bool RenderRequest::parse(const QStringList& arguments, RenderRequest& request, QString& error)
{
    const QStringList flags { "--daily", "--days" };
    const QStringList valueOptions { "--renderingDataFilePath", "--date", "--startDate", "--endDate", "--startTime",
                                     "--endTime", "--savePath", "--format", "--interval" };
    QSet<QString> seen;
    QHash<QString, QString> values;
    // A value option always takes the next argument as its value, even one that starts with --.
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (!flags.contains(argument) && !valueOptions.contains(argument)) {
            error = QStringLiteral("unknown argument \"%1\"\n%2").arg(argument, QLatin1String(usage));
            return false;
        }
        if (seen.contains(argument)) {
            error = QStringLiteral("%1 given twice").arg(argument);
            return false;
        }
        seen.insert(argument);
        if (valueOptions.contains(argument)) {
            if (i + 1 >= arguments.size()) {
                error = QStringLiteral("%1 needs a value").arg(argument);
                return false;
            }
            values.insert(argument, arguments.at(++i));
        }
    }

    if (seen.contains("--daily") == seen.contains("--days")) {
        error = QStringLiteral("exactly one of --daily and --days is needed\n%1").arg(QLatin1String(usage));
        return false;
    }
    RenderRequest parsed;
    parsed.form = seen.contains("--daily") ? Daily : Days;
    QStringList required { "--renderingDataFilePath", "--startTime", "--endTime", "--savePath", "--format",
                           "--interval" };
    const QStringList dayOptions = parsed.form == Daily ? QStringList { "--date" }
                                                        : QStringList { "--startDate", "--endDate" };
    required += dayOptions;
    // Options the chosen form needs must be present and all others absent, so --date is refused
    // with --days, and --startDate with --daily.
    for (const QString& option : valueOptions) {
        if (required.contains(option) && !values.contains(option)) {
            error = QStringLiteral("%1 is missing\n%2").arg(option, QLatin1String(usage));
            return false;
        }
        if (!required.contains(option) && values.contains(option)) {
            error = QStringLiteral("%1 does not belong to %2").arg(option, parsed.form == Daily ? "--daily" : "--days");
            return false;
        }
    }

    if (parsed.form == Daily) {
        if (!readDay(values, "--date", parsed.firstDay, error))
            return false;
        parsed.lastDay = parsed.firstDay;
    } else {
        if (!readDay(values, "--startDate", parsed.firstDay, error)
            || !readDay(values, "--endDate", parsed.lastDay, error))
            return false;
        // A daysTo of 365 still passes, which gives the 366-day maximum.
        if (parsed.lastDay < parsed.firstDay || parsed.firstDay.daysTo(parsed.lastDay) >= maxDays) {
            error = QStringLiteral("--startDate %1 to --endDate %2 is not a period of 1 to %3 days")
                        .arg(values.value("--startDate"), values.value("--endDate"))
                        .arg(maxDays);
            return false;
        }
    }
    qint64 number = 0;
    // Both times lie within one day; an end at or before the start is allowed and means the window
    // runs past midnight.
    if (!readNumber(values, "--startTime", 0, dayMs - 1, number, error))
        return false;
    parsed.windowStartMs = int(number);
    if (!readNumber(values, "--endTime", 0, dayMs - 1, number, error))
        return false;
    parsed.windowEndMs = int(number);
    if (!readNumber(values, "--format", 0, 1, number, error))
        return false;
    parsed.format = int(number);
    // The interval is at least one minute, so the slice divisions never see zero from a parsed
    // request.
    if (!readNumber(values, "--interval", 1, 24 * 60, number, error))
        return false;
    parsed.intervalMinutes = int(number);
    parsed.dataFilePath = values.value("--renderingDataFilePath");
    parsed.savePath = values.value("--savePath");
    if (parsed.dataFilePath.isEmpty() || parsed.savePath.isEmpty()) {
        error = QStringLiteral("--renderingDataFilePath and --savePath must not be empty");
        return false;
    }
    request = parsed;
    return true;
}

int RenderRequest::dayCount() const
{
    return int(firstDay.daysTo(lastDay)) + 1;
}

qint64 RenderRequest::windowMs() const
{
    // For 22:00 to 06:00 the end is not after the start, so the length is 24 h - 22 h + 6 h = 8 h.
    return windowEndMs > windowStartMs ? windowEndMs - windowStartMs : dayMs - windowStartMs + windowEndMs;
}

int RenderRequest::slicesPerDay() const
{
    const qint64 sliceMs = qint64(intervalMinutes) * 60 * 1000;
    // Rounds up so that a final partial slice counts: an 8-hour window at 45 minutes is 480 / 45 =
    // 10.67, which gives 11.
    return int((windowMs() + sliceMs - 1) / sliceMs);
}

QList<int> RenderRequest::daySliceCounts() const
{
    const qint64 sliceMs = qint64(intervalMinutes) * 60 * 1000;
    QList<int> counts;
    // Each day is measured between real local times, so msecsTo includes an hour gained or lost
    // when the clocks change.
    for (int d = 0; d < dayCount(); ++d) {
        const QDate day = firstDay.addDays(d);
        const QDateTime start(day, QTime::fromMSecsSinceStartOfDay(windowStartMs));
        // The report asks for its range up to just before the window's end, so an end at the
        // hour the clocks skip still ends the range.
        const QDate endDay = windowEndMs > windowStartMs ? day : day.addDays(1);
        // The end is the window's last millisecond, so the range is inclusive. An end of 0 is
        // midnight, so its last millisecond is 23:59:59.999 of the day before endDay. For 08:00 to
        // 18:00 at 15 minutes, msecsTo + 1 is 36,000,000 ms, which makes 40 slices.
        const QDateTime end = windowEndMs == 0 ? QDateTime(endDay.addDays(-1), QTime(23, 59, 59, 999))
                                               : QDateTime(endDay, QTime::fromMSecsSinceStartOfDay(windowEndMs - 1));
        // A start in the skipped hour is no time at all: that day has no slices.
        if (!start.isValid() || !end.isValid() || sliceMs <= 0) {
            counts.append(0);
            continue;
        }
        const qint64 ms = start.msecsTo(end) + 1;
        counts.append(ms > 0 ? int((ms + sliceMs - 1) / sliceMs) : 0);
    }
    return counts;
}

QString RenderRequest::imageSuffix() const
{
    return format == 0 ? QStringLiteral("png") : QStringLiteral("jpg");
}

const char* RenderRequest::imageFormat() const
{
    return format == 0 ? "PNG" : "JPEG";
}

QString RenderRequest::imagePath(int index, const QString& areaName) const
{
    QString period = firstDay.toString(QStringLiteral("yyyyMMdd"));
    if (form == Days)
        period += QLatin1Char('-') + lastDay.toString(QStringLiteral("yyyyMMdd"));
    // For index 0, a window from 08:00 to midnight, 15 minutes and the area "Hall A", the name is
    // Chart_<first day>_0800-2400_15min_01_Hall_A.png. The several-days form adds -<last day>. The
    // index is 1-based and padded to two digits.
    const QString name = QStringLiteral("Chart_%1_%2-%3_%4min_%5_%6.%7")
                             .arg(period, clockText(windowStartMs, false), clockText(windowEndMs, true))
                             .arg(intervalMinutes)
                             .arg(index + 1, 2, 10, QLatin1Char('0'))
                             .arg(safeFileNamePart(areaName), imageSuffix());
    return QDir(savePath).absoluteFilePath(name);
}
