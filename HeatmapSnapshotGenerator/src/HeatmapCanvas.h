#pragma once

#include "IHeatmapCanvas.h"
#include "SnapshotInfo.h"

#include <QString>

// A white page 1024 pixels wide: the camera name, the period, then one block per layer with
// its title and the camera picture with the layer drawn over it. Texts use the Roboto files in
// the "font" folder beside the application, or the system's general font without them.
class HeatmapCanvas : public IHeatmapCanvas
{
public:
    void SetInfo(const SnapshotInfo& info) override;
    QPixmap Compose() override;

    // The subtitle: "2024/03/05 0000 - 2359", "2024/03/05 2200 - 2024/03/06 0600" over midnight,
    // "2024/03/04 - 2024/03/10" for several days.
    static QString PeriodText(const SnapshotInfo& info);

private:
    int LeftMargin() const;

    SnapshotInfo m_info;
};
