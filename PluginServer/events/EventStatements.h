#pragma once

#include "EventConnections.h"

#include <QByteArray>
#include <QString>

class QSqlDatabase;

// The SQL of the event database in its two dialects (SQLite, PostgreSQL): the tables, and every
// statement a connection keeps prepared, looked up by number.
namespace EventSql {

using Kind = EventConnections::Kind;

// Rows per INSERT statement: seven parameters each, well under either database's parameter limit.
constexpr int kRowsPerInsert = 128;
// Slice rows hold a series' totals at the half hours after its rows.
constexpr qint64 kSliceSeconds = 1800;
// How far after a row its slice rows reach (when no row comes sooner). A night without rows keeps
// a slice row at every half hour, so reports of whole days read them in one run; a gap of years
// costs no more slice rows than one of a day.
constexpr qint64 kSliceReachSeconds = 86400;

enum Statement {
    InsertChunk,
    LastRowBefore,
    Recompute,
    SumBoundaries,
    RowBoundaries,
    DistinctMinutes,
    SeriesLock,
    SliceChunk,
    SliceDeleteAfter,
    SliceBuild,
    SliceRange,
    SliceSumRange,
    SliceLevelRange,
    StatementCount
};

QString insertStatement(int rowCount);
QString sliceInsertStatement(int rowCount);
QString sliceTableStatement(Kind kind);
QString tableStatement(Kind kind);
QString rebuildStatement();
const QString& statementText(Statement statement, Kind kind);

bool execOn(const QSqlDatabase& db, const QString& sql, QString* error);

} // namespace EventSql
