// The snapshot generator against a drawing engine that the test answers: when layers are asked
// for, what is composed, and what file comes out.

#include "HeatmapCanvas.h"
#include "HeatmapSnapshotGenerator.h"
#include "IHeatmapDrawingEngine.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using HeatmapSnapshotGeneratorCommon::HeatmapType;

namespace {

// One Draw call as the engine received it, kept whole so a test can compare each argument with
// what was passed to SetCameraData.
struct DrawRequest
{
    HeatmapType type;
    int fovWidth;
    int fovHeight;
    QVariant project;
    QVariant translation;
    QVariant heatmapData;
    int openGlMode;
};

// Records what is asked for; the test decides when the page is ready and what it answers.
class FakeEngine : public IHeatmapDrawingEngine
{
public:
    // The generator can learn the page is ready only from this answer or from webChannelReady;
    // firstLayerAskedOnce expects no request before either.
    bool IsReady() const override { return ready; }
    // Every call is recorded, even on a page that is not ready, so a count of requests shows
    // exactly how often the generator asked.
    bool Draw(HeatmapType type, int fovWidth, int fovHeight, const QVariant& project, const QVariant& translation,
              const QVariant& heatmapData, int openGlMode) override
    {
        requests.append({ type, fovWidth, fovHeight, project, translation, heatmapData, openGlMode });
        return ready;
    }

    // The flag is set before the signal, so a slot that reacts by calling IsReady or Draw already
    // sees a ready page.
    void BecomeReady()
    {
        ready = true;
        emit webChannelReady();
    }
    // Stands in for the page finishing a layer; the type is the test's choice and need not be the
    // type that was asked for.
    void Answer(HeatmapType type, const QByteArray& imageDataUrl) { emit drawingDone(type, imageDataUrl); }

    // The requested types in the order they were asked, for comparison against a prefix of the
    // expected layer order.
    QList<HeatmapType> askedTypes() const
    {
        QList<HeatmapType> types;
        for (const DrawRequest& request : requests)
            types.append(request.type);
        return types;
    }

    bool ready = false;
    QList<DrawRequest> requests;
};

// Keeps what it was given and answers with a fixed picture.
class RecordingCanvas : public IHeatmapCanvas
{
public:
    // Appends instead of overwriting, so the size of infos counts how many times the generator
    // went on to compose.
    void SetInfo(const SnapshotInfo& info) override { infos.append(info); }
    // The picture ignores the info it was given; these tests check only what reaches SetInfo.
    QPixmap Compose() override
    {
        QPixmap pixmap(64, 32);
        pixmap.fill(Qt::darkCyan);
        return pixmap;
    }
    QList<SnapshotInfo> infos;
};

// Builds a page answer: a solid image encoded as a base64 PNG data URL, whose size and colour let
// a test recognise the decoded layer.
QByteArray pngDataUrl(const QSize& size, const QColor& color)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + png.toBase64();
}

struct Fixture
{
    // The members are built in declaration order, engine and canvas before the generator that
    // takes them, and the spy last so it can attach to the generator's signal.
    explicit Fixture(QSharedPointer<IHeatmapCanvas> canvas = QSharedPointer<IHeatmapCanvas>(new RecordingCanvas))
        : engine(new FakeEngine)
        , canvas(canvas)
        , generator(engine, canvas)
        , done(&generator, &HeatmapSnapshotGenerator::snapshotIsDone)
    {
    }

    // Answers every layer that is asked for, in the asked type, until nothing more is asked.
    void answerAll()
    {
        // The bound is read again on each pass: an answer that makes the generator ask for the
        // next layer lengthens requests, and the loop ends once an answer asks for nothing more.
        for (int answered = 0; answered < engine->requests.size(); ++answered)
            engine->Answer(engine->requests[answered].type, pngDataUrl(QSize(620, 620), Qt::transparent));
    }

