/*
 * Writes counter rows into the event database, one transaction from beginWrite to commitWrite or
 * rollbackWrite, with writeRows called any number of times in between. For each row, writeRows
 * fetches the state of its series (camera, rule key) through seriesState. That state is read from
 * the database once per write and, on PostgreSQL, the series is locked first. A row after the
 * series' last one gets its running totals at once and queues slice rows for the half hours it
 * passes. A late or repeated row marks the series dirty from its minute on. Rows and slice rows
 * wait in m_pending and m_pendingSlices and go out kRowsPerInsert at a time through insertRows.
 * commitWrite sends the rest, recomputes every dirty series and commits, and it rolls back on any
 * failure.
 */
#include "EventWriter.h"

#include "EventBuckets.h"
#include "EventConnections.h"
#include "EventStatements.h"
#include "HostLog.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>

using namespace EventSql;
using EventBuckets::floorDiv;

namespace {

// The bound given to lastRowBefore when the series' very last row is wanted: every minute lies
// before it.
constexpr qint64 kAfterEveryMinute = std::numeric_limits<qint64>::max();
// Not a minute's start, so "the run goes on from the row before" never matches it.
constexpr qint64 kNoMinute = 1;

// Binds one row's columns from index on; returns the index after them.
int bindColumns(QSqlQuery* query, int index, std::initializer_list<QVariant> columns)
{
    for (const QVariant& value : columns)
        query->bindValue(index++, value);
    return index;
}

} // namespace

EventWriter::EventWriter(EventConnections& connections)
    : m_connections(connections)
{
}

bool EventWriter::isOpen() const
{
    return m_connections.isStarted();
}

bool EventWriter::isServer() const
{
    return m_connections.kind() == Kind::Postgres;
}

QString EventWriter::description() const
{
    return m_connections.description();
}

// database() sets error itself when it yields no valid connection, so sql is not run and false
// comes back with that message.
bool EventWriter::execOwn(const QString& sql, QString* error)
{
    const QSqlDatabase db = m_connections.database(error);
    return db.isValid() && execOn(db, sql, error);
}

bool EventWriter::beginWrite(QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("the event database is not open");
        return false;
    }
    // A writer holds one transaction at a time; m_writing stays true until commitWrite or
    // rollbackWrite.
    if (m_writing) {
        *error = QStringLiteral("a write is already under way on %1").arg(description());
        return false;
    }
    // On SQLite, IMMEDIATE takes the write lock now, so a busy file makes us wait here and not
    // fail half-way through. On a server, writers of different cameras do not wait for each other.
    QString message;
    if (!execOwn(isServer() ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"), &message)) {
        *error = QStringLiteral("cannot start writing to %1: %2").arg(description(), message);
        // A failed BEGIN on a server drops the connection rather than keep one in an unknown
        // state.
        if (isServer())
            m_connections.dropConnection();
        return false;
    }
    // The state of an earlier write is cleared only once BEGIN has succeeded, so a failed begin
    // leaves the writer idle.
    m_writing = true;
    m_series.clear();
    m_pending.clear();
    m_pendingSlices.clear();
    return true;
}

// Reads the last row of the series before minute: the result's four columns are, in order, its
// minute, runValue, runCount and runStart. With no such row, state keeps its defaults: hasRows
// false and all totals 0.
bool EventWriter::lastRowBefore(const QPair<QString, QString>& series, qint64 minute, PairState* state,
                                QString* error)
{
    QSqlQuery* query =
        m_connections.statement(LastRowBefore, statementText(LastRowBefore, m_connections.kind()), error);
    if (!query)
        return false;
    query->bindValue(0, series.first);
    query->bindValue(1, series.second);
    query->bindValue(2, minute);
    if (!query->exec()) {
        *error = QStringLiteral("cannot read %1: %2").arg(description(), query->lastError().text().trimmed());
        return false;
    }
    *state = PairState();
    if (query->next()) {
        state->hasRows = true;
        state->lastMinute = query->value(0).toLongLong();
        state->runValue = query->value(1).toLongLong();
        state->runCount = query->value(2).toLongLong();
        state->runStart = query->value(3).toLongLong();
    }
    // Releases the result so that the kept statement can run again for the next series.
    query->finish();
    return true;
}

