/*
 * Builds the plain text the chart program reads: the area name and its three per-slice series.
 * Times and summary figures are left out.
 */
#include "AreaReportForRendering.h"

#include "AreaReport.h"

namespace {

void appendValueLine(QString& text, const QList<qint64>& values)
{
    for (qint64 value : values) {
        text += QString::number(value);
        text += QLatin1Char(' ');
    }
    // An empty series still ends its line, so the text always has four lines.
    text += QLatin1Char('\n');
}

} // namespace

AreaReportForRendering::AreaReportForRendering(const AreaReport& report)
    : areaName(report.areaName)
    , sumListIn(report.sumListIn.sumList)
    , sumListOut(report.sumListOut.sumList)
    , sumListStay(report.sumListStay.sumList)
{
}

QString AreaReportForRendering::toRenderingText() const
{
    QString text = areaName;
    text += QLatin1Char('\n');
    appendValueLine(text, sumListIn);
    appendValueLine(text, sumListOut);
    appendValueLine(text, sumListStay);
    return text;
}
