#include "VCACSVGenerator.h"

#include "AreaReport.h"
#include "QuorvexSrvLog.h"
#include "WholeFile.h"

#include <QLocale>
#include <QTextCodec>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// Each file is composed as bytes in one buffer and written at once. Numbers are written as
// std::to_chars writes them (the digits QTextStream's C locale gives), fixed text is ASCII, and
// the area names go through the locale's encoding, as a text stream on the file wrote them.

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

// The most bytes one number takes: a sign and 19 digits.
constexpr int kNumberBytes = 20;

// A text cell; a quote inside is doubled so the text cannot end the cell early.
QString quoted(const QString& text)
{
    QString cell = text;
    cell.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + cell + QLatin1Char('"');
}

// Text in the locale's encoding.
QByteArray encoded(const QString& text)
{
    QTextCodec* codec = QTextCodec::codecForLocale();
    return codec ? codec->fromUnicode(text) : text.toLatin1();
}

// A quoted text cell in the locale's encoding.
QByteArray encodedCell(const QString& text)
{
    return encoded(quoted(text));
}

// "00" to "99".
constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// The digits std::to_chars gives. Counts are mostly below 10000: those are written here, without
// the call the compiler makes of std::to_chars in these loops.
inline char* putNumber(char* out, qint64 value)
{
    if (value < 0 || value >= 10000)
        return std::to_chars(out, out + kNumberBytes, value).ptr;
    const int number = int(value);
    if (number < 10) {
        *out = char('0' + number);
        return out + 1;
    }
    if (number < 100) {
        std::memcpy(out, kDigitPairs + 2 * number, 2);
        return out + 2;
    }
    const int high = number / 100;
    const int low = number % 100;
    if (high < 10) {
        *out = char('0' + high);
        std::memcpy(out + 1, kDigitPairs + 2 * low, 2);
        return out + 3;
    }
    std::memcpy(out, kDigitPairs + 2 * high, 2);
    std::memcpy(out + 2, kDigitPairs + 2 * low, 2);
    return out + 4;
}

// One file's bytes. Rows ask for room for their longest form, write into it through a plain
// pointer and give back where they ended.
class CsvBytes
{
public:
    // The buffer starts at the expected size, not filled in.
    explicit CsvBytes(qint64 expectedSize)
    {
        m_bytes.resize(int(std::min<qint64>(expectedSize, 1 << 30)));
        m_begin = m_bytes.data();
    }

    char* room(int size)
    {
        if (m_bytes.size() - m_used < size) {
            m_bytes.resize(std::max(m_used + size, m_bytes.size() * 2));
            m_begin = m_bytes.data();
        }
        return m_begin + m_used;
    }
    void done(const char* end) { m_used = int(end - m_begin); }

    void append(const char* text, int size)
    {
        std::memcpy(room(size), text, size_t(size));
        m_used += size;
    }
    void append(const QByteArray& text) { append(text.constData(), text.size()); }
    template<int N>
    void append(const char (&text)[N])
    {
        append(text, N - 1);
    }
    void appendNumber(qint64 value) { done(putNumber(room(kNumberBytes), value)); }

    // The bytes written; the buffer is done with.
    const QByteArray& finish()
    {
        m_bytes.resize(m_used);
        return m_bytes;
    }

private:
    QByteArray m_bytes;
    char* m_begin = nullptr;
    int m_used = 0;
};

// QList keeps small movable types in one array, so a list's values can be read through a plain
// pointer to its first.
static_assert(!QTypeInfo<qint64>::isLarge && !QTypeInfo<qint64>::isStatic && sizeof(qint64) == sizeof(void*),
              "QList<qint64> keeps its elements in one array");
static_assert(!QTypeInfo<QDateTime>::isLarge && !QTypeInfo<QDateTime>::isStatic && sizeof(QDateTime) == sizeof(void*),
              "QList<QDateTime> keeps its elements in one array");

const qint64* valuesOf(const QList<qint64>& list)
{
    return list.isEmpty() ? nullptr : &list.at(0);
}

inline void prefetch(const void* address)
{
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    Q_UNUSED(address);
#endif
}

// "h:mm" of a valid time in ASCII digits.
inline char* putHourMinute(char* out, const QTime& time)
{
    const int minutes = time.msecsSinceStartOfDay() / 60000;
    const int hour = minutes / 60;
    const int minute = minutes % 60;
    if (hour >= 10)
        *out++ = char('0' + hour / 10);
    *out++ = char('0' + hour % 10);
    *out++ = ':';
    *out++ = char('0' + minute / 10);
    *out++ = char('0' + minute % 10);
    return out;
}