    QSharedPointer<FakeEngine> engine;
    QSharedPointer<IHeatmapCanvas> canvas;
    HeatmapSnapshotGenerator generator;
    // Each entry is one snapshotIsDone emission; the tests read argument 0 as success and argument
    // 1 as the saved path.
    QSignalSpy done;
};

QVariant project()
{
    // Sample values, compared by QVariant equality to show they are passed to Draw unchanged.
    return QVariantMap { { "floor", 2 } };
}

QVariant translation()
{
    return QVariantMap { { "dx", 1.5 }, { "dy", -3 } };
}

QVariant heatmapData()
{
    return QVariantList { QVariantMap { { "x", 100 }, { "y", 50 }, { "dwellSeconds", 7 } } };
}

} // namespace

class tst_HeatmapSnapshotGenerator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstLayerAskedOnce_data();
    void firstLayerAskedOnce();
    void layersAskedInOrder();
    void layersComposedAsAnswered();
    void fileName_data();
    void fileName();
    void savedFormat_data();
    void savedFormat();
    void failedSaveStillEnds_data();
    void failedSaveStillEnds();

private:
    // Shared by tests that do not look at which files the folder holds; the tests that list files
    // make their own directory.
    QTemporaryDir m_dir;
};

void tst_HeatmapSnapshotGenerator::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
}

void tst_HeatmapSnapshotGenerator::firstLayerAskedOnce_data()
{
    // The four rows cover whether the page is ready before Generate and whether it reports ready a
    // second time.
    QTest::addColumn<bool>("readyFirst");
    QTest::addColumn<bool>("readyAgain");
    QTest::newRow("generate-while-loading") << false << false;
    QTest::newRow("generate-on-ready-page") << true << false;
    QTest::newRow("page-reports-ready-twice") << false << true;
    QTest::newRow("ready-page-reports-ready-again") << true << true;
}

void tst_HeatmapSnapshotGenerator::firstLayerAskedOnce()
{
    QFETCH(bool, readyFirst);
    QFETCH(bool, readyAgain);

    Fixture fixture;
    // A null pixmap as background; this test checks only what is asked of the engine.
    fixture.generator.SetCameraData(640, 480, project(), translation(), heatmapData(), QPixmap());
    if (readyFirst)
        fixture.engine->BecomeReady();
    fixture.generator.Generate(m_dir.path(), HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG);
    // A page that is still loading must get no request yet; a ready one gets only the first layer.
    QCOMPARE(fixture.engine->requests.size(), readyFirst ? 1 : 0);
    if (!readyFirst)
        fixture.engine->BecomeReady();
    if (readyAgain)
        fixture.engine->BecomeReady();

    // However many times the page reports ready, the first layer is asked for once.
    QCOMPARE(fixture.engine->requests.size(), 1);
    const DrawRequest& request = fixture.engine->requests.first();
    QCOMPARE(request.type, HeatmapSnapshotGeneratorCommon::CustomerActivity);
    QCOMPARE(request.fovWidth, 640);
    QCOMPARE(request.fovHeight, 480);
    QCOMPARE(request.project, project());
    QCOMPARE(request.translation, translation());
    QCOMPARE(request.heatmapData, heatmapData());
    // The tests expect mode 1 on every first request.
    QCOMPARE(request.openGlMode, 1);
}

