#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

// The progress line of a long command on a terminal: rewritten in place about once a second, and
// left out entirely when the stream is not a terminal, so pipes and logs get only the results.
class TerminalProgress
{
public:
    // fd: the descriptor out writes to.
    TerminalProgress(QTextStream& out, int fd);
    ~TerminalProgress();
    Q_DISABLE_COPY(TerminalProgress)

    bool isShown() const { return m_enabled; }
    // Takes the next state; shows the first one, then one a second at most.
    void update(qint64 done, qint64 total, qint64 items);
    // Shows the last state, once a line was shown at all, and ends the line.
    void finish();

    // "1200 rows, 35%, 5400 rows/s" for import-counts; bytes for backups.
    enum class Unit { Rows, Bytes };
    void setUnit(Unit unit) { m_unit = unit; }
    void setLabel(const QString& label) { m_label = label; }

    static QString describe(Unit unit, qint64 done, qint64 total, qint64 items, qint64 elapsedMs);

private:
    void show();

    QTextStream& m_out;
    bool m_enabled;
    bool m_anyShown = false;
    Unit m_unit = Unit::Rows;
    QString m_label;
    qint64 m_done = 0;
    qint64 m_total = 0;
    qint64 m_items = 0;
    int m_lastWidth = 0;
    QElapsedTimer m_started;
    QElapsedTimer m_sinceShown;
};