// The day table's row label, quoted; an invalid time gives "".
inline char* putTimeLabel(char* out, const QTime& time)
{
    *out++ = '"';
    if (time.isValid())
        out = putHourMinute(out, time);
    *out++ = '"';
    return out;
}

// Writes a report file whole, beside its place and renamed into it once written. It lives in
// the run's work folder until the run has delivered it, so it is not synced. A file that could
// not be written whole (a full disk) is not left behind, cut short or
// empty; the first such failure of a report is kept in *firstError.
bool writeReportFile(const QString& path, CsvBytes& bytes, QString* firstError)
{
    QString error;
    if (WholeFile::writeScratch(path, bytes.finish(), &error, QIODevice::Text))
        return true;
    QS_LOG(LogError, "%s, %s", "VCACSVGenerator::writeReportFile", error.toLocal8Bit().constData());
    if (firstError->isEmpty())
        *firstError = error;
    return false;
}

// The header row of the day tables and the summary after its first cell: the area names as
// quoted cells in the locale's encoding, and "Total".
QByteArray headerNames(const QList<AreaReport>& reports)
{
    QByteArray row;
    for (const AreaReport& report : reports)
        row += ',' + encodedCell(report.areaName);
    row += ",\"Total\"\n";
    return row;
}

// The cell of the peak hours: "h:mm - h:mm" of each, joined by " | ", through QTime::toString
// as the system locale writes it. The texts of the minutes are kept, as most areas peak at the
// same few.
class PeakTexts
{
public:
    PeakTexts() : m_asciiDigits(QLocale::system().zeroDigit() == QLatin1Char('0')), m_minuteTexts(24 * 60) {}

    void appendCell(CsvBytes& bytes, const IEventDatabaseControl::SumListResult& series)
    {
        bytes.append("\"");
        for (int i = 0; i < series.peakDtList.size(); ++i) {
            if (i > 0)
                bytes.append(" | ");
            const QTime start = series.peakDtList.at(i).time();
            bytes.append(minuteText(start));
            bytes.append(" - ");
            bytes.append(minuteText(start.addSecs(3600)));
        }
        bytes.append("\"");
    }

private:
    // Quotes doubled and encoded, as a part of a quoted cell.
    const QByteArray& minuteText(const QTime& time)
    {
        static const QByteArray none;
        if (!time.isValid())
            return none;
        QByteArray& text = m_minuteTexts[size_t(time.hour() * 60 + time.minute())];
        if (!text.isEmpty())
            return text;
        if (m_asciiDigits) {
            // The only part of the locale this format uses is its digits.
            char digits[8];
            text = QByteArray(digits, int(putHourMinute(digits, time) - digits));
        } else {
            text = encoded(time.toString(QStringLiteral("h:mm")).replace(QLatin1Char('"'), QLatin1String("\"\"")));
        }
        return text;
    }

    const bool m_asciiDigits;
    std::vector<QByteArray> m_minuteTexts;
};

// The change against the day before as a quoted cell: "+12%", "-0%" for a fall of less than half
// a percent, "+999%" when there was nothing the day before.
void appendTrend(CsvBytes& bytes, qint64 today, qint64 yesterday)
{
    if (yesterday == 0) {
        bytes.append("\"+999%\"");
        return;
    }
    const double change = double(today - yesterday) / double(yesterday) * 100.0;
    bytes.append(encodedCell(QString::asprintf("%+.0f%%", change)));
}

// A duration as QTextStream writes a double: six significant digits, trailing zeros dropped.
void appendDuration(CsvBytes& bytes, double minutes)
{
    bytes.append(QString::number(minutes, 'g', 6).toLatin1());
}

} // namespace

// The hour rows and day totals of one area's several-days block. Slices are sorted into days
// and hours of the day by their own times, not by their position: a day on which the clocks
// change has one hour of slices fewer or more than the others. A slice belongs to the report
// day whose window it falls in; the window starts at the time of day of the first slice and
// may run past midnight.
//
// Reading a QDateTime's day and hour costs more than the rest of the work on a slice, and the
// series of a report have the same times: the cell each slice adds into is worked out once per
// list of times, and each series only adds its values into their cells.
class VCACSVGenerator::DayColumns
{
public:
    DayColumns(const QDate& startDate, qint64 days)
        : m_startDate(startDate), m_days(int(qBound<qint64>(0, days, std::numeric_limits<int>::max() / 24))),
          m_sums(size_t(24 * m_days) + 1), m_present(size_t(24 * m_days)), m_totals(size_t(m_days))
    {
    }

