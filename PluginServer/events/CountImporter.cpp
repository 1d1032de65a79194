/*
 * Imports per-minute counter rows from a text file into the event database, one transaction per
 * file. importFile reads length-capped lines, decodes them as UTF-8, skips blank lines and a first
 * header line, parses rows with CountRows, and turns each local date and time into epoch seconds
 * through minuteOf. minuteOf caches the start of each local hour that no daylight-saving change
 * comes near; other hours go to resolveIrregular, which keeps the last instant used per series to
 * choose between the two passes of a repeated minute. Rows are checked against a site's cameras
 * and rule keys only after setSite. checkSeries tallies the unknown series and describeUnknown
 * turns the tallies into messages.
 */
#include "CountImporter.h"

#include "CountRows.h"
#include "EventDatabase.h"
#include "SiteConfig.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTextCodec>
#include <QVector>

#include <algorithm>
#include <limits>

namespace {

// The batch is written as soon as it holds exactly this many rows.
constexpr int kBatchRows = 4096;
// The smallest qint64 serves as a marker: in the hour cache it means the hour must be resolved
// minute by minute, and as a result it means the minute could not be placed. No real epoch second
// reaches it.
constexpr qint64 kIrregularHour = std::numeric_limits<qint64>::min();
constexpr qint64 kNoMinute = std::numeric_limits<qint64>::min();
// Half a day is both the distance at which hours are tested for a nearby offset change and the
// probe used to find the other UTC offset.
constexpr int kHalfDay = 12 * 3600;
// No row comes near this; a longer line is not one, and reading it whole could take all memory.
constexpr qint64 kMaxLineBytes = 64 * 1024;
// A file of many unknown cameras names this many of them, then how many more there are.
constexpr int kMaxUnknownLines = 20;
// Example: a 45-character camera id is shown as a quote, its first 40 characters, three dots and a
// closing quote.
constexpr int kMaxShownChars = 40;
// Rows later than this after now are refused: no counter has counted them yet, and a far date
// (a broken clock, 9999-12-31) is a mistake. A day leaves room for every time zone.
constexpr qint64 kMaxFutureSeconds = 24 * 3600;

// A camera id or rule key as a message shows it: quoted, its start only, control characters
// replaced, so that a file's text cannot garble the terminal.
QString shown(const QString& text)
{
    QString result = text.left(kMaxShownChars);
    // Control and format characters are replaced inside the kept part only.
    for (QChar& c : result) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char('?');
    }
    return QLatin1Char('"') + result + (text.size() > kMaxShownChars ? QStringLiteral("...\"") : QStringLiteral("\""));
}

QString rowsText(qint64 rows)
{
    // One row gives the singular; any other count, zero included, gives the plural.
    return rows == 1 ? QStringLiteral("1 row") : QStringLiteral("%1 rows").arg(rows);
}

} // namespace

CountImporter::CountImporter(EventDatabase& database)
    : m_database(database)
{
}

void CountImporter::setProgressHandler(ProgressHandler handler, qint64 interval)
{
    m_progress = std::move(handler);
    // The interval is clamped to at least 1 because importFile takes the row count modulo it; 0 or
    // a negative value reports after every row.
    m_progressInterval = qMax<qint64>(1, interval);
}

void CountImporter::setSite(const SiteConfig& site, bool keepUnknown)
{
    m_checkSeries = true;
    m_keepUnknown = keepUnknown;
    // With a shared database server, every area's counts belong in this database, so no area is
    // skipped below.
    m_allStations = site.eventDatabase.usesServer();
    m_stationName = site.stationName;
    m_ruleKeysOfCamera.clear();
    for (const SiteArea& area : site.areas) {
        // Another station reads its areas' counts from its own database, unless they share a server.
        if (!m_allStations && !site.relayPath(area).isEmpty())
            continue;
        for (const SiteCamera& camera : area.cameras) {
            // operator[] creates an entry even for a camera with no rules, so its rows count as
            // unknown rule keys, not as an unknown camera.
            QSet<QString>& keys = m_ruleKeysOfCamera[camera.id];
            for (const QString& rule : camera.rules) {
                // Example: rule Door allows Door_1min_in, Door_1min_out and Door_1min_stay.
                for (const char* suffix : { "_1min_in", "_1min_out", "_1min_stay" })
                    keys.insert(rule + QLatin1String(suffix));
            }
        }
    }
    // Clearing the cache forces a new lookup, so no answer about the previous site is reused.
    m_lastCamera.clear();
    m_lastRuleKey.clear();
}

