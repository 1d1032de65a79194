// ChartSnapshotRenderer: draws the chart images of a counting report, one per area, and prints
// their paths for the report plug-in. Standard output carries nothing but those paths.

#include "AreaChart.h"
#include "RenderRequest.h"
#include "RenderingDataFile.h"
#include "WholeFile.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QImageWriter>

#include <cstdio>

namespace {

constexpr int exitBadCommandLine = 2;
constexpr int exitBadDataFile = 3;
constexpr int exitImageNotWritten = 4;

void printError(const QString& message)
{
    std::fprintf(stderr, "ChartSnapshotRenderer: %s\n", qUtf8Printable(message));
}

// The install tree ships the report font beside the programs; without it fontconfig picks one.
void loadBundledFonts()
{
    const QDir fontDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../font"));
    for (const QString& name : fontDir.entryList({ QStringLiteral("*.ttf") }, QDir::Files))
        QFontDatabase::addApplicationFont(fontDir.filePath(name));
}

} // namespace

int main(int argc, char* argv[])
{
    // Taken before QApplication removes what it reads as its own options ("-style", ...).
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Runs as a child of a headless service.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    RenderRequest request;
    QString error;
    if (!RenderRequest::parse(arguments, request, error)) {
        printError(error);
        return exitBadCommandLine;
    }
    QList<AreaSeries> areas;
    if (!RenderingDataFile::read(request.dataFilePath, areas, error)) {
        printError(error);
        return exitBadDataFile;
    }
    if (!QDir().mkpath(request.savePath)) {
        printError(QStringLiteral("cannot create folder %1").arg(request.savePath));
        return exitImageNotWritten;
    }
    loadBundledFonts();

    // Big enough for a slide, with fonts sized for it.
    const QSize imageSize(1280, 720);
    QStringList written;
    int status = 0;
    for (int i = 0; i < areas.size(); ++i) {
        const QString path = request.imagePath(i, areas.at(i).name);
        // Encoded in memory, then written whole: an image writer does not notice a full disk
        // and would leave a cut picture behind.
        QBuffer encoded;
        encoded.open(QIODevice::WriteOnly);
        QImageWriter writer(&encoded, request.imageFormat());
        if (request.format == 1)
            writer.setQuality(92);
        if (!writer.write(AreaChart::render(areas.at(i), request, imageSize))) {
            printError(QStringLiteral("cannot write %1: %2").arg(path, writer.errorString()));
            status = exitImageNotWritten;
            continue;
        }
        QString writeError;
        if (!WholeFile::writeScratch(path, encoded.data(), &writeError)) {
            printError(writeError);
            status = exitImageNotWritten;
            continue;
        }
        written.append(QDir::toNativeSeparators(path));
    }
    const QByteArray output = written.join(QLatin1Char('|')).toUtf8();
    std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
    std::fflush(stdout);
    return status;
}