    void collect(const IEventDatabaseControl::SumListResult& series)
    {
        const QList<QDateTime>& times = series.dtList;
        if (!m_placed || !sameTimes(times, m_placedTimes))
            placeSlices(times);
        // A series with fewer values than times counts 0 for the rest.
        const int count = std::min(series.sumList.size(), times.size());
        const qint64* values = valuesOf(series.sumList);
        const int* cellOf = m_cellOf.data();
        qint64* sums = m_sums.data();
        // The other cells were emptied as they were written.
        m_sums.back() = 0;
        const int first = std::min(m_pairStart, count);
        for (int i = 0; i < first; ++i)
            sums[cellOf[i]] += values[i];
        const int pairs = (count - first) / 2;
        const int* pairCell = m_pairCell.data();
        for (int pair = 0; pair < pairs; ++pair) {
            const int i = first + 2 * pair;
            if (pairCell[pair] >= 0) {
                sums[pairCell[pair]] += values[i] + values[i + 1];
            } else {
                sums[cellOf[i]] += values[i];
                sums[cellOf[i + 1]] += values[i + 1];
            }
        }
        for (int i = first + 2 * pairs; i < count; ++i)
            sums[cellOf[i]] += values[i];
    }

    // The most bytes write() adds.
    int blockBytes() const { return 25 * (8 + m_days * (kNumberBytes + 1) + 2); }

    // The rows of hours that have a slice on any day, in the order of the day's window, and the
    // day totals. Empties the cells for the next area.
    void write(CsvBytes& bytes)
    {
        std::fill(m_totals.begin(), m_totals.end(), 0);
        qint64* totals = m_totals.data();
        char* out = bytes.room(blockBytes());
        for (int step = 0; step < 24; ++step) {
            const int hour = (m_startHour + step) % 24;
            if (!m_hourSeen[hour])
                continue;
            const char label[] = { '"', char('0' + hour / 10), char('0' + hour % 10), ':', '0', '0', '"', ',' };
            out = std::copy(std::begin(label), std::end(label), out);
            qint64* sums = m_sums.data() + hour * m_days;
            if (m_rowComplete[hour]) {
                for (int d = 0; d < m_days; ++d) {
                    out = putNumber(out, sums[d]);
                    *out++ = ',';
                    totals[d] += sums[d];
                }
            } else {
                const char* present = m_present.data() + hour * m_days;
                for (int d = 0; d < m_days; ++d) {
                    // An hour a day does not have (the clocks went forward) stays empty.
                    if (present[d]) {
                        out = putNumber(out, sums[d]);
                        totals[d] += sums[d];
                    }
                    *out++ = ',';
                }
            }
            std::fill(sums, sums + m_days, 0);
            *out++ = '\n';
        }
        static const char total[] = "\"Total\",";
        out = std::copy(total, total + sizeof total - 1, out);
        for (qint64 dayTotal : m_totals) {
            out = putNumber(out, dayTotal);
            *out++ = ',';
        }
        *out++ = '\n';
        *out++ = '\n';
        bytes.done(out);
    }

private:
    // Two lists hold the same times when their elements' bytes are the same (equal bytes are
    // equal values; equal values may still differ in bytes, which only costs placing them again).
    static bool sameTimes(const QList<QDateTime>& a, const QList<QDateTime>& b)
    {
        if (a.size() != b.size())
            return false;
        return a.isEmpty() || &a.at(0) == &b.at(0)
            || std::memcmp(&a.at(0), &b.at(0), size_t(a.size()) * sizeof(QDateTime)) == 0;
    }

    void placeSlices(const QList<QDateTime>& times)
    {
        placeCells(times);
        pairSlices();
    }