bool CountImporter::checkSeries(const QString& cameraId, const QString& ruleKey)
{
    // Rows of one series usually follow each other, so the lookup runs again only when the camera
    // or key changes. The null test forces the first lookup even for an empty camera id, which Qt
    // treats as equal to the cleared null string.
    if (m_lastCamera.isNull() || cameraId != m_lastCamera || ruleKey != m_lastRuleKey) {
        m_lastCamera = cameraId;
        m_lastRuleKey = ruleKey;
        const auto camera = m_ruleKeysOfCamera.constFind(cameraId);
        m_lastCameraKnown = camera != m_ruleKeysOfCamera.constEnd();
        m_lastKnown = m_lastCameraKnown && camera->contains(ruleKey);
    }
    // Unknown rows are counted per camera when the camera is unknown, and per camera and key when
    // only the key is unknown.
    if (!m_lastKnown) {
        if (m_lastCameraKnown)
            ++m_unknownRuleKeys[qMakePair(cameraId, ruleKey)];
        else
            ++m_unknownCameras[cameraId];
    }
    return m_lastKnown;
}

QStringList CountImporter::describeUnknown(const QString& filePath) const
{
    QStringList lines;
    const QString areas = m_allStations ? QStringLiteral("none of the site's areas")
                                        : QStringLiteral("none of the areas of station %1").arg(shown(m_stationName));
    for (auto it = m_unknownCameras.constBegin(); it != m_unknownCameras.constEnd(); ++it) {
        lines.append(QStringLiteral("%1: %2 of camera %3, which is in %4")
                         .arg(filePath, rowsText(it.value()), shown(it.key()), areas));
    }
    for (auto it = m_unknownRuleKeys.constBegin(); it != m_unknownRuleKeys.constEnd(); ++it) {
        // Lists the keys the camera does have, sorted, so the message shows what the file could
        // have used.
        QStringList keys = m_ruleKeysOfCamera.value(it.key().first).values();
        std::sort(keys.begin(), keys.end());
        for (QString& key : keys)
            key = shown(key);
        lines.append(QStringLiteral("%1: %2 of rule key %3 of camera %4, which has only %5")
                         .arg(filePath, rowsText(it.value()), shown(it.key().second), shown(it.key().first),
                              keys.join(QStringLiteral(", "))));
    }
    // Example: 25 lines keep the first 20 plus one line saying there are 5 more.
    if (lines.size() > kMaxUnknownLines) {
        const int more = lines.size() - kMaxUnknownLines;
        lines.erase(lines.begin() + kMaxUnknownLines, lines.end());
        lines.append(QStringLiteral("%1: and %2 more cameras or rule keys the site does not have").arg(filePath).arg(more));
    }
    return lines;
}

qint64 CountImporter::minuteOf(const QDate& date, const QTime& time, const QString& seriesKey, QString* error)
{
    // Julian day times 24 plus the hour gives each local hour its own cache key.
    const qint64 hourKey = date.toJulianDay() * 24 + time.hour();
    auto it = m_hourStarts.constFind(hourKey);
    if (it == m_hourStarts.constEnd()) {
        qint64 hourStart = kIrregularHour;
        const QDateTime local(date, QTime(time.hour(), 0), Qt::LocalTime);
        // A local hour skipped when clocks go forward gives an invalid QDateTime and stays
        // irregular.
        if (local.isValid()) {
            // An hour is regular when no daylight-saving change lies within half a day of it.
            const qint64 secs = local.toSecsSinceEpoch();
            const int offset = local.offsetFromUtc();
            // Equal offsets 12 hours before and after mean no change is near, so each minute is
            // the hour start plus 60 seconds per minute; 14:37 becomes the 14:00 start plus 2220.
            if (QDateTime::fromSecsSinceEpoch(secs - kHalfDay).offsetFromUtc() == offset
                && QDateTime::fromSecsSinceEpoch(secs + kHalfDay).offsetFromUtc() == offset)
                hourStart = secs;
        }
        // Irregular results are cached too, so each hour is tested only once.
        it = m_hourStarts.insert(hourKey, hourStart);
    }
    if (*it != kIrregularHour)
        return *it + time.minute() * 60;
    return resolveIrregular(date, time, seriesKey, error);
}

