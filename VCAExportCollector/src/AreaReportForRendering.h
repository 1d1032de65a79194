#pragma once

#include <QList>
#include <QString>

struct AreaReport;

// The part of an area report the chart program draws.
struct AreaReportForRendering
{
    AreaReportForRendering() = default;
    explicit AreaReportForRendering(const AreaReport& report);

    // Four lines: the name, then the in, out and stay values, each value followed by a blank.
    QString toRenderingText() const;

    QString areaName;
    QList<qint64> sumListIn;
    QList<qint64> sumListOut;
    QList<qint64> sumListStay;
};