    void placeCells(const QList<QDateTime>& times)
    {
        m_placedTimes = times;
        m_placed = true;
        // Slices that count nowhere add into the cell past the last.
        const int nowhere = 24 * m_days;
        m_cellOf.assign(size_t(times.size()), nowhere);
        std::fill(m_present.begin(), m_present.end(), 0);
        std::fill(std::begin(m_hourSeen), std::end(m_hourSeen), false);
        std::fill(std::begin(m_rowComplete), std::end(m_rowComplete), false);
        m_startHour = 0;
        if (m_days == 0)
            return;
        int first = 0;
        while (first < times.size() && !times.at(first).isValid())
            ++first;
        if (first == times.size())
            return;
        const int windowStart = times.at(first).time().msecsSinceStartOfDay();
        m_startHour = windowStart / 3600000;
        // QDate::daysTo counts 0 days from an invalid date.
        const bool counted = m_startDate.isValid();
        const qint64 startDay = counted ? m_startDate.toJulianDay() : 0;
        qint64 day = std::numeric_limits<qint64>::min();
        for (int i = first; i < times.size(); ++i) {
            const QDateTime& time = times.at(i);
            // A slice without a time cannot be placed; only a damaged relayed series has one.
            if (!time.isValid())
                continue;
            const int msecs = time.time().msecsSinceStartOfDay();
            const qint64 windowDay = time.date().toJulianDay() - (msecs < windowStart ? 1 : 0);
            // Slices come in time order: when the clocks go back inside the first hour of a
            // window, the repeated hour reads as the day before but still belongs to this one.
            day = std::max(day, counted ? windowDay - startDay : 0);
            if (day >= m_days)
                break;
            if (day < 0)
                continue;
            const int hour = msecs / 3600000;
            const int cell = hour * m_days + int(day);
            m_cellOf[size_t(i)] = cell;
            m_present[size_t(cell)] = 1;
            m_hourSeen[hour] = true;
        }
        for (int hour = 0; hour < 24; ++hour) {
            const char* present = m_present.data() + hour * m_days;
            m_rowComplete[hour] = std::all_of(present, present + m_days, [](char cell) { return cell != 0; });
        }
    }

    // The slices of a several-days report are half hours: two add into each cell. Adding them
    // in pairs halves the cells to look up and the additions into memory.
    void pairSlices()
    {
        const int slices = int(m_cellOf.size());
        int matches[2] = { 0, 0 };
        for (int i = 0; i + 1 < slices; ++i)
            matches[i % 2] += m_cellOf[size_t(i)] == m_cellOf[size_t(i) + 1] ? 1 : 0;
        m_pairStart = matches[1] > matches[0] ? 1 : 0;
        m_pairCell.clear();
        for (int i = m_pairStart; i + 1 < slices; i += 2)
            m_pairCell.push_back(m_cellOf[size_t(i)] == m_cellOf[size_t(i) + 1] ? m_cellOf[size_t(i)] : -1);
    }

    const QDate m_startDate;
    const int m_days;
    std::vector<qint64> m_sums;  // per hour of the day, per day; then the sum of slices that count nowhere
    std::vector<char> m_present; // the cells that have a slice
    std::vector<qint64> m_totals;
    bool m_hourSeen[24] = {};
    bool m_rowComplete[24] = {}; // every day has a slice in the hour
    int m_startHour = 0;
    bool m_placed = false;
    QList<QDateTime> m_placedTimes; // kept, so that the times compared with are still these
    std::vector<int> m_cellOf; // per slice of m_placedTimes
    int m_pairStart = 0;         // the first slice of the first pair
    std::vector<int> m_pairCell; // per pair from there: the cell of both slices, or -1
};

QStringList VCACSVGenerator::GenerateDaily(const QList<AreaReport>& reports, const QDate& date, const QString& folder)
{
    m_lastError.clear();
    QStringList paths;
    if (reports.isEmpty())
        return paths;
    const QByteArray names = headerNames(reports);
    const QString day = date.toString(QStringLiteral("yyyyMMdd"));
    for (const auto& series : kSeries)
        paths << GenerateFile(QLatin1String(series.type), reports, series.selector, names, day, folder);
    paths << genSummaryAreaPerCol(reports, names, day, folder);
    paths.removeAll(QString());
    return paths;
}

