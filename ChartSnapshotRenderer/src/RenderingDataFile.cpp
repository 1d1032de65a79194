/*
 * Reads the data file and turns each four-line block into an AreaSeries. read opens the file and
 * hands its bytes to parse, prefixing any error with the path. parse assigns areas only after
 * every block has parsed, so a bad file leaves the caller's list unchanged.
 */
#include "RenderingDataFile.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

namespace {

bool parseValues(const QString& line, int lineNumber, QList<qint64>& values, QString& error)
{
    // Blanks are separators, and SkipEmptyParts drops the trailing one; an empty line gives an
    // empty series.
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        bool ok = false;
        values.append(part.toLongLong(&ok));
        if (!ok) {
            error = QStringLiteral("line %1: \"%2\" is not a whole number").arg(lineNumber).arg(part);
            return false;
        }
    }
    return true;
}

} // namespace

int AreaSeries::length() const
{
    return std::max({ entries.size(), exits.size(), occupancy.size() });
}

bool RenderingDataFile::read(const QString& path, QList<AreaSeries>& areas, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read data file %1: %2").arg(path, file.errorString());
        return false;
    }
    if (!parse(file.readAll(), areas, error)) {
        error = QStringLiteral("data file %1: %2").arg(path, error);
        return false;
    }
    return true;
}

bool RenderingDataFile::parse(const QByteArray& content, QList<AreaSeries>& areas, QString& error)
{
    // An empty file splits into one empty piece, which is then removed, so it parses as zero
    // areas.
    QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    // The last line ends with a line break too; that leaves one empty piece, not a line.
    if (lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() % 4 != 0) {
        error = QStringLiteral("%1 lines do not make blocks of four (name, entries, exits, occupancy)")
                    .arg(lines.size());
        return false;
    }
    QList<AreaSeries> parsed;
    for (int i = 0; i < lines.size(); i += 4) {
        for (int j = i; j < i + 4; ++j) {
            // Strips a carriage return, so files with CRLF line ends parse the same.
            if (lines[j].endsWith(QLatin1Char('\r')))
                lines[j].chop(1);
        }
        AreaSeries area;
        area.name = lines.at(i);
        // The line numbers passed on are 1-based: the name of the block starting at i is line i +
        // 1.
        if (!parseValues(lines.at(i + 1), i + 2, area.entries, error)
            || !parseValues(lines.at(i + 2), i + 3, area.exits, error)
            || !parseValues(lines.at(i + 3), i + 4, area.occupancy, error))
            return false;
        parsed.append(area);
    }
    areas = parsed;
    return true;
}