void tst_HeatmapSnapshotGenerator::layersAskedInOrder()
{
    Fixture fixture;
    fixture.generator.SetCameraData(640, 480, project(), translation(), heatmapData(), QPixmap());
    fixture.engine->BecomeReady();
    fixture.generator.Generate(m_dir.path(), HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG);

    // The expected asking order; each layer may be asked for only after the one before it has been
    // answered.
    const QList<HeatmapType> order { HeatmapSnapshotGeneratorCommon::CustomerActivity,
                                     HeatmapSnapshotGeneratorCommon::DwellReport,
                                     HeatmapSnapshotGeneratorCommon::DurationOfStay,
                                     HeatmapSnapshotGeneratorCommon::NumberOfStay };
    auto* canvas = static_cast<RecordingCanvas*>(fixture.canvas.data());
    for (int i = 0; i < order.size(); ++i) {
        // Pass i expects the first i + 1 types, for example only CustomerActivity at i = 0, and
        // nothing composed or finished until the fourth answer.
        QCOMPARE(fixture.engine->askedTypes(), order.mid(0, i + 1));
        QVERIFY(canvas->infos.isEmpty());
        QCOMPARE(fixture.done.count(), 0);
        fixture.engine->Answer(order[i], pngDataUrl(QSize(620, 620), Qt::transparent));
    }
    QCOMPARE(fixture.engine->askedTypes(), order);
    QCOMPARE(canvas->infos.size(), 1);
    QCOMPARE(fixture.done.count(), 1);
    // Every layer request carries the same heatmap data, not only the first.
    for (const DrawRequest& request : qAsConst(fixture.engine->requests))
        QCOMPARE(request.heatmapData, heatmapData());

    // A page that answers once too often makes no second snapshot.
    fixture.engine->Answer(HeatmapSnapshotGeneratorCommon::CustomerActivity, pngDataUrl(QSize(620, 620), Qt::red));
    // The extra answer triggers no fifth request, no second compose and no second done signal.
    QCOMPARE(fixture.engine->requests.size(), 4);
    QCOMPARE(canvas->infos.size(), 1);
    QCOMPARE(fixture.done.count(), 1);
}

// The layers carry the type the page answered with, in arrival order, and the decoded picture.
void tst_HeatmapSnapshotGenerator::layersComposedAsAnswered()
{
    Fixture fixture;
    QPixmap background(620, 620);
    background.fill(Qt::gray);
    fixture.generator.SetCameraData(640, 480, project(), translation(), heatmapData(), background);
    fixture.generator.SetSnapshotInfo("Hall", "Cam1", "12", QDate(2024, 3, 5), QDate(2024, 3, 6), QTime(8, 0),
                                      QTime(18, 0));
    fixture.engine->BecomeReady();
    fixture.generator.Generate(m_dir.path(), HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG);

    // Raw numbers cast to HeatmapType, in an order unlike the asked one. Heights 600 + i and
    // distinct colours make each layer recognisable; the third answer, for example, is 620x602 and
    // blue.
    const QList<int> answeredTypes { 3, 1, 9, 0 };
    const QList<QColor> colors { Qt::red, Qt::green, Qt::blue, Qt::yellow };
    for (int i = 0; i < answeredTypes.size(); ++i)
        fixture.engine->Answer(HeatmapType(answeredTypes[i]), pngDataUrl(QSize(620, 600 + i), colors[i]));

    auto* canvas = static_cast<RecordingCanvas*>(fixture.canvas.data());
    QCOMPARE(canvas->infos.size(), 1);
    const SnapshotInfo& info = canvas->infos.first();
    QCOMPARE(info.layers.size(), 4);
    for (int i = 0; i < answeredTypes.size(); ++i) {
        // Layer i keeps the type the page answered with, not the type that was asked for at that
        // step.
        QCOMPARE(int(info.layers[i].type), answeredTypes[i]);
        QCOMPARE(info.layers[i].pixmap.size(), QSize(620, 600 + i));
        QCOMPARE(info.layers[i].pixmap.toImage().pixelColor(10, 10), colors[i]);
    }
    // Compared as images, since two QPixmap objects cannot be compared directly.
    QCOMPARE(info.background.toImage(), background.toImage());
    QCOMPARE(info.camName, QStringLiteral("Cam1"));
    QCOMPARE(info.areaName, QStringLiteral("Hall"));
    QCOMPARE(info.camId, QStringLiteral("12"));
    QCOMPARE(info.startDate, QDate(2024, 3, 5));
    QCOMPARE(info.endDate, QDate(2024, 3, 6));
    QCOMPARE(info.startTime, QTime(8, 0));
    QCOMPARE(info.endTime, QTime(18, 0));
}

