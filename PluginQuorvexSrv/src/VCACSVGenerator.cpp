#include "VCACSVGenerator.h"

#include "AreaReport.h"
#include "TimeSliceData.h"

#include <QBitArray>
#include <QFile>
#include <QHash>
#include <QVector>
#include <QTextStream>

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

const IEventDatabaseControl::SumListResult& selectSumListIn(const AreaReport& report)
{
    return report.sumListIn;
}

const IEventDatabaseControl::SumListResult& selectSumListOut(const AreaReport& report)
{
    return report.sumListOut;
}

const IEventDatabaseControl::SumListResult& selectSumListStay(const AreaReport& report)
{
    return report.sumListStay;
}

const struct
{
    const char* type;
    VCACSVGenerator::Selector selector;
} kSeries[] = { { "In", selectSumListIn }, { "Out", selectSumListOut }, { "Remain", selectSumListStay } };

// A text cell; a quote inside is doubled so the text cannot end the cell early.
QString quoted(const QString& text)
{
    QString cell = text;
    cell.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + cell + QLatin1Char('"');
}

// QTextStream formats each number through a copy of its locale, which made the big tables
// many times slower than writing their bytes; its C locale gives these same digits.
void appendNumber(QString& text, qint64 value)
{
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    text.append(QLatin1String(digits, int(end.ptr - digits)));
}

// QTime::toString("h:mm") without the per-call format parsing.
QString hourMinute(const QTime& time)
{
    if (!time.isValid())
        return QString();
    QString text = QString::number(time.hour());
    text += QLatin1Char(':');
    text += QLatin1Char(char('0' + time.minute() / 10));
    text += QLatin1Char(char('0' + time.minute() % 10));
    return text;
}

// QTime::toString("hh:00").
QString hourLabel(const QTime& time)
{
    if (!time.isValid())
        return QString();
    const int hour = time.hour();
    const QChar text[] = { QLatin1Char(char('0' + hour / 10)), QLatin1Char(char('0' + hour % 10)), QLatin1Char(':'),
                           QLatin1Char('0'), QLatin1Char('0') };
    return QString(text, 5);
}

// Opens a report file emptied of any older content.
bool openReportFile(QFile& file)
{
    return file.open(QIODevice::ReadWrite | QIODevice::Text | QIODevice::Truncate);
}

QString peakText(const IEventDatabaseControl::SumListResult& series)
{
    QStringList pieces;
    for (const QDateTime& peak : series.peakDtList)
        pieces << peak.time().toString(QStringLiteral("h:mm")) + QStringLiteral(" - ")
                + peak.time().addSecs(3600).toString(QStringLiteral("h:mm"));
    return pieces.join(QStringLiteral(" | "));
}

QString trendText(qint64 today, qint64 yesterday)
{
    if (yesterday == 0)
        return QStringLiteral("+999%");
    return QString::asprintf("%+.0f%%", double(today - yesterday) / double(yesterday) * 100.0);
}

struct HourRow
{
    int hour = 0;
    QVector<qint64> sums; // one per day
    QBitArray present;    // the days that have a slice in this hour
};

struct DayColumns
{
    QList<HourRow> rows;    // in the order of the day's window
    QVector<qint64> totals; // one per day: every slice of the day
};

// Sorts the slices of a several-days series into days and hours of the day by their own times,
// not by their position: a day on which the clocks change has one hour of slices fewer or more
// than the others. A slice belongs to the report day whose window it falls in; the window starts
// at the time of day of the first slice and may run past midnight.
DayColumns dayColumns(const IEventDatabaseControl::SumListResult& series, const QDate& startDate, qint64 days)
{
    DayColumns columns;
    if (days <= 0)
        return columns;
    columns.totals.fill(0, int(days));
    const QList<QDateTime>& times = series.dtList;
    int first = 0;
    while (first < times.size() && !times.at(first).isValid())
        ++first;
    if (first == times.size())
        return columns;
    const QTime windowStart = times.at(first).time();
    const int startHour = windowStart.hour();
    QHash<int, int> rowOfHour;
    qint64 day = std::numeric_limits<qint64>::min();
    for (int i = first; i < times.size(); ++i) {
        const QDateTime& time = times.at(i);
        // A slice without a time cannot be placed; only a damaged relayed series has one.
        if (!time.isValid())
            continue;
        const QDate windowDay = time.time() < windowStart ? time.date().addDays(-1) : time.date();
        // Slices come in time order: when the clocks go back inside the first hour of a window,
        // the repeated hour reads as the day before but still belongs to this one.
        day = std::max(day, startDate.daysTo(windowDay));
        if (day >= days)
            break;
        if (day < 0)
            continue;
        const qint64 value = series.sumList.value(i, 0);
        const int hour = time.time().hour();
        auto row = rowOfHour.constFind(hour);
        if (row == rowOfHour.constEnd()) {
            HourRow newRow;
            newRow.hour = hour;
            newRow.sums.fill(0, int(days));
            newRow.present.resize(int(days));
            row = rowOfHour.insert(hour, columns.rows.size());
            columns.rows.append(newRow);
        }
        HourRow& target = columns.rows[*row];
        target.sums[int(day)] += value;
        target.present.setBit(int(day));
        columns.totals[int(day)] += value;
    }
    // Hours in the order of the window, even when the first day lacks one of them.
    std::stable_sort(columns.rows.begin(), columns.rows.end(), [startHour](const HourRow& a, const HourRow& b) {
        return (a.hour - startHour + 24) % 24 < (b.hour - startHour + 24) % 24;
    });
    return columns;
}

} // namespace

