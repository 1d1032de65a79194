/*
 * Generates repeatable per-minute entry, exit and occupancy counts for each camera, rule and date,
 * and writes them to the event database. day() builds a seed from the settings seed, a hash of the
 * camera id, the rule position and the Julian day. It then scales visitorsPerDay by a fixed
 * per-rule factor, a weekday factor and a daily jitter, and spreads that total over the open
 * minutes along dayCurve. Each minute draws Poisson entries and, for each visitor, an exponential
 * stay that sets the exit minute; occupancy is the running balance. writeTo() calls day() for
 * every camera, rule and date and streams three rows per minute, in batches, inside one
 * beginWrite/commitWrite transaction.
 */
#include "DemoTraffic.h"

#include "DemoRandom.h"
#include "EventDatabase.h"

#include <QDateTime>

#include <cmath>
#include <limits>

namespace {

// Three rows are appended per minute and the batch is flushed at the first size of 8192 or more,
// so it peaks at 8193 rows, inside the kBatchRows + 3 that writeTo reserves.
constexpr int kBatchRows = 8192;

bool isWeekend(const QDate& date)
{
    // Qt numbers weekdays 1 for Monday to 7 for Sunday, so 6 and 7 are Saturday and Sunday.
    return date.dayOfWeek() >= 6;
}

// A Gaussian of height 1 centred on peakHour, with peakHour given in hours and widthMinutes as the
// spread; one width from the peak, x is 1 and the result is exp(-0.5), about 0.61.
double bell(double minuteOfDay, double peakHour, double widthMinutes)
{
    const double x = (minuteOfDay - peakHour * 60) / widthMinutes;
    return std::exp(-0.5 * x * x);
}

// Relative visitor rate over the day: morning, lunch and after-work peaks on weekdays, one
// broad afternoon hump at weekends.
double dayCurve(double minuteOfDay, bool weekend)
{
    if (weekend)
        return 0.3 + 0.7 * bell(minuteOfDay, 11.5, 80) + 1.3 * bell(minuteOfDay, 14.75, 110)
            + 0.6 * bell(minuteOfDay, 17.5, 60);
    // Only the curve's shape matters, because day() divides each minute by the total over the open
    // minutes; the constant floor keeps every open minute above zero.
    return 0.25 + 0.8 * bell(minuteOfDay, 10.75, 55) + 1.0 * bell(minuteOfDay, 12.75, 40)
        + 1.2 * bell(minuteOfDay, 17.75, 70);
}

} // namespace

DemoTraffic::DemoTraffic(const Settings& settings)
    : m_settings(settings)
{
}

QTime DemoTraffic::openingTime(const QDate& date)
{
    // Sunday opens at 11:00 and every other day at 9:00, so a Monday runs 9:00 to 20:00, which is
    // 660 open minutes.
    return date.dayOfWeek() == 7 ? QTime(11, 0) : QTime(9, 0);
}

QTime DemoTraffic::closingTime(const QDate& date)
{
    switch (date.dayOfWeek()) {
    case 6:
        return QTime(21, 0);
    case 7:
        return QTime(18, 0);
    default:
        return QTime(20, 0);
    }
}