// Each series is read once per write and then served from m_series; the entry is discarded at
// commit or rollback.
EventWriter::PairState* EventWriter::seriesState(const QString& cameraId, const QString& ruleKey, QString* error)
{
    const QPair<QString, QString> key(cameraId, ruleKey);
    const auto known = m_series.find(key);
    if (known != m_series.end())
        return &known.value();
    if (isServer()) {
        // Another writer of the same series would compute its totals from rows this one is about
        // to change; writers of other cameras pass by. Waits at most lock_timeout.
        QSqlQuery* lock = m_connections.statement(SeriesLock, statementText(SeriesLock, Kind::Postgres), error);
        if (!lock)
            return nullptr;
        lock->bindValue(0, cameraId);
        lock->bindValue(1, ruleKey);
        if (!lock->exec()) {
            *error = QStringLiteral("cannot lock the rows of %1 %2 on %3: %4")
                         .arg(cameraId, ruleKey, description(), lock->lastError().text().trimmed());
            return nullptr;
        }
        lock->finish();
    }
    PairState state;
    if (!lastRowBefore(key, kAfterEveryMinute, &state, error))
        return nullptr;
    // The returned pointer points into the QHash, so it is used only until the next insert into
    // m_series, which may move the entries.
    return &m_series.insert(key, state).value();
}

// Writes the rows with one insert: the kept statement of a whole chunk, or one made for a shorter
// last chunk. bind puts one row's values from index on and returns the index after them.
template <typename Row, typename Bind>
bool EventWriter::insertRows(std::vector<Row>* rows, int chunkStatement, QString (*statementFor)(int), Bind bind,
                             QString* error)
{
    // An empty buffer sends nothing and succeeds, so commitWrite may flush buffers that are
    // already empty.
    if (rows->empty())
        return true;
    const int count = int(rows->size());
    std::unique_ptr<QSqlQuery> own;
    QSqlQuery* query = nullptr;
    // Only a full chunk uses the kept prepared statement. Any other count, such as the 37 rows
    // left at commit, gets a one-off statement from statementFor(count), which is freed with own
    // when this returns.
    if (count == kRowsPerInsert) {
        query = m_connections.statement(chunkStatement, statementText(Statement(chunkStatement), m_connections.kind()),
                                        error);
        if (!query)
            return false;
    } else {
        const QSqlDatabase db = m_connections.database(error);
        if (!db.isValid())
            return false;
        own = std::make_unique<QSqlQuery>(db);
        if (!own->prepare(statementFor(count))) {
            *error = QStringLiteral("cannot prepare writing to %1: %2")
                         .arg(description(), own->lastError().text().trimmed());
            return false;
        }
        query = own.get();
    }
    int index = 0;
    for (const Row& row : *rows)
        index = bind(query, index, row);
    if (!query->exec()) {
        *error = QStringLiteral("cannot write to %1: %2").arg(description(), query->lastError().text().trimmed());
        return false;
    }
    // Rows are cleared only after a successful insert; after a failure they stay until
    // rollbackWrite clears them.
    rows->clear();
    return true;
}

bool EventWriter::flushPending(QString* error)
{
    // The seven columns must follow the parameter order of insertStatement's text, row after row.
    return insertRows(&m_pending, InsertChunk, insertStatement,
                      [](QSqlQuery* query, int index, const PendingRow& row) {
                          return bindColumns(query, index, { row.cameraId, row.ruleKey, row.minute, row.value,
                                                             row.runValue, row.runCount, row.runStart });
                      },
                      error);
}

bool EventWriter::flushSlices(QString* error)
{
    return insertRows(&m_pendingSlices, SliceChunk, sliceInsertStatement,
                      [](QSqlQuery* query, int index, const PendingSlice& slice) {
                          // The same seven-column layout, in sliceInsertStatement's order: the
                          // half hour, then the last row before it and that row's totals.
                          return bindColumns(query, index, { slice.cameraId, slice.ruleKey, slice.slice, slice.minute,
                                                             slice.runValue, slice.runCount, slice.runStart });
                      },
                      error);
}

