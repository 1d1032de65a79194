#pragma once

#include "HeatmapStore.h"
#include "SiteConfig.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QSize>
#include <QString>
#include <QVector>

// Plausible, repeatable heatmap data for demo sites, tests and benchmarks: each heatmap camera
// looks down on a shop floor (walls, shelves, a promotion table, tills, an entrance and an
// exit), and its visitors walk from the entrance through some aisles, stop at shelves, queue
// and pay at a till and leave by the exit; some leave without buying. Visitors arrive over the
// opening hours as the demo's people counts of the same camera do.
class DemoHeatmap
{
public:
    // The view of a camera without a field of view in the site.
    static constexpr int DefaultWidth = 1280;
    static constexpr int DefaultHeight = 960;

    // Writes a floor-plan picture and the samples of every day from first to last into the
    // heatmap store of dataDir, for the cameras marked as heatmap cameras (the others are
    // skipped). Days written before are replaced, so seeding twice keeps one copy. Samples from
    // until on are left out (invalid: the days whole).
    static bool seed(const QString& dataDir, const QList<SiteCamera>& cameras, const QDate& first,
                     const QDate& last, QString* error, quint64 seed = 1, const QDateTime& until = QDateTime());

    static QSize viewSize(const SiteCamera& camera);
    // PNG bytes of the camera's floor plan at its view size.
    static QByteArray floorPlan(const SiteCamera& camera, quint64 seed = 1);
    // The samples of one day in time order; depends only on the seed, the camera and the date.
    static QVector<HeatmapStore::Sample> day(const SiteCamera& camera, const QDate& date, quint64 seed = 1);
};
