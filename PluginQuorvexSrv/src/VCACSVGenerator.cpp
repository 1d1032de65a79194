#include "VCACSVGenerator.h"

#include "AreaReport.h"
#include "TimeSliceData.h"

#include <QFile>
#include <QHash>
#include <QVector>
#include <QTextStream>

#include <charconv>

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
    for (const AreaReport& report : reports) {
        areaNames.append(report.areaName);
        totals.append(selector(report).sumOfAll);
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

        const qint64 slicesPerDay = days > 0 ? series.dtList.size() / days : 0;
        // The first day's slices name the hour rows; slices within one hour add up.
        QStringList labels;
        QHash<QString, QVector<qint64>> sums;
        for (qint64 j = 0; j < slicesPerDay; ++j) {
            const QString label = hourLabel(series.dtList[int(j)].time());
            auto row = sums.find(label);
            if (row == sums.end()) {
                labels << label;
                row = sums.insert(label, QVector<qint64>(int(days), 0));
            }
            for (qint64 d = 0; d < days; ++d)
                (*row)[int(d)] += series.sumList.value(int(slicesPerDay * d + j), 0);
        }
        for (const QString& label : qAsConst(labels)) {
            line.resize(0);
            line += quoted(label);
            line += QLatin1Char(',');
            for (qint64 value : sums.value(label)) {
                appendNumber(line, value);
                line += QLatin1Char(',');
            }
            line += QLatin1Char('\n');
            out << line;
        }
        line.resize(0);
        line += quoted(QStringLiteral("Total"));
        line += QLatin1Char(',');
        for (qint64 d = 0; d < days; ++d) {
            qint64 dayTotal = 0;
            for (qint64 k = 0; k < slicesPerDay; ++k)
                dayTotal += series.sumList.value(int(slicesPerDay * d + k), 0);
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