qint64 CountImporter::resolveIrregular(const QDate& date, const QTime& time, const QString& seriesKey,
                                       QString* error)
{
    const QDateTime local(date, time, Qt::LocalTime);
    // The time falls in the hour skipped when the clocks went forward, so the row cannot be
    // placed.
    if (!local.isValid()) {
        *error = QStringLiteral("%1 does not exist in local time (the clocks went forward)")
                     .arg(QDateTime(date, time).toString(QStringLiteral("yyyy-MM-dd hh:mm")));
        return kNoMinute;
    }
    // When the clocks go back, a local minute happens twice: collect both instants.
    const qint64 secs = local.toSecsSinceEpoch();
    QVector<qint64> instants { secs };
    // For each probe the instant is recomputed under the offset found half a day away: other =
    // secs + this offset - that offset. If it maps back to the same local date and time, it is the
    // minute's other pass. Example: offsets of +2 h here and +1 h later give secs + 3600, the
    // second pass.
    for (const int probe : { -kHalfDay, kHalfDay }) {
        const qint64 other = secs + local.offsetFromUtc() - QDateTime::fromSecsSinceEpoch(secs + probe).offsetFromUtc();
        const QDateTime back = QDateTime::fromSecsSinceEpoch(other);
        if (!instants.contains(other) && back.date() == date && back.time() == time)
            instants.append(other);
    }
    std::sort(instants.begin(), instants.end());
    // A file lists a series in time order: the first pass of the repeated hour, then the
    // second. So the earlier instant, unless the series already reached it in this file.
    qint64 chosen = instants.last();
    const auto last = m_lastIrregular.constFind(seriesKey);
    for (const qint64 instant : qAsConst(instants)) {
        // The earliest instant after the last one this series used. A second row for the same
        // repeated minute therefore goes to the later pass.
        if (last == m_lastIrregular.constEnd() || instant > *last) {
            chosen = instant;
            break;
        }
    }
    m_lastIrregular.insert(seriesKey, chosen);
    return chosen;
}

