/*
 * Lays out a snapshot page as one pixmap from the SnapshotInfo given to SetInfo, which Compose
 * then reads. Compose draws the camera name and the period text, then one block per layer: a
 * title, the background picture, and the layer pixmap over it. The blocks are stacked down the
 * page. Texts are rich-text QStaticText built from fixed HTML styles, with the name escaped. The
 * left margin centres the widest layer pixmap, and the page height grows with the number of
 * layers.
 */
#include "HeatmapCanvas.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QStaticText>

namespace {

constexpr int PageWidth = 1024;
constexpr int TextWidth = 1024;
// PictureSize is the height kept for each layer's picture, and also the width used for centring
// when no layer pixmap has a width.
constexpr int PictureSize = 620;

const char TitleStyle[] = "<p style=\"font-size:50px;color:#45c8dc;font-family:%1\">%2</p>";
const char SubtitleStyle[] = "<p style=\"font-size:18px;color:#a9a9a9;font-family:%1\">%2</p>";
const char LayerTitleStyle[] = "<p style=\"font-size:18px;color:#45c8dc;font-family:%1\">%2</p>";

// A type not listed here gives an empty title.
QString layerTitle(HeatmapSnapshotGeneratorCommon::HeatmapType type)
{
    switch (type) {
    case HeatmapSnapshotGeneratorCommon::CustomerActivity:
        return QStringLiteral("Customer activity");
    case HeatmapSnapshotGeneratorCommon::DwellReport:
        return QStringLiteral("Dwell report");
    case HeatmapSnapshotGeneratorCommon::DurationOfStay:
        return QStringLiteral("Duration of stay");
    case HeatmapSnapshotGeneratorCommon::NumberOfStay:
        return QStringLiteral("Number of stay");
    }
    return QString();
}

// Added at each use, so a font folder that appears while the host runs is picked up.
QString fontFamily(const QString& fileName)
{
    // Each registration adds another copy to the application's fonts, and a host draws
    // snapshots for months: a font file is registered once.
    static QHash<QString, QString> registered;
    // The cache is keyed by the full path of the font file.
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/font/") + fileName;
    const auto known = registered.constFind(path);
    if (known != registered.constEnd())
        return *known;
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList families = id == -1 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    // A file that did not load, or that names no family, falls back to the system's general font.
    // That result is not cached, so the file is tried again at the next use.
    if (families.isEmpty())
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    // insert returns an iterator to the stored family, so the cached value and the returned value
    // are the same string.
    return *registered.insert(path, QFont(families.first()).family());
}

// Names are text, not markup: "<" in a camera name must show, not open a tag.
QStaticText htmlText(const char* style, const QString& family, const QString& text)
{
    // Family and escaped text go in one multi-argument arg call, which fills %1 and %2 in a single
    // pass, so a "%2" inside a camera name is not replaced a second time.
    QStaticText staticText(QString::fromLatin1(style).arg(family, text.toHtmlEscaped()));
    staticText.setTextFormat(Qt::RichText);
    // A fixed text width of 1024 sets where long names wrap.
    staticText.setTextWidth(TextWidth);
    return staticText;
}

} // namespace

void HeatmapCanvas::SetInfo(const SnapshotInfo& info)
{
    m_info = info;
}

QPixmap HeatmapCanvas::Compose()
{
    // With no layers there is nothing to draw, and the result is a null pixmap.
    if (m_info.layers.isEmpty())
        return QPixmap();

    const int margin = LeftMargin();
    const int layerCount = m_info.layers.size();
    // With two layers and a margin of 202, the height is 2*118 + 202 + 86 + 2*620 = 1764.
    const int pageHeight = layerCount * 118 + margin + 86 + layerCount * PictureSize;

    QPixmap page(PageWidth, pageHeight);
    page.fill(QColor(255, 255, 255, 255));
    QPainter painter(&page);

    const QString lightFamily = fontFamily(QStringLiteral("Roboto-Light.ttf"));
    painter.drawStaticText(QPointF(60, 60), htmlText(TitleStyle, lightFamily, m_info.camName));
    const QString regularFamily = fontFamily(QStringLiteral("Roboto-Regular.ttf"));
    painter.drawStaticText(QPointF(60, 130), htmlText(SubtitleStyle, regularFamily, PeriodText(m_info)));

    // The first layer block starts at y 204, below the subtitle drawn at 130.
    qreal y = 204;
    for (const HeatmapLayer& layer : qAsConst(m_info.layers)) {
        const QStaticText title = htmlText(LayerTitleStyle, fontFamily(QStringLiteral("Roboto-Regular.ttf")),
                                           layerTitle(layer.type));
        painter.drawStaticText(QPointF(margin, y), title);
        const qreal titleHeight = title.size().height();
        const int pictureY = int(y + titleHeight + 20);
        // The background and the layer share one top-left corner. The background is drawn first,
        // so the layer lies over it.
        painter.drawPixmap(margin, pictureY, m_info.background);
        painter.drawPixmap(margin, pictureY, layer.pixmap);
        // The next block starts 20 + 620 + 80 below the title's bottom, cut to whole pixels. For
        // example, a title 27 high at y 204 puts the picture at 251 and the next title at 951.
        y = int(y + titleHeight + PictureSize + 20 + 80);
    }
    painter.end();
    return page;
}

QString HeatmapCanvas::PeriodText(const SnapshotInfo& info)
{
    // Within one date, a start time later than the end time means the period crosses midnight, so
    // the end time is shown with the next day's date.
    if (info.startDate == info.endDate) {
        if (info.startTime > info.endTime) {
            return QStringLiteral("%1 - %2").arg(
                info.startDate.toString(QStringLiteral("yyyy/MM/dd ")) + info.startTime.toString(QStringLiteral("hhmm")),
                info.startDate.addDays(1).toString(QStringLiteral("yyyy/MM/dd ")) + info.endTime.toString(QStringLiteral("hhmm")));
        }
        return QStringLiteral("%1 %2 - %3").arg(info.startDate.toString(QStringLiteral("yyyy/MM/dd")),
                                                info.startTime.toString(QStringLiteral("hhmm")),
                                                info.endTime.toString(QStringLiteral("hhmm")));
    }
    return QStringLiteral("%1 - %2").arg(info.startDate.toString(QStringLiteral("yyyy/MM/dd")),
                                         info.endDate.toString(QStringLiteral("yyyy/MM/dd")));
}

int HeatmapCanvas::LeftMargin() const
{
    int widest = 0;
    for (const HeatmapLayer& layer : m_info.layers)
        widest = qMax(widest, layer.pixmap.width());
    if (widest == 0)
        widest = PictureSize;
    // A widest pixmap of 620, or no width at all, gives (1024 - 620) / 2 = 202.
    return (PageWidth - widest) / 2;
}