QStringList VCACSVGenerator::GeneratePeriodic(const QList<AreaReport>& reports, const QDate& startDate,
                                              const QDate& endDate, const QString& folder)
{
    m_lastError.clear();
    QStringList paths;
    if (reports.isEmpty())
        return paths;
    std::vector<QByteArray> names;
    names.reserve(size_t(reports.size()));
    for (const AreaReport& report : reports)
        names.push_back(encodedCell(report.areaName));
    // The same for every block of every file; dates are slow to format.
    const QByteArray dateInfo = composeReportDateInfo(startDate, endDate);
    const QString range = startDate.toString(QStringLiteral("yyyyMMdd")) + QLatin1Char('_')
        + endDate.toString(QStringLiteral("yyyyMMdd"));
    DayColumns columns(startDate, startDate.daysTo(endDate) + 1);
    for (const auto& series : kSeries)
        paths << GenerateFile(QLatin1String(series.type), reports, series.selector, names, columns, dateInfo, range,
                              folder);
    paths.removeAll(QString());
    return paths;
}

QString VCACSVGenerator::GenerateFile(QLatin1String type, const QList<AreaReport>& reports, Selector selector,
                                      const QByteArray& names, const QString& day, const QString& folder)
{
    const QString path = folder + QLatin1Char('/') + day + QLatin1Char('_') + type + QStringLiteral(".csv");
    const QList<QDateTime>& times = selector(reports.first()).dtList;
    const int areas = reports.size();
    // The footer adds up what the rows show: occupancy rows are clamped at 0 while the series'
    // own total is not, and a relayed series may carry a total that does not match its slices.
    struct Column
    {
        const qint64* values;
        int size;
        qint64 total;
    };
    std::vector<Column> columns;
    columns.reserve(size_t(areas));
    // The rows every area has a value for.
    int common = times.size();
    for (const AreaReport& report : reports) {
        const QList<qint64>& values = selector(report).sumList;
        columns.push_back({ valuesOf(values), values.size(), 0 });
        common = std::min(common, values.size());
    }

    // A row: its label ("hh:mm" quoted), a number per area and their total.
    const int rowBytes = 8 + (areas + 1) * (kNumberBytes + 1) + 1;
    CsvBytes bytes(type.size() + 2 + names.size() + qint64(times.size() + 1) * 8 * (areas + 1));
    bytes.append("\"");
    bytes.append(type.data(), type.size());
    bytes.append("\"");
    bytes.append(names);
    for (int i = 0; i < times.size(); ++i) {
        char* out = putTimeLabel(bytes.room(rowBytes), times.at(i).time());
        qint64 rowTotal = 0;
        if (i < common) {
            // A row reads one value of every area: ask for the areas' values of the rows ahead
            // early, as each area's list lies elsewhere in memory.
            if (i % 8 == 0 && i + 32 < common) {
                for (const Column& column : columns)
                    prefetch(column.values + i + 32);
            }
            for (Column& column : columns) {
                const qint64 value = column.values[i];
                *out++ = ',';
                out = putNumber(out, value);
                rowTotal += value;
                column.total += value;
            }
        } else {
            for (Column& column : columns) {
                // An area with a shorter series shows 0 rather than reading past its end.
                const qint64 value = i < column.size ? column.values[i] : 0;
                *out++ = ',';
                out = putNumber(out, value);
                rowTotal += value;
                column.total += value;
            }
        }
        *out++ = ',';
        out = putNumber(out, rowTotal);
        *out++ = '\n';
        bytes.done(out);
    }
    char* out = bytes.room(rowBytes);
    static const char total[] = "\"Total\"";
    out = std::copy(total, total + sizeof total - 1, out);
    qint64 sum = 0;
    for (const Column& column : columns) {
        *out++ = ',';
        out = putNumber(out, column.total);
        sum += column.total;
    }
    *out++ = ',';
    out = putNumber(out, sum);
    *out++ = '\n';
    bytes.done(out);
    return writeReportFile(path, bytes, &m_lastError) ? path : QString();
}

QString VCACSVGenerator::GenerateFile(QLatin1String type, const QList<AreaReport>& reports, Selector selector,
                                      const std::vector<QByteArray>& names, DayColumns& columns,
                                      const QByteArray& dateInfo, const QString& range, const QString& folder)
{
    const QString path = folder + QLatin1Char('/') + range + QLatin1Char('_') + type + QStringLiteral(".csv");
    const QByteArray titleStart = '"' + QByteArray(type.data(), type.size()) + "\",";
    // Most cells are short counts: a guess that spares most of the growing.
    CsvBytes bytes(qint64(reports.size()) * (dateInfo.size() + qint64(26) * 4 * dateInfo.count(',') + 64)
                   + columns.blockBytes());
    for (int a = 0; a < reports.size(); ++a) {
        bytes.append(titleStart);
        bytes.append(names[size_t(a)]);
        bytes.append(",\n");
        bytes.append(dateInfo);
        columns.collect(selector(reports.at(a)));
        columns.write(bytes);
    }
    return writeReportFile(path, bytes, &m_lastError) ? path : QString();
}