DemoTraffic::DaySeries DemoTraffic::day(int cameraIndex, int ruleIndex, const QDate& date) const
{
    DaySeries series;
    // value() gives an empty id for an index outside the list instead of failing.
    const QString cameraId = m_settings.cameraIds.value(cameraIndex);
    // The seed comes from a hash of the id, not from the index, so a camera draws the same traffic
    // wherever it sits in cameraIds.
    const quint64 cameraSeed = DemoRandom::mix(m_settings.seed, DemoRandom::hashText(cameraId));
    const quint64 ruleSeed = DemoRandom::mix(cameraSeed, quint64(ruleIndex) + 1);
    // Some doors are busier than others, the same every day.
    const double ruleFactor = 0.6 + 0.8 * DemoRandom(ruleSeed).uniform();
    // The rule factor has its own generator without the date, so it is the same every day; this
    // stream adds the Julian day, so each date draws differently but repeatably.
    DemoRandom random(DemoRandom::mix(ruleSeed, quint64(date.toJulianDay())));

    // Indexed by dayOfWeek() - 1, Monday to Sunday. Example: 1200 visitors, rule factor 1.0 and
    // Saturday's 1.6 give 1632 to 2208 expected entries after the 0.85 to 1.15 jitter.
    static const double weekdayFactor[] = { 0.85, 0.9, 0.95, 1.0, 1.25, 1.6, 0.7 };
    const bool weekend = isWeekend(date);
    const double expected = m_settings.visitorsPerDay * ruleFactor * weekdayFactor[date.dayOfWeek() - 1]
        * (0.85 + 0.3 * random.uniform());

    const QTime opening = openingTime(date);
    const QDateTime open(date, opening, Qt::LocalTime);
    // Opening and closing are converted to real seconds, so the open span is elapsed time, which
    // differs from wall-clock hours on a daylight-saving day.
    const int openMinutes = int(open.secsTo(QDateTime(date, closingTime(date), Qt::LocalTime)) / 60);
    // The extra ClosingMinutes slots after closing receive exits only; curve covers the open
    // minutes alone.
    const int minutes = openMinutes + ClosingMinutes;
    series.firstMinute = open.toSecsSinceEpoch();
    series.in.fill(0, minutes);
    series.out.fill(0, minutes);
    series.stay.fill(0, minutes);

    QVector<double> curve(openMinutes);
    double curveTotal = 0;
    // dayCurve takes the minute of the day, so a 9:00 opening evaluates slot 0 at minute 540.
    const int openingMinuteOfDay = opening.hour() * 60 + opening.minute();
    for (int i = 0; i < openMinutes; ++i)
        curveTotal += curve[i] = dayCurve(openingMinuteOfDay + i, weekend);

    const double meanStay = weekend ? 28 : 18;
    for (int i = 0; i < openMinutes; ++i) {
        // Each minute's Poisson mean is its share of the curve times the expected total, so the
        // day's entries average to expected.
        const int entries = random.poisson(expected * curve[i] / curveTotal);
        series.in[i] = entries;
        for (int person = 0; person < entries; ++person) {
            // The added 3 minutes mean an exit always falls at least three slots after its entry,
            // so occupancy never goes negative. Example: an entry at slot 100 with a draw of 18.7
            // leaves at slot 121.
            int leave = i + 3 + int(random.exponential(meanStay));
            // Whoever is still inside at closing leaves within the closing quarter hour.
            if (leave >= openMinutes)
                leave = openMinutes + int(random.uniform() * ClosingMinutes);
            ++series.out[leave];
        }
    }
    qint64 inside = 0;
    // stay is the running balance of entries and exits per minute; once every exit is counted it
    // returns to zero.
    for (int i = 0; i < minutes; ++i) {
        inside += series.in[i] - series.out[i];
        series.stay[i] = inside;
    }
    return series;
}

bool DemoTraffic::writeTo(EventDatabase& database, QString* error, qint64* rowCount) const
{
    // Cleared first, so a failed write reports zero rows.
    if (rowCount)
        *rowCount = 0;
    // Without both days the date loop has no bounds.
    if (!m_settings.firstDay.isValid() || !m_settings.lastDay.isValid()) {
        *error = QStringLiteral("demo traffic needs a first and a last day");
        return false;
    }
    // Every camera, rule and day goes into one transaction, so a failure leaves nothing written.
    if (!database.beginWrite(error))
        return false;
    QVector<EventDatabase::CounterRow> batch;
    batch.reserve(kBatchRows + 3);
    qint64 rows = 0;
    // An invalid until sets no cut-off, because no minute reaches the largest qint64.
    const qint64 untilSecs =
        m_settings.until.isValid() ? m_settings.until.toSecsSinceEpoch() : std::numeric_limits<qint64>::max();
    for (int camera = 0; camera < m_settings.cameraIds.size(); ++camera) {
        const QString& cameraId = m_settings.cameraIds[camera];
        for (int rule = 0; rule < m_settings.ruleNames.size(); ++rule) {
            const QString& ruleName = m_settings.ruleNames[rule];
            const QString keys[] = { ruleName + QStringLiteral("_1min_in"), ruleName + QStringLiteral("_1min_out"),
                                     ruleName + QStringLiteral("_1min_stay") };
            // The range includes lastDay; a firstDay after lastDay writes nothing and still
            // commits.
            for (QDate date = m_settings.firstDay; date <= m_settings.lastDay; date = date.addDays(1)) {
                const DaySeries series = day(camera, rule, date);
                for (int i = 0; i < series.in.size(); ++i) {
                    const qint64 minute = series.firstMinute + i * 60;
                    // A day's minutes rise, so the first minute at or past until ends that day;
                    // each later day then stops at its own first minute.
                    if (minute >= untilSecs)
                        break;
                    batch.append({ cameraId, keys[0], minute, series.in[i] });
                    batch.append({ cameraId, keys[1], minute, series.out[i] });
                    batch.append({ cameraId, keys[2], minute, series.stay[i] });
                    if (batch.size() >= kBatchRows) {
                        if (!database.writeRows(batch, error)) {
                            database.rollbackWrite();
                            return false;
                        }
                        rows += batch.size();
                        batch.clear();
                    }
                }
            }
        }
    }
    // Writes the remainder, which may be empty.
    if (!database.writeRows(batch, error)) {
        database.rollbackWrite();
        return false;
    }
    rows += batch.size();
    if (!database.commitWrite(error))
        return false;
    // The count is reported only after a successful commit.
    if (rowCount)
        *rowCount = rows;
    return true;
}
