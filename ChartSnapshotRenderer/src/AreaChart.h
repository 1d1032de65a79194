#pragma once

#include <QImage>
#include <QSize>

struct AreaSeries;
struct RenderRequest;

// Draws the chart of one area: entries and exits per time slice against the left axis, the
// occupancy as a line against the right axis, the time axis from the request.
class AreaChart
{
public:
    static QImage render(const AreaSeries& area, const RenderRequest& request, const QSize& size);
};
