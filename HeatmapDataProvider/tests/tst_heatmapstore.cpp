// The heatmap store's writes: the site's camera list replaces the old one, a rewritten range
// keeps one copy of its samples, only pictures go in, and a newer file is left alone.

#include "HeatmapStore.h"

#include <QBuffer>
#include <QImage>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray pngPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QVector<HeatmapStore::Sample> samplesAt(const QList<qint64>& times, double x)
{
    QVector<HeatmapStore::Sample> samples;
    for (qint64 time : times)
        samples.append(HeatmapStore::Sample { time, x, 1.0, 0.0 });
    return samples;
}

} // namespace

class tst_HeatmapStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cameraListReplaced();
    void rewrittenRangeKeepsOneCopy();
    void onlyPicturesStored_data();
    void onlyPicturesStored();
    void newerFileRefused();

private:
    QTemporaryDir* m_dir = nullptr;
    HeatmapStore* m_store = nullptr;
};

void tst_HeatmapStore::init()
{
    m_dir = new QTemporaryDir;
    m_store = new HeatmapStore;
    QString error;
    QVERIFY2(m_store->open(HeatmapStore::filePathIn(m_dir->path()), &error), qPrintable(error));
}

void tst_HeatmapStore::cleanup()
{
    delete m_store;
    m_store = nullptr;
    delete m_dir;
    m_dir = nullptr;
}

void tst_HeatmapStore::cameraListReplaced()
{
    QString error;
    QVERIFY2(m_store->replaceCameras({ { "a", "A", 0, 0 }, { "b", "B", 640, 480 } }, &error), qPrintable(error));
    QVERIFY2(m_store->replaceCameras({ { "b", "B moved", 1280, 720 } }, &error), qPrintable(error));
    HeatmapStore::Camera camera;
    bool found = true;
    QVERIFY2(m_store->camera("a", &camera, &found, &error), qPrintable(error));
    QVERIFY(!found);
    QVERIFY2(m_store->camera("b", &camera, &found, &error), qPrintable(error));
    QVERIFY(found);
    QCOMPARE(camera.name, QString("B moved"));
    QCOMPARE(camera.fovWidth, 1280);
    QCOMPARE(camera.fovHeight, 720);
}

void tst_HeatmapStore::rewrittenRangeKeepsOneCopy()
{
    QString error;
    QVERIFY2(m_store->replaceSamples("a", 100, 199, samplesAt({ 100, 150, 199 }, 1), &error), qPrintable(error));
    QVERIFY2(m_store->replaceSamples("a", 200, 299, samplesAt({ 200, 250 }, 2), &error), qPrintable(error));
    QVERIFY2(m_store->replaceSamples("b", 100, 199, samplesAt({ 120 }, 9), &error), qPrintable(error));
    // The first day again, with other samples: the second day and the other camera stay.
    QVERIFY2(m_store->replaceSamples("a", 100, 199, samplesAt({ 110, 160 }, 3), &error), qPrintable(error));

    QVector<HeatmapStore::Sample> samples;
    qint64 total = 0;
    QVERIFY2(m_store->samples("a", 0, 1000, 100, &samples, &total, &error), qPrintable(error));
    QCOMPARE(total, 4);
    QList<qint64> times;
    QList<double> xs;
    for (const HeatmapStore::Sample& sample : samples) {
        times << sample.time;
        xs << sample.x;
    }
    QCOMPARE(times, (QList<qint64> { 110, 160, 200, 250 }));
    QCOMPARE(xs, (QList<double> { 3, 3, 2, 2 }));
    QVERIFY2(m_store->samples("b", 0, 1000, 100, &samples, &total, &error), qPrintable(error));
    QCOMPARE(total, 1);
}

void tst_HeatmapStore::onlyPicturesStored_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("stored");
    const QByteArray png = pngPicture(40, 30);
    QTest::newRow("png") << png << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("text") << QByteArray("not a picture at all") << false;
    QTest::newRow("png-header-only") << png.left(8) << false;
}

void tst_HeatmapStore::onlyPicturesStored()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, stored);
    QString error;
    QCOMPARE(m_store->setPicture("a", data, &error), stored);
    HeatmapStore::Picture picture;
    QVERIFY2(m_store->picture("a", &picture, &error), qPrintable(error));
    if (stored) {
        QCOMPARE(picture.data, data);
        QCOMPARE(QSize(picture.width, picture.height), QSize(40, 30));
    } else {
        QVERIFY2(error.contains("camera a"), qPrintable(error));
        QVERIFY(picture.data.isEmpty());
    }
}

void tst_HeatmapStore::newerFileRefused()
{
    const QString path = m_store->filePath();
    m_store->close();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "newer");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec("PRAGMA user_version = 99"));
        db.close();
    }
    QSqlDatabase::removeDatabase("newer");
    QString error;
    QVERIFY(!m_store->open(path, &error));
    QVERIFY2(error.contains("newer pluginserver"), qPrintable(error));
    QVERIFY(!m_store->isOpen());
}

QTEST_GUILESS_MAIN(tst_HeatmapStore)
#include "tst_heatmapstore.moc"
