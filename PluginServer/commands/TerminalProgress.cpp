/*
 * Keeps a single progress line that is redrawn in place. update stores the latest counts and
 * redraws only on a terminal, and only when nothing has been shown yet or at least a second has
 * passed since the last draw. finish redraws the final state and ends the line, and the destructor
 * calls finish, so a progress object going out of scope still closes its line.
 */
#include "TerminalProgress.h"

#include <unistd.h>

namespace {

constexpr qint64 IntervalMs = 1000;

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

} // namespace

TerminalProgress::TerminalProgress(QTextStream& out, int fd)
    : m_out(out)
    , m_enabled(::isatty(fd) == 1)
{
    m_started.start();
}

TerminalProgress::~TerminalProgress()
{
    finish();
}

QString TerminalProgress::describe(Unit unit, qint64 done, qint64 total, qint64 items, qint64 elapsedMs)
{
    // Elapsed time is floored at 1 ms so the rates never divide by zero: 0 ms counts as 0.001 s.
    const double seconds = qMax<qint64>(elapsedMs, 1) / 1000.0;
    // The percent is 0 when the total is unknown (0 or less), and otherwise clamped to 0..100 in
    // case done overshoots the total.
    const int percent = total > 0 ? int(qBound<qint64>(0, done * 100 / total, 100)) : 0;
    if (unit == Unit::Rows)
        return QStringLiteral("%1 rows, %2% read, %3 rows/s").arg(items).arg(percent).arg(qint64(items / seconds));
    return QStringLiteral("%1 files, %2 of %3 (%4%), %5/s")
        .arg(items)
        .arg(megabytes(done), megabytes(total))
        .arg(percent)
        .arg(megabytes(qint64(done / seconds)));
}

void TerminalProgress::update(qint64 done, qint64 total, qint64 items)
{
    m_done = done;
    m_total = total;
    m_items = items;
    // The first state at once, so that even a short run shows what it did.
    if (m_enabled && (!m_anyShown || m_sinceShown.elapsed() >= IntervalMs))
        show();
}

void TerminalProgress::show()
{
    QString line = describe(m_unit, m_done, m_total, m_items, m_started.elapsed());
    if (!m_label.isEmpty())
        line = m_label + QStringLiteral(": ") + line;
    // Spaces over what a longer line before it left.
    const int width = line.size();
    // The carriage return moves back to the line start, and padding covers the old tail: a
    // 30-character line after a 34-character one gets 4 trailing spaces.
    m_out << '\r' << line << QString(qMax(0, m_lastWidth - width), QLatin1Char(' '));
    m_out.flush();
    m_lastWidth = width;
    m_anyShown = true;
    m_sinceShown.start();
}

void TerminalProgress::finish()
{
    if (!m_enabled || !m_anyShown)
        return;
    show();
    m_out << Qt::endl;
    // Resetting makes a second finish print nothing, such as the destructor's call after an
    // explicit one.
    m_anyShown = false;
}
