#include "EventReports.h"

#include "EventConnections.h"
#include "EventStatements.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

using namespace EventBuckets;
using namespace EventSql;

namespace {

constexpr int OccupancyMode = IEventDatabaseControl::OccupancyMode;

// The series as one JSON parameter, [[camera, rule key], ...]. A report asks for the same few
// series day after day, so the last texts made are kept, per thread.
QString seriesParameter(const QList<QPair<QString, QString>>& series)
{
    struct Made
    {
        QList<QPair<QString, QString>> series;
        QString text;
    };
    constexpr size_t kKept = 8;
    thread_local std::vector<Made> made;
    thread_local size_t replaceNext = 0;
    for (const Made& one : made) {
        if (one.series == series)
            return one.text;
    }
    QJsonArray pairs;
    for (const auto& one : series)
        pairs.append(QJsonArray { one.first, one.second });
    Made one { series, QString::fromUtf8(QJsonDocument(pairs).toJson(QJsonDocument::Compact)) };
    if (made.size() < kKept) {
        made.push_back(one);
    } else {
        made[replaceNext] = one;
        replaceNext = (replaceNext + 1) % kKept;
    }
    return one.text;
}

} // namespace

EventReports::EventReports(EventConnections& connections)
    : m_connections(connections)
{
}

bool EventReports::isServer() const
{
    return m_connections.kind() == Kind::Postgres;
}

QSqlQuery* EventReports::run(int statement, std::initializer_list<QVariant> values, QString* error)
{
    QSqlQuery* query =
        m_connections.statement(statement, statementText(Statement(statement), m_connections.kind()), error);
    if (!query)
        return nullptr;
    int index = 0;
    for (const QVariant& value : values)
        query->bindValue(index++, value);
    if (!query->exec()) {
        *error = QStringLiteral("query failed on %1: %2")
                     .arg(m_connections.description(), query->lastError().text().trimmed());
        return nullptr;
    }
    return query;
}

bool EventReports::bucketValues(const IEventDatabaseControl::RuleFilter& filter, int mode,
                                const std::vector<qint64>& bounds, int intervalMinutes, QVector<qint64>* values,
                                QString* error)
{
    // Each (camera, rule key) once, however often the filter names it.
    QSet<QPair<QString, QString>> seriesSet;
    for (const auto& pair : filter) {
        for (const QString& key : pair.second)
            seriesSet.insert({ pair.first, key });
    }
    if (values->isEmpty() || seriesSet.isEmpty())
        return true;
    QList<QPair<QString, QString>> series = seriesSet.values();
    std::sort(series.begin(), series.end());
    // Placeholders only: camera ids and rule keys come from clients and other stations, and
    // travel as one JSON parameter.
    const QString pairsParameter = seriesParameter(series);
    const int pairCount = series.size();
    // Half-hourly and hourly buckets on the half hour read consecutive slice rows; any other
    // layout looks each boundary up.
    const bool onSlices = (intervalMinutes == 30 || intervalMinutes == 60)
        && std::all_of(bounds.cbegin(), bounds.cend(), [](qint64 bound) { return bound % kSliceSeconds == 0; });
    std::vector<Boundary> at;
    bool totals = false; // at holds the totals of all series, in the first series' slots
    if (!readWithRetry(mode, pairsParameter, bounds, pairCount, onSlices, &at, &totals, error))
        return false;
    if (totals) {
        valuesFromTotals(mode, at, bounds, values);
        return true;
    }
    return valuesFromSeries(mode, pairsParameter, at, bounds, pairCount, values, error);
}

bool EventReports::readWithRetry(int mode, const QString& pairsParameter, const std::vector<qint64>& bounds,
                                 int pairCount, bool onSlices, std::vector<Boundary>* at, bool* totals,
                                 QString* error)
{
    // A server connection may have died since its last use (a restarted server): one more try
    // on a new one before the query counts as failed.
    for (int attempt = 0;; ++attempt) {
        bool fresh = false;
        bool read = m_connections.database(error, &fresh).isValid();
        bool answered = false;
        read = read && (!onSlices || readSliceSums(mode, pairsParameter, bounds, pairCount, at, &answered, error));
        *totals = read && answered;
        if (read && !answered)
            read = onSlices ? readSliceBoundaries(pairsParameter, bounds, pairCount, at, error)
                            : readBoundaries(mode, pairsParameter, boundsParameter(bounds, isServer()), pairCount,
                                             int(bounds.size()), at, error);
        if (read)
            return true;
        if (isServer())
            m_connections.dropConnection();
        if (!isServer() || fresh || attempt > 0)
            return false;
    }
}