QStringList VCACSVGenerator::GenerateDaily(const QList<AreaReport>& reports, const QDate& date, const QString& folder)
{
    QStringList paths;
    if (reports.isEmpty())
        return paths;
    for (const auto& series : kSeries) {
        QList<QString> areaNames;
        QList<TimeSliceData> slices;
        QList<qint64> totals;
        buildTimeSlices(reports, series.selector, areaNames, slices, totals);
        paths << GenerateFile(QString::fromLatin1(series.type), areaNames, slices, totals, date, folder);
    }
    paths << genSummaryAreaPerCol(reports, date, folder);
    paths.removeAll(QString());
    return paths;
}

QStringList VCACSVGenerator::GeneratePeriodic(const QList<AreaReport>& reports, const QDate& startDate,
                                              const QDate& endDate, const QString& folder)
{
    QStringList paths;
    if (reports.isEmpty())
        return paths;
    for (const auto& series : kSeries)
        paths << GenerateFile(QString::fromLatin1(series.type), reports, series.selector, startDate, endDate, folder);
    paths.removeAll(QString());
    return paths;
}

void VCACSVGenerator::buildTimeSlices(const QList<AreaReport>& reports, Selector selector, QList<QString>& areaNames,
                                      QList<TimeSliceData>& slices, QList<qint64>& totals)
{
    areaNames.clear();
    slices.clear();
    totals.clear();
    if (reports.isEmpty())
        return;
    const QList<QDateTime>& times = selector(reports.first()).dtList;
    slices.reserve(times.size());
    for (int i = 0; i < times.size(); ++i) {
        TimeSliceData slice;
        slice.dateTime = times[i];
        slice.values.reserve(reports.size());
        for (const AreaReport& report : reports) {
            // An area with a shorter series shows 0 rather than reading past its end.
            const qint64 value = selector(report).sumList.value(i, 0);
            slice.values.append(value);
            slice.total += value;
        }
        slices.append(slice);
    }
    // The footer adds up what the rows show: occupancy rows are clamped at 0 while the series'
    // own total is not, and a relayed series may carry a total that does not match its slices.
    for (int a = 0; a < reports.size(); ++a) {
        areaNames.append(reports.at(a).areaName);
        qint64 shown = 0;
        for (const TimeSliceData& slice : qAsConst(slices))
            shown += slice.values.at(a);
        totals.append(shown);
    }
}

QString VCACSVGenerator::GenerateFile(const QString& type, const QList<QString>& areaNames,
                                      const QList<TimeSliceData>& slices, const QList<qint64>& totals,
                                      const QDate& date, const QString& folder)
{
    const QString path = folder + QLatin1Char('/')
        + QStringLiteral("%1_%2.csv").arg(date.toString(QStringLiteral("yyyyMMdd")), type);
    QFile file(path);
    if (!openReportFile(file))
        return QString();
    QTextStream out(&file);
    // Rows are composed as text and streamed whole: see appendNumber.
    QString line = quoted(type);
    for (const QString& name : areaNames)
        line += QLatin1Char(',') + quoted(name);
    line += QLatin1Char(',') + quoted(QStringLiteral("Total")) + QLatin1Char('\n');
    out << line;
    for (const TimeSliceData& slice : slices) {
        line.resize(0);
        line += quoted(hourMinute(slice.dateTime.time()));
        for (qint64 value : slice.values) {
            line += QLatin1Char(',');
            appendNumber(line, value);
        }
        line += QLatin1Char(',');
        appendNumber(line, slice.total);
        line += QLatin1Char('\n');
        out << line;
    }
    line.resize(0);
    line += quoted(QStringLiteral("Total"));
    qint64 sum = 0;
    for (qint64 total : totals) {
        line += QLatin1Char(',');
        appendNumber(line, total);
        sum += total;
    }
    line += QLatin1Char(',');
    appendNumber(line, sum);
    line += QLatin1Char('\n');
    out << line;
    return path;
}