bool CountImporter::importFile(const QString& filePath, QString* error, qint64* rowCount)
{
    // Cleared first, so any failure reports zero rows.
    if (rowCount)
        *rowCount = 0;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot open: %2").arg(filePath, file.errorString());
        return false;
    }
    QString message;
    // The whole file is one transaction, so a refused or failing file leaves the database
    // unchanged.
    if (!m_database.beginWrite(&message)) {
        *error = QStringLiteral("%1: %2").arg(filePath, message);
        return false;
    }
    // Per-file state is reset, so repeated-minute tracking and unknown-series tallies cover this
    // file only.
    m_lastIrregular.clear();
    m_unknownCameras.clear();
    m_unknownRuleKeys.clear();
    m_unknownLines.clear();
    // Once a row of a series the site lacks is met, the file will be refused: its remaining rows
    // are only read, to name every such series.
    bool refused = false;
    // Every failure after beginWrite rolls back. A line number of 0 leaves the position out of the
    // message, as for database and read errors.
    auto fail = [&](qint64 lineNumber, const QString& what) {
        m_database.rollbackWrite();
        *error = lineNumber > 0 ? QStringLiteral("%1:%2: %3").arg(filePath).arg(lineNumber).arg(what)
                                : QStringLiteral("%1: %2").arg(filePath, what);
        return false;
    };

    QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
    QVector<EventDatabase::CounterRow> batch;
    batch.reserve(kBatchRows);
    qint64 lineNumber = 0;
    qint64 rows = 0;
    bool seenContent = false;
    // The future limit is fixed once, when the import starts.
    const qint64 latestMinute = QDateTime::currentSecsSinceEpoch() + kMaxFutureSeconds;
    CountRows::Row row;
    while (!file.atEnd()) {
        // Room for a full line plus CR and LF; a longer chunk without a newline that is not at the
        // end of the file is an over-long line. A last line without a newline is accepted.
        QByteArray raw = file.readLine(kMaxLineBytes + 2);
        ++lineNumber;
        if (raw.size() > kMaxLineBytes && !raw.endsWith('\n') && !file.atEnd())
            return fail(lineNumber, QStringLiteral("the line is longer than %1 bytes").arg(kMaxLineBytes));
        while (raw.endsWith('\n') || raw.endsWith('\r'))
            raw.chop(1);
        // A UTF-8 byte-order mark is removed only at the start of the first line.
        if (lineNumber == 1 && raw.startsWith("\xEF\xBB\xBF"))
            raw.remove(0, 3);
        QTextCodec::ConverterState state;
        const QString line = utf8->toUnicode(raw.constData(), raw.size(), &state);
        if (state.invalidChars > 0)
            return fail(lineNumber, QStringLiteral("the line is not UTF-8 text"));
        // Blank lines are skipped but still counted, so reported line numbers match the file.
        if (line.trimmed().isEmpty())
            continue;
        // Only the first non-blank line may be a header; a header-like line later goes to the
        // parser.
        if (!seenContent) {
            seenContent = true;
            if (CountRows::isHeader(line))
                continue;
        }

        if (!CountRows::parse(line, &row, &message))
            return fail(lineNumber, message);
        // Camera id and rule key are joined with a NUL character to form the series key for
        // repeated-minute tracking.
        const qint64 minute = minuteOf(row.date, row.time, row.cameraId + QChar(0) + row.ruleKey, &message);
        if (minute == kNoMinute)
            return fail(lineNumber, message);
        if (minute > latestMinute)
            return fail(lineNumber, QStringLiteral("%1 lies in the future (more than a day after now)")
                                        .arg(QDateTime(row.date, row.time).toString(QStringLiteral("yyyy-MM-dd hh:mm"))));

        // Counts every parsed row, including rows of unknown series.
        ++rows;
        // Once refused, the file stays refused, but checking goes on so that every unknown series
        // is tallied for the message.
        if (m_checkSeries && !checkSeries(row.cameraId, row.ruleKey) && !m_keepUnknown)
            refused = true;
        if (!refused)
            batch.append({ row.cameraId, row.ruleKey, minute, row.value });
        // Batches written before a refusal are discarded by the rollback below.
        if (batch.size() == kBatchRows) {
            if (!m_database.writeRows(batch, &message))
                return fail(0, message);
            batch.clear();
        }
        // Progress is reported every m_progressInterval rows, with the byte position and the file
        // size.
        if (m_progress && rows % m_progressInterval == 0)
            m_progress(rows, file.pos(), file.size());
    }
    if (file.error() != QFile::NoError)
        return fail(0, QStringLiteral("cannot read: %1").arg(file.errorString()));
    // The description is built on success as well, so unknown series kept with keepUnknown can
    // still be listed.
    m_unknownLines = describeUnknown(filePath);
    if (refused) {
        m_database.rollbackWrite();
        *error = (m_unknownLines
                  + QStringList { QStringLiteral("%1: nothing of the file is kept: no report reads the rows of a camera "
                                                 "or rule key the site does not have (--keep-unknown keeps them)")
                                      .arg(filePath) })
                     .join(QLatin1Char('\n'));
        return false;
    }
    // Writes the remainder, if any, before the commit.
    if (!batch.isEmpty() && !m_database.writeRows(batch, &message))
        return fail(0, message);
    if (!m_database.commitWrite(&message)) {
        *error = QStringLiteral("%1: %2").arg(filePath, message);
        return false;
    }
    // The row count is reported only after a successful commit.
    if (rowCount)
        *rowCount = rows;
    return true;
}
