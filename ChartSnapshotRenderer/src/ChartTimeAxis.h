#pragma once

#include <QList>
#include <QString>

struct RenderRequest;

// The horizontal axis of an area chart. Slice i is drawn centred on x = i, so a slice spans
// [i - 0.5, i + 0.5]. The one-day form labels clock times on slice boundaries; the
// several-days form labels each day in the middle of its group of slices.
struct ChartTimeAxis
{
    struct Label
    {
        QString text;
        double position = 0; // the boundary (one-day form) or the end of the day's group
    };

    int sliceCount = 0;
    int slicesPerDay = 0;
    // Slices of each day in order; they differ on the days the clocks change.
    QList<int> daySlices;
    bool labelsCentred = false;
    QList<Label> labels;
    QString title;
    // The report period as people say it, for the chart title.
    QString periodText;

    static ChartTimeAxis forRequest(const RenderRequest& request, int valueCount);
};
