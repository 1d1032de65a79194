#pragma once

#include <QPixmap>

struct SnapshotInfo;

// Composes a snapshot's layers, with its titles, into the picture that is saved.
class IHeatmapCanvas
{
public:
    virtual void SetInfo(const SnapshotInfo& info) = 0;
    // A null pixmap when there is no layer.
    virtual QPixmap Compose() = 0;
    virtual ~IHeatmapCanvas() = default;
};
