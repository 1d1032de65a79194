#pragma once

#include <QList>
#include <QString>

// One area's series as the report plug-in hands them over.
struct AreaSeries
{
    QString name;
    QList<qint64> entries;
    QList<qint64> exits;
    QList<qint64> occupancy;

    // Longest of the three series; relayed areas may come back with fewer slices.
    int length() const;
    bool isEmpty() const { return length() == 0; }
};

// The data file: per area four lines, the name and then the entries, exits and occupancy
// values, each value followed by a blank. Nothing else; the time axis comes from the command
// line.
class RenderingDataFile
{
public:
    static bool read(const QString& path, QList<AreaSeries>& areas, QString& error);
    static bool parse(const QByteArray& content, QList<AreaSeries>& areas, QString& error);
};