bool EventReports::valuesFromSeries(int mode, const QString& pairsParameter, const std::vector<Boundary>& at,
                                    const std::vector<qint64>& bounds, int pairCount, QVector<qint64>* values,
                                    QString* error)
{
    const int boundCount = int(bounds.size());
    std::vector<MinuteSpan> spans;
    for (int k = 0; k < values->size(); ++k) {
        qint64 sum = 0;
        bool unevenRuns = false;
        spans.clear();
        for (int p = 0; p < pairCount; ++p) {
            const Boundary& before = at[size_t(p) * size_t(boundCount) + size_t(k)];
            const Boundary& after = at[size_t(p) * size_t(boundCount) + size_t(k) + 1];
            sum += after.runValue - before.runValue;
            if (mode != OccupancyMode)
                continue;
            const qint64 rows = after.runCount - before.runCount;
            if (rows <= 0)
                continue;
            // The bucket's rows of this series are its last `rows` minutes up to after.minute
            // when the run that minute ends covers them all.
            const qint64 firstMinute = after.minute - (rows - 1) * 60;
            if (after.runStart <= firstMinute)
                spans.push_back({ firstMinute, after.minute });
            else
                unevenRuns = true;
        }
        if (mode != OccupancyMode) {
            (*values)[k] = sum;
            continue;
        }
        // Occupancy is a level, not a flow: the per-minute totals of the bucket are averaged
        // over the minutes that have rows. A series with gaps inside the bucket has its
        // minutes counted from the rows, in this bucket only.
        qint64 minutes = 0;
        if (unevenRuns) {
            if (!countDistinctMinutes(pairsParameter, bounds[size_t(k)], bounds[size_t(k) + 1], &minutes, error))
                return false;
        } else {
            minutes = coveredMinutes(spans);
        }
        (*values)[k] = minutes > 0 ? roundedMean(sum, minutes) : 0;
    }
    return true;
}

bool EventReports::readBoundaries(int mode, const QString& pairsParameter, const QString& boundsParameter,
                                   int pairCount, int boundCount, std::vector<Boundary>* boundaries, QString* error)
{
    const Statement statement = mode == OccupancyMode ? RowBoundaries : SumBoundaries;
    QSqlQuery* query = run(statement, { pairsParameter, boundsParameter }, error);
    if (!query)
        return false;
    // A row per series and boundary, in that order; a boundary without a row before it keeps zeros.
    const size_t expected = size_t(pairCount) * size_t(boundCount);
    boundaries->assign(expected, Boundary());
    size_t index = 0;
    const int valueColumn = mode == OccupancyMode ? 1 : 0;
    for (; query->next() && index < expected; ++index) {
        if (query->isNull(valueColumn))
            continue;
        Boundary& b = (*boundaries)[index];
        b.found = true;
        b.runValue = query->value(valueColumn).toLongLong();
        if (mode == OccupancyMode) {
            b.minute = query->value(0).toLongLong();
            b.runCount = query->value(2).toLongLong();
            b.runStart = query->value(3).toLongLong();
        }
    }
    query->finish();
    if (index == expected)
        return true;
    *error = QStringLiteral("%1 answered %2 of %3 boundaries").arg(m_connections.description()).arg(index).arg(expected);
    return false;
}

bool EventReports::readSliceSums(int mode, const QString& pairsParameter, const std::vector<qint64>& bounds,
                                  int pairCount, std::vector<Boundary>* boundaries, bool* answered, QString* error)
{
    *answered = false;
    const size_t boundCount = bounds.size();
    const Statement statement = mode == OccupancyMode ? SliceLevelRange : SliceSumRange;
    QSqlQuery* query = run(statement, { pairsParameter, bounds.front(), bounds.back() }, error);
    if (!query)
        return false;
    // The first series' slots take the totals of all: a bucket is their difference all the same.
    boundaries->assign(size_t(pairCount) * boundCount, Boundary());
    std::vector<int> seen(boundCount, 0);
    while (query->next()) {
        const qint64 slice = query->value(0).toLongLong();
        const auto at = std::lower_bound(bounds.cbegin(), bounds.cend(), slice);
        if (at == bounds.cend() || *at != slice)
            continue;
        const size_t k = size_t(at - bounds.cbegin());
        Boundary& b = (*boundaries)[k];
        b.runValue += query->value(1).toLongLong();
        if (mode == OccupancyMode) {
            const qint64 minute = query->value(2).toLongLong();
            const qint64 runStart = query->value(3).toLongLong();
            b.minute = seen[k] == 0 ? minute : std::max(b.minute, minute);
            b.runStart = seen[k] == 0 ? runStart : std::max(b.runStart, runStart);
        }
        ++seen[k];
    }
    query->finish();
    // A boundary where some series has no slice row (before its first or past its last minute)
    // needs the rows of each series.
    *answered = std::all_of(seen.cbegin(), seen.cend(), [pairCount](int one) { return one == pairCount; });
    // A level's minutes come from the totals alone when every run that reaches into a bucket
    // began by its start: the rows then cover the bucket from its start to the latest last row.
    // A series with a gap inside the bucket needs the rows of each series.
    for (size_t k = 1; *answered && mode == OccupancyMode && k < boundCount; ++k)
        *answered = (*boundaries)[k].runStart <= bounds[k - 1];
    return true;
}

