#pragma once

#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

#include <vector>

class EventConnections;

// The writes of the event database: rows go in inside one transaction with their running totals,
// and the slice rows after them. Rows after a series' last one extend its totals as they go in; a
// late or replaced row makes the series recomputed from that minute on when the write commits.
// A write belongs to the thread that began it.
class EventWriter
{
public:
    struct CounterRow
    {
        QString cameraId;
        QString ruleKey; // Door_1min_in, Door_1min_out, Door_1min_stay, ...
        qint64 minute = 0; // epoch seconds of the minute's start, a multiple of 60
        qint64 value = 0;
    };

    explicit EventWriter(EventConnections& connections);
    Q_DISABLE_COPY(EventWriter)

    bool beginWrite(QString* error);
    bool writeRows(const QVector<CounterRow>& rows, QString* error);
    bool commitWrite(QString* error);
    void rollbackWrite();
    bool isWriting() const { return m_writing; }

private:
    struct PairState
    {
        qint64 lastMinute = 0;
        qint64 runValue = 0;
        qint64 runCount = 0;
        qint64 runStart = 0;
        qint64 dirtyFrom = 0; // the earliest minute whose totals must be recomputed, when dirty
        bool hasRows = false;
        bool dirty = false;
    };
    struct PendingRow
    {
        QString cameraId;
        QString ruleKey;
        qint64 minute;
        qint64 value;
        qint64 runValue;
        qint64 runCount;
        qint64 runStart;
    };
    struct PendingSlice
    {
        QString cameraId;
        QString ruleKey;
        qint64 slice; // the half hour, in epoch seconds
        qint64 minute; // the series' last row before it, and that row's totals
        qint64 runValue;
        qint64 runCount;
        qint64 runStart;
    };

    bool lastRowBefore(const QPair<QString, QString>& series, qint64 minute, PairState* state, QString* error);
    PairState* seriesState(const QString& cameraId, const QString& ruleKey, QString* error);
    template <typename Row, typename Bind>
    bool insertRows(std::vector<Row>* rows, int chunkStatement, QString (*statementFor)(int), Bind bind,
                    QString* error);
    bool flushPending(QString* error);
    bool recompute(const QPair<QString, QString>& series, qint64 from, QString* error);
    bool flushSlices(QString* error);
    bool execOwn(const QString& sql, QString* error);
    bool isOpen() const;
    bool isServer() const;
    QString description() const;

    EventConnections& m_connections;
    // The write under way: the series it touched and the rows not yet sent.
    bool m_writing = false;
    QHash<QPair<QString, QString>, PairState> m_series;
    std::vector<PendingRow> m_pending;
    std::vector<PendingSlice> m_pendingSlices;
};