QString VCACSVGenerator::genSummaryAreaPerCol(const QList<AreaReport>& reports, const QByteArray& names,
                                              const QString& day, const QString& folder)
{
    const QString path = folder + QLatin1Char('/') + day + QStringLiteral("_Summary.csv");
    CsvBytes bytes(names.size() + qint64(reports.size()) * 128 + 128);
    bytes.append("\"\"");
    bytes.append(names);

    bytes.append("\"All Visit\"");
    qint64 allVisits = 0;
    for (const AreaReport& report : reports) {
        bytes.append(",");
        bytes.appendNumber(report.sumListIn.sumOfAll);
        allVisits += report.sumListIn.sumOfAll;
    }
    bytes.append(",");
    bytes.appendNumber(allVisits);
    bytes.append("\n\"Peak hour\"");
    PeakTexts peaks;
    for (const AreaReport& report : reports) {
        bytes.append(",");
        peaks.appendCell(bytes, report.sumListIn);
    }
    bytes.append(",\"\"\n\"Duration of stay\"");
    for (const AreaReport& report : reports) {
        bytes.append(",");
        appendDuration(bytes, report.avgResidenceTime);
    }
    bytes.append(",\n\"Avg. visit\"");
    for (const AreaReport& report : reports) {
        bytes.append(",");
        bytes.appendNumber(report.sumListIn.sumOfAll / 24);
    }
    bytes.append(",\n\"Trend\"");
    for (const AreaReport& report : reports) {
        bytes.append(",");
        appendTrend(bytes, report.sumListIn.sumOfAll, report.yesterdaySumOfAllIn);
    }
    bytes.append(",\"\"\n");
    return writeReportFile(path, bytes, &m_lastError) ? path : QString();
}

QByteArray VCACSVGenerator::composeReportDateInfo(const QDate& startDate, const QDate& endDate)
{
    // The digits are the only part of the system locale these date formats use: where they are
    // ASCII, the line is written here rather than through QDate::toString for every day.
    const auto plain = [](const QDate& date) { return date.isValid() && date.year() >= 1 && date.year() <= 9999; };
    if (plain(startDate) && plain(endDate) && QLocale::system().zeroDigit() == QLatin1Char('0')) {
        const auto putTwo = [](char* out, int value) {
            std::memcpy(out, kDigitPairs + 2 * value, 2);
            return out + 2;
        };
        const auto putDate = [&putTwo](char* out, const QDate& date) {
            int year = 0, month = 0, day = 0;
            date.getDate(&year, &month, &day);
            out = putTwo(putTwo(out, year / 100), year % 100);
            *out++ = '/';
            out = putTwo(out, month);
            *out++ = '/';
            return putTwo(out, day);
        };
        const qint64 days = std::max<qint64>(startDate.daysTo(endDate) + 1, 0);
        QByteArray line(int(28 + 8 * days + 1), Qt::Uninitialized);
        char* out = line.data();
        *out++ = '"';
        out = putDate(out, startDate);
        out = std::copy_n(" - ", 3, out);
        out = putDate(out, endDate);
        out = std::copy_n("\",", 2, out);
        for (QDate day = startDate; day <= endDate; day = day.addDays(1)) {
            int month = 0, dayOfMonth = 0;
            day.getDate(nullptr, &month, &dayOfMonth);
            *out++ = '"';
            out = putTwo(out, month);
            *out++ = '/';
            out = putTwo(out, dayOfMonth);
            out = std::copy_n("\",", 2, out);
        }
        *out++ = '\n';
        line.resize(int(out - line.constData()));
        return line;
    }
    QString line = quoted(QStringLiteral("%1 - %2").arg(startDate.toString(QStringLiteral("yyyy/MM/dd")),
                                                        endDate.toString(QStringLiteral("yyyy/MM/dd"))))
        + QLatin1Char(',');
    for (QDate day = startDate; day.isValid() && day <= endDate; day = day.addDays(1))
        line += quoted(day.toString(QStringLiteral("MM/dd"))) + QLatin1Char(',');
    line += QLatin1Char('\n');
    return encoded(line);
}