QString VCACSVGenerator::GenerateFile(const QString& type, const QList<AreaReport>& reports, Selector selector,
                                      const QDate& startDate, const QDate& endDate, const QString& folder)
{
    const QString path = folder + QLatin1Char('/')
        + QStringLiteral("%1_%2_%3.csv")
              .arg(startDate.toString(QStringLiteral("yyyyMMdd")), endDate.toString(QStringLiteral("yyyyMMdd")), type);
    QFile file(path);
    if (!openReportFile(file))
        return QString();
    QTextStream out(&file);
    const qint64 days = startDate.daysTo(endDate) + 1;
    // The same for every area; dates are slow to format.
    const QString dateInfo = composeReportDateInfo(startDate, endDate) + QLatin1Char('\n');
    QString line;
    for (const AreaReport& report : reports) {
        const IEventDatabaseControl::SumListResult& series = selector(report);
        out << composeReportTitle(type, report.areaName) << '\n';
        out << dateInfo;

        const DayColumns columns = dayColumns(series, startDate, days);
        for (const HourRow& row : columns.rows) {
            line.resize(0);
            line += quoted(hourLabel(QTime(row.hour, 0)));
            line += QLatin1Char(',');
            for (qint64 d = 0; d < days; ++d) {
                // An hour a day does not have (the clocks went forward) stays empty.
                if (row.present.testBit(int(d)))
                    appendNumber(line, row.sums.at(int(d)));
                line += QLatin1Char(',');
            }
            line += QLatin1Char('\n');
            out << line;
        }
        line.resize(0);
        line += quoted(QStringLiteral("Total"));
        line += QLatin1Char(',');
        for (qint64 dayTotal : columns.totals) {
            appendNumber(line, dayTotal);
            line += QLatin1Char(',');
        }
        line += QLatin1String("\n\n");
        out << line;
    }
    return path;
}

QString VCACSVGenerator::genSummaryAreaPerCol(const QList<AreaReport>& reports, const QDate& date,
                                              const QString& folder)
{
    const QString path = folder + QLatin1Char('/')
        + QStringLiteral("%1_%2.csv").arg(date.toString(QStringLiteral("yyyyMMdd")), QStringLiteral("Summary"));
    QFile file(path);
    if (!openReportFile(file))
        return QString();
    QTextStream out(&file);

    out << quoted(QString());
    for (const AreaReport& report : reports)
        out << ',' << quoted(report.areaName);
    out << ',' << quoted(QStringLiteral("Total")) << '\n';

    out << quoted(QStringLiteral("All Visit"));
    qint64 allVisits = 0;
    for (const AreaReport& report : reports) {
        out << ',' << report.sumListIn.sumOfAll;
        allVisits += report.sumListIn.sumOfAll;
    }
    out << ',' << allVisits << '\n';

    out << quoted(QStringLiteral("Peak hour"));
    for (const AreaReport& report : reports)
        out << ',' << quoted(peakText(report.sumListIn));
    out << ',' << quoted(QString()) << '\n';

    out << quoted(QStringLiteral("Duration of stay"));
    for (const AreaReport& report : reports)
        out << ',' << report.avgResidenceTime;
    out << ",\n";

    out << quoted(QStringLiteral("Avg. visit"));
    for (const AreaReport& report : reports)
        out << ',' << report.sumListIn.sumOfAll / 24;
    out << ",\n";

    out << quoted(QStringLiteral("Trend"));
    for (const AreaReport& report : reports)
        out << ',' << quoted(trendText(report.sumListIn.sumOfAll, report.yesterdaySumOfAllIn));
    out << ',' << quoted(QString()) << '\n';
    return path;
}

QString VCACSVGenerator::composeReportTitle(const QString& type, const QString& areaName)
{
    return QStringLiteral("%1,%2,").arg(quoted(type), quoted(areaName));
}

QString VCACSVGenerator::composeReportDateInfo(const QDate& startDate, const QDate& endDate)
{
    QString line = quoted(QStringLiteral("%1 - %2").arg(startDate.toString(QStringLiteral("yyyy/MM/dd")),
                                                        endDate.toString(QStringLiteral("yyyy/MM/dd"))))
        + QLatin1Char(',');
    for (QDate day = startDate; day <= endDate; day = day.addDays(1))
        line += quoted(day.toString(QStringLiteral("MM/dd"))) + QLatin1Char(',');
    return line;
}