bool EventReports::readSliceBoundaries(const QString& pairsParameter, const std::vector<qint64>& bounds,
                                        int pairCount, std::vector<Boundary>* boundaries, QString* error)
{
    const size_t boundCount = bounds.size();
    QSqlQuery* query =
        run(SliceRange, { pairsParameter, bounds.front(), bounds.back(), bounds.front(), bounds.back() }, error);
    if (!query)
        return false;
    boundaries->assign(size_t(pairCount) * boundCount, Boundary());
    // Per series: its slice rows in the range, and its last rows before the range's start and end.
    std::vector<std::vector<std::pair<qint64, Boundary>>> slices(static_cast<size_t>(pairCount));
    std::vector<Boundary> heads(static_cast<size_t>(pairCount));
    std::vector<Boundary> tails(static_cast<size_t>(pairCount));
    // Series numbers start at 0 on SQLite (json_each keys) and 1 on the server (ordinality).
    const int firstSeries = isServer() ? 1 : 0;
    while (query->next()) {
        const int pair = query->value(0).toInt() - firstSeries;
        if (pair < 0 || pair >= pairCount)
            continue;
        Boundary row;
        row.found = true;
        row.runValue = query->value(3).toLongLong();
        row.minute = query->value(4).toLongLong();
        row.runCount = query->value(5).toLongLong();
        row.runStart = query->value(6).toLongLong();
        switch (query->value(1).toInt()) {
        case 0:
            slices[size_t(pair)].emplace_back(query->value(2).toLongLong(), row);
            break;
        case 1:
            heads[size_t(pair)] = row;
            break;
        default:
            tails[size_t(pair)] = row;
            break;
        }
    }
    query->finish();
    // A boundary's totals are those of the series' last row before it: the latest row among the
    // series' row before the range, its slice rows up to the boundary and its row before the
    // range's end when that lies before the boundary. A row's slice rows reach at most a day past
    // it and none lie past the series' last row, so the slice row at a boundary may be missing.
    const auto later = [](const Boundary& a, const Boundary& b) {
        return !a.found || (b.found && b.minute > a.minute) ? b : a;
    };
    for (int pair = 0; pair < pairCount; ++pair) {
        std::vector<std::pair<qint64, Boundary>>& own = slices[size_t(pair)];
        std::sort(own.begin(), own.end(),
                  [](const std::pair<qint64, Boundary>& a, const std::pair<qint64, Boundary>& b) {
                      return a.first < b.first;
                  });
        const Boundary& tail = tails[size_t(pair)];
        Boundary latest = heads[size_t(pair)];
        size_t next = 0;
        for (size_t bound = 0; bound < boundCount; ++bound) {
            for (; next < own.size() && own[next].first <= bounds[bound]; ++next)
                latest = later(latest, own[next].second);
            Boundary& b = (*boundaries)[size_t(pair) * boundCount + bound];
            b = tail.found && tail.minute < bounds[bound] ? later(latest, tail) : latest;
        }
    }
    return true;
}

bool EventReports::countDistinctMinutes(const QString& pairsParameter, qint64 from, qint64 to, qint64* count,
                                         QString* error)
{
    QSqlQuery* query =
        m_connections.statement(DistinctMinutes, statementText(DistinctMinutes, m_connections.kind()), error);
    if (!query)
        return false;
    query->bindValue(0, pairsParameter);
    query->bindValue(1, from);
    query->bindValue(2, to);
    if (!query->exec() || !query->next()) {
        *error = QStringLiteral("query failed on %1: %2")
                     .arg(m_connections.description(), query->lastError().text().trimmed());
        if (m_connections.kind() == Kind::Postgres)
            m_connections.dropConnection();
        return false;
    }
    *count = query->value(0).toLongLong();
    query->finish();
    return true;
}
