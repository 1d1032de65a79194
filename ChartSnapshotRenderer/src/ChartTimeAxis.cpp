#include "ChartTimeAxis.h"

#include "RenderRequest.h"

#include <QDateTime>
#include <QLocale>
#include <QSet>
#include <QTime>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr int dayMinutes = 24 * 60;
// More labels than this crowd a 1280-pixel axis.
constexpr int maxTimeLabels = 13;

QString clockText(qint64 minuteOfDay)
{
    return QTime(0, 0).addSecs(int(minuteOfDay % dayMinutes) * 60).toString(QStringLiteral("HH:mm"));
}

QString windowText(const RenderRequest& request)
{
    if (request.windowStartMs == 0 && request.windowEndMs == 0)
        return QString();
    const qint64 start = request.windowStartMs / 60000;
    const qint64 end = start + request.windowMs() / 60000;
    const QString endText = end == dayMinutes ? QStringLiteral("24:00") : clockText(end);
    return QStringLiteral("%1 – %2").arg(clockText(start), endText);
}

void addDailyLabels(const RenderRequest& request, ChartTimeAxis& axis)
{
    const double startMinute = request.windowStartMs / 60000.0;
    const double endMinute = startMinute + double(axis.sliceCount) * request.intervalMinutes;
    // Round clock times, never closer together than the slices they mark.
    const int steps[] = { 5, 10, 15, 20, 30, 60, 120, 180, 240, 360, 720, dayMinutes };
    int step = dayMinutes;
    for (int candidate : steps) {
        if (candidate >= request.intervalMinutes && (endMinute - startMinute) / candidate <= maxTimeLabels - 1) {
            step = candidate;
            break;
        }
    }
    // Slices follow elapsed time; on the day the clocks change a clock time sits an hour
    // earlier or later on the axis than its minutes say.
    const QDateTime windowStart(request.firstDay, QTime::fromMSecsSinceStartOfDay(request.windowStartMs));
    const double sliceMs = request.intervalMinutes * 60000.0;
    const double axisEnd = axis.sliceCount - 0.5 + 1e-9;
    QSet<QString> used;
    for (qint64 minute = qint64(std::ceil(startMinute / step)) * step;; minute += step) {
        double position = (minute - startMinute) / request.intervalMinutes - 0.5;
        if (windowStart.isValid()) {
            const QDateTime clock(request.firstDay.addDays(minute / dayMinutes),
                                  QTime(0, 0).addSecs(int(minute % dayMinutes) * 60));
            // A clock time the day skips has no place on the axis.
            if (!clock.isValid()) {
                if (position > axisEnd + 60.0 / request.intervalMinutes)
                    break;
                continue;
            }
            position = windowStart.msecsTo(clock) / sliceMs - 0.5;
        }
        if (position > axisEnd)
            break;
        // The end of a window that closes at midnight reads better as 24:00.
        const bool last = position + double(step) / request.intervalMinutes > axisEnd;
        const QString text = minute == dayMinutes && last ? QStringLiteral("24:00") : clockText(minute);
        // Category labels must be unique; only data longer than a day repeats a clock time.
        if (used.contains(text))
            continue;
        used.insert(text);
        axis.labels.append({ text, position });
    }
}

void addDayLabels(const RenderRequest& request, ChartTimeAxis& axis)
{
    const QLocale locale;
    const int days = request.dayCount();
    const QString format = days <= 8 ? QStringLiteral("ddd d MMM") : days <= 16 ? QStringLiteral("d MMM")
                                                                                  : QStringLiteral("d");
    QStringList texts;
    for (int d = 0; d < days; ++d)
        texts.append(locale.toString(request.firstDay.addDays(d), format));
    // Day numbers repeat when the period runs past a month's length.
    if (QSet<QString>(texts.begin(), texts.end()).size() != texts.size()) {
        texts.clear();
        for (int d = 0; d < days; ++d)
            texts.append(locale.toString(request.firstDay.addDays(d), QStringLiteral("d/M")));
    }
    int end = 0;
    for (int d = 0; d < days; ++d) {
        const int slices = axis.daySlices.value(d);
        end += slices;
        // A day without slices (its window starts in the hour the clocks skip) has no group.
        if (slices > 0)
            axis.labels.append({ texts.at(d), end - 0.5 });
    }
}

} // namespace

ChartTimeAxis ChartTimeAxis::forRequest(const RenderRequest& request, int valueCount)
{
    ChartTimeAxis axis;
    const QLocale locale;
    const QString sliceText = QStringLiteral("%1-minute slices").arg(request.intervalMinutes);
    const QString window = windowText(request);
    const int days = request.dayCount();
    axis.slicesPerDay = request.slicesPerDay();
    axis.daySlices = request.daySliceCounts();
    axis.sliceCount = std::accumulate(axis.daySlices.begin(), axis.daySlices.end(), 0);
    // The data decides when it holds more slices than the window promises, so no value is cut
    // off; the days then share them evenly.
    if (valueCount > axis.sliceCount) {
        axis.slicesPerDay = std::max(axis.slicesPerDay, (valueCount + days - 1) / days);
        axis.daySlices = QVector<int>(days, axis.slicesPerDay).toList();
        axis.sliceCount = axis.slicesPerDay * days;
    }
    if (request.form == RenderRequest::Daily) {
        axis.title = QStringLiteral("Time of day (%1)").arg(sliceText);
        axis.periodText = locale.toString(request.firstDay, QStringLiteral("dddd d MMMM yyyy"));
        if (!window.isEmpty())
            axis.periodText += QStringLiteral(", ") + window;
        addDailyLabels(request, axis);
    } else {
        axis.labelsCentred = true;
        axis.title = window.isEmpty() ? QStringLiteral("Date (%1)").arg(sliceText)
                                      : QStringLiteral("Date (%1, %2 each day)").arg(sliceText, window);
        const QString fullFormat = QStringLiteral("dddd d MMMM yyyy");
        // The year once, unless the period spans two.
        const QString firstFormat = request.firstDay.year() == request.lastDay.year() ? QStringLiteral("dddd d MMMM")
                                                                                       : fullFormat;
        axis.periodText = QStringLiteral("%1 – %2").arg(locale.toString(request.firstDay, firstFormat),
                                                       locale.toString(request.lastDay, fullFormat));
        if (!window.isEmpty())
            axis.periodText += QStringLiteral(", ") + window;
        addDayLabels(request, axis);
    }
    return axis;
}
