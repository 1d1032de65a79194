#include "CountImporter.h"

#include "CountRows.h"
#include "EventDatabase.h"
#include "SiteConfig.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTextCodec>
#include <QTextStream>
#include <QVector>

#include <algorithm>
#include <limits>

namespace {

constexpr int kBatchRows = 4096;
constexpr qint64 kIrregularHour = std::numeric_limits<qint64>::min();
constexpr qint64 kNoMinute = std::numeric_limits<qint64>::min();
constexpr int kHalfDay = 12 * 3600;
// No row comes near this; a longer line is not one, and reading it whole could take all memory.
constexpr qint64 kMaxLineBytes = 64 * 1024;

} // namespace

CountImporter::CountImporter(EventDatabase& database)
    : m_database(database)
{
}

void CountImporter::setProgressHandler(std::function<void(qint64)> handler, qint64 interval)
{
    m_progress = std::move(handler);
    m_progressInterval = qMax<qint64>(1, interval);
}

qint64 CountImporter::minuteOf(const QDate& date, const QTime& time, const QString& seriesKey, QString* error)
{
    const qint64 hourKey = date.toJulianDay() * 24 + time.hour();
    auto it = m_hourStarts.constFind(hourKey);
    if (it == m_hourStarts.constEnd()) {
        qint64 hourStart = kIrregularHour;
        const QDateTime local(date, QTime(time.hour(), 0), Qt::LocalTime);
        if (local.isValid()) {
            // An hour is regular when no daylight-saving change lies within half a day of it.
            const qint64 secs = local.toSecsSinceEpoch();
            const int offset = local.offsetFromUtc();
            if (QDateTime::fromSecsSinceEpoch(secs - kHalfDay).offsetFromUtc() == offset
                && QDateTime::fromSecsSinceEpoch(secs + kHalfDay).offsetFromUtc() == offset)
                hourStart = secs;
        }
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
    if (!local.isValid()) {
        *error = QStringLiteral("%1 does not exist in local time (the clocks went forward)")
                     .arg(QDateTime(date, time).toString(QStringLiteral("yyyy-MM-dd hh:mm")));
        return kNoMinute;
    }
    // When the clocks go back, a local minute happens twice: collect both instants.
    const qint64 secs = local.toSecsSinceEpoch();
    QVector<qint64> instants { secs };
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
    if (rowCount)
        *rowCount = 0;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot open: %2").arg(filePath, file.errorString());
        return false;
    }
    QString message;
    if (!m_database.beginWrite(&message)) {
        *error = QStringLiteral("%1: %2").arg(filePath, message);
        return false;
    }
    m_lastIrregular.clear();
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
    CountRows::Row row;
    while (!file.atEnd()) {
        QByteArray raw = file.readLine(kMaxLineBytes + 2);
        ++lineNumber;
        if (raw.size() > kMaxLineBytes && !raw.endsWith('\n') && !file.atEnd())
            return fail(lineNumber, QStringLiteral("the line is longer than %1 bytes").arg(kMaxLineBytes));
        while (raw.endsWith('\n') || raw.endsWith('\r'))
            raw.chop(1);
        if (lineNumber == 1 && raw.startsWith("\xEF\xBB\xBF"))
            raw.remove(0, 3);
        QTextCodec::ConverterState state;
        const QString line = utf8->toUnicode(raw.constData(), raw.size(), &state);
        if (state.invalidChars > 0)
            return fail(lineNumber, QStringLiteral("the line is not UTF-8 text"));
        if (line.trimmed().isEmpty())
            continue;
        if (!seenContent) {
            seenContent = true;
            if (CountRows::isHeader(line))
                continue;
        }

        if (!CountRows::parse(line, &row, &message))
            return fail(lineNumber, message);
        const qint64 minute = minuteOf(row.date, row.time, row.cameraId + QChar(0) + row.ruleKey, &message);
        if (minute == kNoMinute)
            return fail(lineNumber, message);

        batch.append({ row.cameraId, row.ruleKey, minute, row.value });
        ++rows;
        if (batch.size() == kBatchRows) {
            if (!m_database.writeRows(batch, &message))
                return fail(0, message);
            batch.clear();
        }
        if (m_progress && rows % m_progressInterval == 0)
            m_progress(rows);
    }
    if (file.error() != QFile::NoError)
        return fail(0, QStringLiteral("cannot read: %1").arg(file.errorString()));
    if (!batch.isEmpty() && !m_database.writeRows(batch, &message))
        return fail(0, message);
    if (!m_database.commitWrite(&message)) {
        *error = QStringLiteral("%1: %2").arg(filePath, message);
        return false;
    }
    if (rowCount)
        *rowCount = rows;
    return true;
}

int runImportCounts(const QString& dataDir, const QString& siteFile, const QStringList& files, QTextStream& out,
                    QTextStream& err)
{
    if (files.isEmpty()) {
        err << "pluginserver: import-counts needs at least one CSV file" << Qt::endl;
        return 2;
    }
    SiteConfig site = SiteConfig::demo();
    QString error;
    if (!siteFile.isEmpty() && !SiteConfig::load(siteFile, &site, &error)) {
        err << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    EventDatabase database;
    if (!database.openFor(site, dataDir, &error)) {
        err << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    CountImporter importer(database);
    bool allImported = true;
    for (const QString& file : files) {
        importer.setProgressHandler(
            [&err, &file](qint64 rows) { err << file << ": " << rows << " rows read" << Qt::endl; }, 500000);
        qint64 rows = 0;
        if (importer.importFile(file, &error, &rows)) {
            out << file << ": " << rows << " rows imported" << Qt::endl;
        } else {
            err << error << Qt::endl;
            allImported = false;
        }
    }
    return allImported ? 0 : 1;
}