bool EventWriter::writeRows(const QVector<CounterRow>& rows, QString* error)
{
    if (!m_writing) {
        *error = QStringLiteral("rows written outside beginWrite/commitWrite");
        return false;
    }
    for (const CounterRow& row : rows) {
        // Minutes must be whole: 120 passes, 90 fails and stops the whole call, and the rows
        // before it stay pending in the open write.
        if (row.minute % 60 != 0) {
            *error = QStringLiteral("%1 is not the start of a minute").arg(row.minute);
            return false;
        }
        PairState* state = seriesState(row.cameraId, row.ruleKey, error);
        if (!state)
            return false;
        // The totals start at zero and are filled in only on the append path. A dirty series keeps
        // these zeros until recompute overwrites them at commit.
        PendingRow pending { row.cameraId, row.ruleKey, row.minute, row.value, 0, 0, 0 };
        // Once a series is dirty, it stays so for the rest of the write, so even its later rows
        // take the else branch and wait for recompute.
        if (!state->dirty && (!state->hasRows || row.minute > state->lastMinute)) {
            // After the series' last row: the half hours passed since, up to a day on, hold that
            // row's totals, and its totals go on from there.
            if (state->hasRows) {
                // Example: last row 08:10 (29400 s into the day), new row 09:20 (33600). The first
                // slice is (16 + 1) * 1800 = 30600, which is 08:30, and then 32400 (09:00); 34200
                // exceeds 33600. Both slices hold 08:10's totals. A slice exactly at row.minute is
                // included, because it counts only rows before it. The cap stops slices one day
                // after the last row, at most 48 of them.
                const qint64 lastSlice = std::min(row.minute, state->lastMinute + kSliceReachSeconds);
                for (qint64 slice = (floorDiv(state->lastMinute, kSliceSeconds) + 1) * kSliceSeconds;
                     slice <= lastSlice; slice += kSliceSeconds) {
                    m_pendingSlices.push_back({ row.cameraId, row.ruleKey, slice, state->lastMinute, state->runValue,
                                                state->runCount, state->runStart });
                    if (int(m_pendingSlices.size()) == kRowsPerInsert && !flushSlices(error))
                        return false;
                }
            }
            // A run goes on only when the row follows the last one by exactly 60 s. With a last
            // row at 08:00, a row at 08:01 keeps runStart, while one at 08:05 starts a new run at
            // 08:05. runValue and runCount add up over the whole series regardless.
            const bool continues = state->hasRows && row.minute == state->lastMinute + 60;
            state->runStart = continues ? state->runStart : row.minute;
            state->runValue += row.value;
            state->runCount += 1;
            pending.runValue = state->runValue;
            pending.runCount = state->runCount;
            pending.runStart = state->runStart;
        } else {
            // A late or replaced minute: the series is recomputed from it at commit. One statement
            // may not write a row twice, so an earlier copy still waiting goes first.
            const bool twice = std::any_of(m_pending.cbegin(), m_pending.cend(), [&row](const PendingRow& other) {
                return other.minute == row.minute && other.cameraId == row.cameraId && other.ruleKey == row.ruleKey;
            });
            if (twice && !flushPending(error))
                return false;
            // dirtyFrom keeps the earliest minute seen: rows at 09:00 and then 08:30 leave it at
            // 08:30.
            state->dirtyFrom = state->dirty ? std::min(state->dirtyFrom, row.minute) : row.minute;
            state->dirty = true;
        }
        // lastMinute only moves forward, so a late row does not pull it back.
        state->lastMinute = state->hasRows ? std::max(state->lastMinute, row.minute) : row.minute;
        state->hasRows = true;
        m_pending.push_back(std::move(pending));
        if (int(m_pending.size()) == kRowsPerInsert && !flushPending(error))
            return false;
    }
    return true;
}