void tst_HeatmapSnapshotGenerator::fileName_data()
{
    QTest::addColumn<QString>("areaName");
    QTest::addColumn<QString>("camName");
    QTest::addColumn<QDate>("startDate");
    QTest::addColumn<QDate>("endDate");
    QTest::addColumn<QTime>("startTime");
    QTest::addColumn<QTime>("endTime");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("fileName");

    const QDate march5(2024, 3, 5);
    // One day: date, start and end as HHmm (seconds dropped, so 23:59:59 gives 2359), area,
    // camera, the id in brackets, then a suffix chosen by format (1 gives .jpg).
    QTest::newRow("one-day-jpeg") << "Hall" << "Cam1" << march5 << march5 << QTime(0, 0) << QTime(23, 59, 59) << 1
                                  << "20240305_0000_2359_Hall_Cam1(12)_heatmap.jpg";
    // An end time before the start time on the same date is read as the next morning, so the end
    // becomes 20240306_0600.
    QTest::newRow("one-day-over-midnight") << "Hall" << "Cam1" << march5 << march5 << QTime(22, 0) << QTime(6, 0)
                                           << 0 << "20240305_2200_20240306_0600_Hall_Cam1(12)_heatmap.png";
    // Several days: only the two dates, no times.
    QTest::newRow("several-days") << "Hall" << "Cam1" << QDate(2024, 3, 4) << QDate(2024, 3, 10) << QTime(0, 0)
                                  << QTime(23, 59, 59) << 0 << "20240304_20240310_Hall_Cam1(12)_heatmap.png";
    // Slashes and backslashes become underscores, so "../Hall/East" gives ".._Hall_East" and
    // "Cam\1" gives "Cam_1"; dots stay.
    QTest::newRow("separators-in-names") << "../Hall/East" << "Cam\\1" << march5 << march5 << QTime(0, 0)
                                         << QTime(23, 59, 59) << 0
                                         << "20240305_0000_2359_.._Hall_East_Cam_1(12)_heatmap.png";
    // Spaces, accents, percent signs and brackets are kept as they are.
    QTest::newRow("other-characters-kept") << "Café %1 (north)" << "Cam 1.a" << march5 << march5 << QTime(0, 0)
                                           << QTime(23, 59, 59) << 0
                                           << "20240305_0000_2359_Café %1 (north)_Cam 1.a(12)_heatmap.png";
}

void tst_HeatmapSnapshotGenerator::fileName()
{
    QFETCH(QString, areaName);
    QFETCH(QString, camName);
    QFETCH(QDate, startDate);
    QFETCH(QDate, endDate);
    QFETCH(QTime, startTime);
    QFETCH(QTime, endTime);
    QFETCH(int, format);
    QFETCH(QString, fileName);

    // A fresh directory, so that the listing at the end can show only the file this row produced.
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    Fixture fixture;
    fixture.generator.SetSnapshotInfo(areaName, camName, "12", startDate, endDate, startTime, endTime);
    fixture.engine->BecomeReady();
    fixture.generator.Generate(dir.path(), HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT(format));
    fixture.answerAll();

    QCOMPARE(fixture.done.count(), 1);
    QCOMPARE(fixture.done.at(0).at(0).toBool(), true);
    // The reported path is the folder joined to the name with "/".
    QCOMPARE(fixture.done.at(0).at(1).toString(), dir.path() + "/" + fileName);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList { fileName });
}

void tst_HeatmapSnapshotGenerator::savedFormat_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("readerFormat");
    // Format 1 gives a .jpg suffix, while QImageReader names the format "jpeg".
    QTest::newRow("0-png") << 0 << "png" << QByteArray("png");
    QTest::newRow("1-jpeg") << 1 << "jpg" << QByteArray("jpeg");
}

