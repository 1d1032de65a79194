#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

// One run of the chart program as its command line describes it: which days, which part of
// each day, how long a time slice is, where the images go and in which format.
struct RenderRequest
{
    enum Form { Daily, Days };

    Form form = Daily;
    QString dataFilePath;
    QDate firstDay;
    QDate lastDay; // equal to firstDay in the one-day form
    int windowStartMs = 0;
    int windowEndMs = 0;
    QString savePath;
    int format = 0; // 0 PNG, 1 JPEG
    int intervalMinutes = 0;

    // Reads the arguments that follow the program name. On failure returns false and says
    // which argument is wrong in error.
    static bool parse(const QStringList& arguments, RenderRequest& request, QString& error);

    int dayCount() const;
    // A window end at or before its start runs into the next day, so equal ends mean 24 hours.
    qint64 windowMs() const;
    // Time slices the event database makes of one day's window.
    int slicesPerDay() const;
    // Time slices of each day's window as the clock really runs: one hour fewer on the day the
    // clocks go forward, one more on the day they go back.
    QList<int> daySliceCounts() const;

    QString imageSuffix() const;
    const char* imageFormat() const;
    // Full path of the image of the area at index in the data file. Index, period, window and
    // slice length all go into the name, so areas of equal names and other report kinds of
    // the same day never share a file.
    QString imagePath(int index, const QString& areaName) const;
};