bool EventWriter::recompute(const QPair<QString, QString>& series, qint64 from, QString* error)
{
    PairState before;
    if (!lastRowBefore(series, from, &before, error))
        return false;
    QSqlQuery* query = m_connections.statement(Recompute, statementText(Recompute, m_connections.kind()), error);
    if (!query)
        return false;
    int index = 0;
    // The first four parameters give the totals that recomputing continues from. With no earlier
    // row, kNoMinute stands for the minute of continuation and the totals are zero.
    query->bindValue(index++, before.hasRows ? before.lastMinute + 60 : kNoMinute);
    query->bindValue(index++, before.runStart);
    query->bindValue(index++, before.runValue);
    query->bindValue(index++, before.runCount);
    // The series and from appear twice, as the Recompute text expects; all ten positions must
    // follow that text's order.
    query->bindValue(index++, series.first);
    query->bindValue(index++, series.second);
    query->bindValue(index++, from);
    query->bindValue(index++, series.first);
    query->bindValue(index++, series.second);
    query->bindValue(index++, from);
    if (!query->exec()) {
        *error = QStringLiteral("cannot update the running totals of %1 %2 on %3: %4")
                     .arg(series.first, series.second, description(), query->lastError().text().trimmed());
        return false;
    }
    // The half hours after the change take their totals anew.
    QSqlQuery* drop = m_connections.statement(SliceDeleteAfter, statementText(SliceDeleteAfter, m_connections.kind()),
                                              error);
    if (!drop)
        return false;
    drop->bindValue(0, series.first);
    drop->bindValue(1, series.second);
    drop->bindValue(2, from);
    if (!drop->exec()) {
        *error = QStringLiteral("cannot update the slices of %1 %2 on %3: %4")
                     .arg(series.first, series.second, description(), drop->lastError().text().trimmed());
        return false;
    }
    QSqlQuery* build = m_connections.statement(SliceBuild, statementText(SliceBuild, m_connections.kind()), error);
    if (!build)
        return false;
    build->bindValue(0, series.first);
    build->bindValue(1, series.second);
    // SliceBuild starts at the earlier row's minute when there is one, and at from otherwise.
    build->bindValue(2, before.hasRows ? before.lastMinute : from);
    build->bindValue(3, from);
    if (!build->exec()) {
        *error = QStringLiteral("cannot update the slices of %1 %2 on %3: %4")
                     .arg(series.first, series.second, description(), build->lastError().text().trimmed());
        return false;
    }
    return true;
}

bool EventWriter::commitWrite(QString* error)
{
    if (!m_writing) {
        *error = QStringLiteral("commit without beginWrite");
        return false;
    }
    // Rows are sent before recomputing, so the recompute statements read every row of this write.
    // The slice rows queued before a series became dirty are also stored, and SliceDeleteAfter can
    // then reach them.
    if (!flushPending(error) || !flushSlices(error)) {
        rollbackWrite();
        return false;
    }
    for (auto it = m_series.cbegin(); it != m_series.cend(); ++it) {
        if (it.value().dirty && !recompute(it.key(), it.value().dirtyFrom, error)) {
            rollbackWrite();
            return false;
        }
    }
    QString message;
    if (!execOwn(QStringLiteral("COMMIT"), &message)) {
        *error = QStringLiteral("cannot commit to %1: %2").arg(description(), message);
        rollbackWrite();
        return false;
    }
    // A successful flush has already emptied both buffers, so only the series states need
    // clearing.
    m_writing = false;
    m_series.clear();
    return true;
}

void EventWriter::rollbackWrite()
{
    // Does nothing outside a write, so error paths may call it without checking m_writing.
    if (!m_writing)
        return;
    // The state is cleared before ROLLBACK is sent, so the writer is idle even when ROLLBACK
    // fails.
    m_writing = false;
    m_series.clear();
    m_pending.clear();
    m_pendingSlices.clear();
    QString message;
    if (!execOwn(QStringLiteral("ROLLBACK"), &message)) {
        HOST_LOG(LogError, "%s, cannot roll back on %s: %s", "EventDatabase::rollbackWrite",
                 logText(description()).constData(), logText(message).constData());
        // A server connection in an unknown state is not used again.
        if (isServer())
            m_connections.dropConnection();
    }
}