// The real canvas: the saved file is the composed page in the asked format.
void tst_HeatmapSnapshotGenerator::savedFormat()
{
    QFETCH(int, format);
    QFETCH(QString, suffix);
    QFETCH(QByteArray, readerFormat);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // The real canvas instead of the recording one, so the file holds a composed page.
    Fixture fixture { QSharedPointer<IHeatmapCanvas>(new HeatmapCanvas) };
    fixture.generator.SetSnapshotInfo("Hall", "Cam1", "12", QDate(2024, 3, 5), QDate(2024, 3, 5), QTime(0, 0),
                                      QTime(23, 59, 59));
    fixture.engine->BecomeReady();
    fixture.generator.Generate(dir.path(), HeatmapSnapshotGeneratorCommon::ESNAPSHOT_FORMAT(format));
    fixture.answerAll();

    QCOMPARE(fixture.done.count(), 1);
    const QString path = fixture.done.at(0).at(1).toString();
    QVERIFY2(fixture.done.at(0).at(0).toBool(), qPrintable(path));
    QCOMPARE(QFileInfo(path).suffix(), suffix);
    QImageReader reader(path);
    // The format is judged by the file's bytes, not its suffix, so a PNG saved as .jpg would fail.
    reader.setDecideFormatFromContent(true);
    QCOMPARE(reader.format(), readerFormat);
    // The saved page is 1024x3240, whatever the size of the 620x620 layers.
    QCOMPARE(reader.size(), QSize(1024, 3240));
}

void tst_HeatmapSnapshotGenerator::failedSaveStillEnds_data()
{
    QTest::addColumn<bool>("fullDisk"); // else the folder is missing
    QTest::newRow("missing-folder") << false;
    QTest::newRow("full-disk") << true;
}

// A snapshot that cannot be saved whole ends failed, and leaves no picture, cut or empty, behind.
void tst_HeatmapSnapshotGenerator::failedSaveStillEnds()
{
    QFETCH(bool, fullDisk);

    // A folder that is never created inside the shared directory; the generator must report
    // failure there.
    QString folder = m_dir.filePath("missing-folder");
    QTemporaryDir disk;
    // Runs on every way out of the test, including QSKIP and a failed check. Declared after disk,
    // it unmounts before the temporary directory is removed.
    const auto unmount = qScopeGuard([&disk, fullDisk] {
        if (fullDisk)
            QProcess::execute("umount", { disk.path() });
    });
    if (fullDisk) {
        if (::geteuid() != 0)
            QSKIP("the full disk is a small tmpfs the test mounts, which needs root");
        // A 64 KB tmpfs gives a disk that can be filled quickly.
        if (QProcess::execute("mount", { "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk.path() }) != 0)
            QSKIP("cannot mount a tmpfs here");
        QFile filler(disk.filePath("filler"));
        // Unbuffered, so each write reaches the file system and fails at the moment space runs
        // out.
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        // Writes 512-byte blocks until one is not taken whole.
        while (filler.write(QByteArray(512, 'x')) == 512) { }
        // Confirms that the loop stopped because the disk was full, not for some other reason.
        QVERIFY2(filler.errorString().contains("No space left on device"), qPrintable(filler.errorString()));
        folder = disk.path();
    }
    Fixture fixture;
    fixture.generator.SetSnapshotInfo("Hall", "Cam1", "12", QDate(2024, 3, 5), QDate(2024, 3, 5), QTime(0, 0),
                                      QTime(23, 59, 59));
    fixture.engine->BecomeReady();
    fixture.generator.Generate(folder, HeatmapSnapshotGeneratorCommon::SNAPSHOT_PNG);
    fixture.answerAll();

    QCOMPARE(fixture.done.count(), 1);
    // Failure is reported with an empty path.
    QCOMPARE(fixture.done.at(0).at(0).toBool(), false);
    QCOMPARE(fixture.done.at(0).at(1).toString(), QString());
    if (fullDisk)
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { "filler" });
}

// Runs each private slot in declaration order, and every _data row as a separate case.
QTEST_MAIN(tst_HeatmapSnapshotGenerator)
#include "tst_heatmapsnapshotgenerator.moc"
