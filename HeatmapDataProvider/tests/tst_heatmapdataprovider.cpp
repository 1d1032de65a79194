// The heatmap data component over a real heatmap store: which cameras are heatmap cameras, the
// one later answer of a data request with the keys the report plug-in reads, and long reads
// that leave the event loop free.

#include "HeatmapDataProvider.h"
#include "HeatmapStore.h"

#include "HeatmapDataProvider_p.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// What one request's callback delivered: calls counts invocations, and allData sets it to -1 when
// the answer came inside the request call itself.
struct Answer
{
    int calls = 0;
    bool ok = false;
    QString camId;
    QVariant data;
};

// Encodes a plain grey picture of the given size as PNG, so QImage::fromData on an answer's
// snapshot gives the size back.
QByteArray pngPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkGray);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Samples at seconds first, first + 1, ...; x is the sample's second minus first plus xOffset,
// so an answer shows which seconds it holds.
QVector<HeatmapStore::Sample> samplesFrom(qint64 first, int count, double xOffset = 0)
{
    QVector<HeatmapStore::Sample> samples;
    for (int i = 0; i < count; ++i)
        samples.append(HeatmapStore::Sample { first + i, xOffset + i, 10.0, i % 3 == 0 ? 12.5 : 0.0 });
    return samples;
}

// Reads the x of each sample in an answer's heatmapData. With samplesFrom, these are the seconds
// past its first, truncated to int.
QList<int> xValues(const QVariant& data)
{
    QList<int> values;
    for (const QVariant& sample : data.toMap().value("heatmapData").toList())
        values.append(sample.toMap().value("x").toInt());
    return values;
}

// The second of the first stored sample; every range in the tests is given relative to it.
constexpr qint64 kFirst = 1700000000;

// Holds every read that reaches it until the test opens it, as a long read holds its worker.
struct Gate
{
    // Starts with no permit, so the first read to reach the hook blocks until open() releases one.
    QSemaphore semaphore;
    std::atomic<int> waiting { 0 };

    std::function<void()> hook()
    {
        // Captures this, so the Gate must outlive every read that can still reach the hook.
        return [this] {
            // Counts reads held at the gate right now; tests poll it to know that a read has
            // started.
            ++waiting;
            // Bounded at 5 s, so a test that forgets to open the gate warns instead of leaving a
            // worker stuck forever.
            const bool opened = semaphore.tryAcquire(1, 5000);
            --waiting;
            if (opened)
                semaphore.release(); // open for every read after this one too
            else
                qWarning("a read waited 5 s at the gate, which the test never opened");
        };
    }
    void open() { semaphore.release(); }
};

} // namespace

class tst_HeatmapDataProvider : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void isHeatmapCamera_data();
    void isHeatmapCamera();
    void allDataAnsweredOnceLater_data();
    void allDataAnsweredOnceLater();
    void refusedRequestsAnswerOnceWithEmptyMap_data();
    void refusedRequestsAnswerOnceWithEmptyMap();
    void samplesLimitedToRange_data();
    void samplesLimitedToRange();
    void longRangeThinnedRepeatably();
    void withoutStoreNoCameraIsHeatmap_data();
    void withoutStoreNoCameraIsHeatmap();
    void storeWrittenLaterIsFound();
    void readsLeaveTheEventLoopFree();
    void destroyedProviderNeverAnswers();

private:
    Answer allData(HeatmapDataProvider& provider, const QVariantMap& query);
    static QVariantMap query(const QString& camId, qint64 start, qint64 end);

    // One store shared by all tests and written once in initTestCase. Tests that need another
    // folder point the variable away, and init points it back.
    QTemporaryDir m_dir;
    QByteArray m_pictureA;
};

void tst_HeatmapDataProvider::initTestCase()
{
    QVERIFY(m_dir.isValid());
    HeatmapStore store;
    QString error;
    QVERIFY2(store.open(HeatmapStore::filePathIn(m_dir.path()), &error), qPrintable(error));
    // Four marked cameras with either a known field of view or 0. cam-old gets data below but is
    // left out of this list.
    QVERIFY2(store.replaceCameras({ { "cam-a", "Shop floor", 640, 480 },
                                    { "cam-b", "Tills", 0, 0 },
                                    { "cam-c", "Stock room", 0, 0 },
                                    { "cam-big", "Mall", 1000, 1000 } },
                                  &error),
             qPrintable(error));
    m_pictureA = pngPicture(320, 240);
    QVERIFY2(store.setPicture("cam-a", m_pictureA, &error), qPrintable(error));
    QVERIFY2(store.setPicture("cam-b", pngPicture(800, 600), &error), qPrintable(error));
    // History of a camera the site no longer marks.
    QVERIFY2(store.setPicture("cam-old", pngPicture(100, 100), &error), qPrintable(error));
    QVERIFY2(store.replaceSamples("cam-old", kFirst, kFirst + 9, samplesFrom(kFirst, 10), &error), qPrintable(error));
    QVERIFY2(store.replaceSamples("cam-a", kFirst, kFirst + 9, samplesFrom(kFirst, 10), &error), qPrintable(error));
    // Same seconds, another camera: must never show in cam-a's answers.
    QVERIFY2(store.replaceSamples("cam-b", kFirst, kFirst + 9, samplesFrom(kFirst, 10, 100), &error),
             qPrintable(error));
    // One sample a second for 50000 seconds, so a 40000-second range holds twice MaxSamples and
    // must be thinned.
    QVERIFY2(store.replaceSamples("cam-big", kFirst, kFirst + 49999, samplesFrom(kFirst, 50000), &error),
             qPrintable(error));
}

void tst_HeatmapDataProvider::init()
{
    // Runs before every test function, restoring the variable after tests that change it.
    qputenv(HeatmapDataProvider::DataDirVariable, QFile::encodeName(m_dir.path()));
}

QVariantMap tst_HeatmapDataProvider::query(const QString& camId, qint64 start, qint64 end)
{
    // The three keys every data request is read from; the refused rows below leave some out or
    // give bad values.
    return QVariantMap { { "camId", camId }, { "startTimeStamp", start }, { "endTimeStamp", end } };
}

Answer tst_HeatmapDataProvider::allData(HeatmapDataProvider& provider, const QVariantMap& query)
{
    // Shared with the callback, so an unexpected late answer cannot write into a dead frame.
    const auto answer = std::make_shared<Answer>();
    provider.GetAllData(query, [answer](bool ok, const QString& camId, const QVariant& data) {
        ++answer->calls;
        answer->ok = ok;
        answer->camId = camId;
        answer->data = data;
    });
    // Checked right after the call returns, before any event loop runs, so only a synchronous
    // answer is seen here.
    const bool answeredInsideTheCall = answer->calls != 0;
    // No answer leaves calls at 0, which every caller's check catches.
    if (!QTest::qWaitFor([answer] { return answer->calls > 0; }))
        return *answer;
    // Two more event passes let a duplicate answer queued behind the first one arrive and raise
    // calls above 1.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    Answer result = *answer;
    // -1 makes every QCOMPARE(calls, 1) fail when the answer did not come later.
    if (answeredInsideTheCall)
        result.calls = -1;
    return result;
}

void tst_HeatmapDataProvider::isHeatmapCamera_data()
{
    QTest::addColumn<QString>("camId");
    QTest::addColumn<bool>("expected");
    QTest::newRow("marked-with-fov") << "cam-a" << true;
    QTest::newRow("marked-without-picture") << "cam-c" << true;
    QTest::newRow("unknown") << "cam-x" << false;
    QTest::newRow("empty-id") << "" << false;
    // cam-old has a picture and samples but no camera row.
    QTest::newRow("data-but-no-longer-marked") << "cam-old" << false;
    // Ids are compared exactly, so CAM-A is not cam-a.
    QTest::newRow("id-differs-in-case") << "CAM-A" << false;
}

void tst_HeatmapDataProvider::isHeatmapCamera()
{
    QFETCH(QString, camId);
    QFETCH(bool, expected);
    // Reading the store needs no tunnel, local communication or HTTP client.
    HeatmapDataProvider provider(nullptr, nullptr, {});
    QCOMPARE(provider.IsHeatmapCamera(camId), expected);
}

void tst_HeatmapDataProvider::allDataAnsweredOnceLater_data()
{
    QTest::addColumn<QString>("camId");
    QTest::addColumn<int>("fovWidth");
    QTest::addColumn<int>("fovHeight");
    QTest::addColumn<QSize>("pictureSize");
    QTest::newRow("fov-from-site") << "cam-a" << 640 << 480 << QSize(320, 240);
    // cam-b's stored field of view is 0, so its 800×600 picture stands in for it. cam-c has no
    // picture, so both its field of view and its snapshot size are 0.
    QTest::newRow("fov-from-picture") << "cam-b" << 800 << 600 << QSize(800, 600);
    QTest::newRow("no-picture") << "cam-c" << 0 << 0 << QSize(0, 0);
}

void tst_HeatmapDataProvider::allDataAnsweredOnceLater()
{
    QFETCH(QString, camId);
    QFETCH(int, fovWidth);
    QFETCH(int, fovHeight);
    QFETCH(QSize, pictureSize);
    HeatmapDataProvider provider(nullptr, nullptr, {});
    const Answer answer = allData(provider, query(camId, kFirst, kFirst + 9));
    QCOMPARE(answer.calls, 1);
    QVERIFY(answer.ok);
    QCOMPARE(answer.camId, camId);
    const QVariantMap data = answer.data.toMap();
    for (const char* key : { "fov", "project", "translation", "heatmapData", "snapshot" })
        QVERIFY2(data.contains(key), key);
    const QVariantMap fov = data.value("fov").toMap();
    QCOMPARE(fov.value("Width").toInt(), fovWidth);
    QCOMPARE(fov.value("Height").toInt(), fovHeight);
    // Empty snapshot bytes give a null QImage, whose size is 0×0, matching the no-picture row.
    QCOMPARE(QImage::fromData(data.value("snapshot").toByteArray()).size(), pictureSize);
    if (camId == QLatin1String("cam-a")) {
        // The snapshot is the stored bytes unchanged.
        QCOMPARE(data.value("snapshot").toByteArray(), m_pictureA);
        const QVariantList samples = data.value("heatmapData").toList();
        QCOMPARE(samples.size(), 10);
        const QVariantMap first = samples.first().toMap();
        // Sample 0 of samplesFrom: x 0, y 10, and dwell 12.5 since 0 % 3 == 0.
        QCOMPARE(first.value("x").toDouble(), 0.0);
        QCOMPARE(first.value("y").toDouble(), 10.0);
        QCOMPARE(first.value("dwellSeconds").toDouble(), 12.5);
    }
}

void tst_HeatmapDataProvider::refusedRequestsAnswerOnceWithEmptyMap_data()
{
    QTest::addColumn<QVariantMap>("request");
    QTest::newRow("not-a-heatmap-camera") << query("cam-x", kFirst, kFirst + 9);
    QTest::newRow("no-longer-marked") << query("cam-old", kFirst, kFirst + 9);
    QTest::newRow("empty-camera-id") << query("", kFirst, kFirst + 9);
    // One-second ranges are valid (see samplesLimitedToRange), so only an end before the start is
    // refused.
    QTest::newRow("end-before-start") << query("cam-a", kFirst + 9, kFirst);
    QTest::newRow("no-time-stamps") << QVariantMap { { "camId", "cam-a" } };
    QTest::newRow("time-stamp-not-a-number") << QVariantMap { { "camId", "cam-a" },
                                                              { "startTimeStamp", "yesterday" },
                                                              { "endTimeStamp", kFirst } };
}

void tst_HeatmapDataProvider::refusedRequestsAnswerOnceWithEmptyMap()
{
    QFETCH(QVariantMap, request);
    HeatmapDataProvider provider(nullptr, nullptr, {});
    const Answer answer = allData(provider, request);
    QCOMPARE(answer.calls, 1);
    QVERIFY(!answer.ok);
    // A refused answer still carries the camId it was asked for, empty for rows that gave none.
    QCOMPARE(answer.camId, request.value("camId").toString());
    // Refusals give an empty map, not an invalid QVariant, so a reader's toMap() sees no keys.
    QCOMPARE(answer.data.type(), QVariant::Map);
    QVERIFY(answer.data.toMap().isEmpty());
}

void tst_HeatmapDataProvider::samplesLimitedToRange_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("whole-range") << kFirst - 100 << kFirst + 100 << QList<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    // Both ends are included: seconds 3, 4 and 5.
    QTest::newRow("both-ends-included") << kFirst + 3 << kFirst + 5 << QList<int> { 3, 4, 5 };
    QTest::newRow("one-second") << kFirst + 9 << kFirst + 9 << QList<int> { 9 };
    QTest::newRow("before-the-samples") << kFirst - 100 << kFirst - 1 << QList<int>();
    // kFirst + 10 is one second past the last stored sample.
    QTest::newRow("after-the-samples") << kFirst + 10 << kFirst + 100 << QList<int>();
}

void tst_HeatmapDataProvider::samplesLimitedToRange()
{
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(QList<int>, expected);
    HeatmapDataProvider provider(nullptr, nullptr, {});
    const Answer answer = allData(provider, query("cam-a", start, end));
    QCOMPARE(answer.calls, 1);
    QVERIFY(answer.ok);
    QCOMPARE(xValues(answer.data), expected);
}

void tst_HeatmapDataProvider::longRangeThinnedRepeatably()
{
    HeatmapDataProvider provider(nullptr, nullptr, {});
    // Seconds 10000 to 49999 hold 40000 samples against a MaxSamples of 20000.
    const Answer first = allData(provider, query("cam-big", kFirst + 10000, kFirst + 49999));
    QVERIFY(first.ok);
    const QList<int> xs = xValues(first.data);
    QVERIFY2(xs.size() <= HeatmapDataProvider::MaxSamples, qPrintable(QString::number(xs.size())));
    // The picks give about MaxSamples rather than exactly, so the count may fall short of it; 90 %
    // is the floor accepted.
    QVERIFY2(xs.size() >= HeatmapDataProvider::MaxSamples * 9 / 10, qPrintable(QString::number(xs.size())));
    // Spread over the whole range, not its first part.
    QVERIFY(std::is_sorted(xs.cbegin(), xs.cend()));
    // The first and last kept samples lie within 100 seconds of the range ends, which taking just
    // the first 20000 samples would fail.
    QVERIFY(xs.first() >= 10000 && xs.first() < 10100);
    QVERIFY(xs.last() <= 49999 && xs.last() > 49900);
    // The picks are stored with the samples and the trim is index arithmetic, so the same query
    // returns the same selection.
    const Answer again = allData(provider, query("cam-big", kFirst + 10000, kFirst + 49999));
    QCOMPARE(xValues(again.data), xs);
}

void tst_HeatmapDataProvider::withoutStoreNoCameraIsHeatmap_data()
{
    QTest::addColumn<bool>("variableSet");
    QTest::newRow("variable-unset") << false;
    QTest::newRow("folder-without-store") << true;
}

void tst_HeatmapDataProvider::withoutStoreNoCameraIsHeatmap()
{
    QFETCH(bool, variableSet);
    // A fresh folder without a store file, used when the variable is set.
    QTemporaryDir empty;
    if (variableSet)
        qputenv(HeatmapDataProvider::DataDirVariable, QFile::encodeName(empty.path()));
    else
        qunsetenv(HeatmapDataProvider::DataDirVariable);
    HeatmapDataProvider provider(nullptr, nullptr, {});
    QVERIFY(!provider.IsHeatmapCamera("cam-a"));
    const Answer answer = allData(provider, query("cam-a", kFirst, kFirst + 9));
    QCOMPARE(answer.calls, 1);
    QVERIFY(!answer.ok);
    QVERIFY(answer.data.toMap().isEmpty());
    // Asking must not leave a store behind where the host has made none.
    QVERIFY(!QFile::exists(HeatmapStore::filePathIn(empty.path())));
}

void tst_HeatmapDataProvider::storeWrittenLaterIsFound()
{
    // A folder in which no store exists yet when the provider is made.
    QTemporaryDir dir;
    qputenv(HeatmapDataProvider::DataDirVariable, QFile::encodeName(dir.path()));
    HeatmapDataProvider provider(nullptr, nullptr, {});
    // No store yet; store() tries again on the next call.
    QVERIFY(!provider.IsHeatmapCamera("cam-late"));

    HeatmapStore store;
    QString error;
    QVERIFY2(store.open(HeatmapStore::filePathIn(dir.path()), &error), qPrintable(error));
    QVERIFY2(store.replaceCameras({ { "cam-late", "Late", 64, 48 } }, &error), qPrintable(error));
    // The next call finds the store written after the provider was made.
    QVERIFY(provider.IsHeatmapCamera("cam-late"));
    // A camera the host unmarks while the provider runs is no longer one.
    QVERIFY2(store.replaceCameras({}, &error), qPrintable(error));
    QVERIFY(!provider.IsHeatmapCamera("cam-late"));
}

void tst_HeatmapDataProvider::readsLeaveTheEventLoopFree()
{
    // Declared before the provider, so it is destroyed after it and outlives any read that calls
    // its hook.
    Gate gate;
    HeatmapDataProvider provider(nullptr, nullptr, {});
    HeatmapDataProviderPrivate::setBeforeRead(provider, gate.hook());
    const auto answer = std::make_shared<Answer>();
    QList<QThread*> answerThreads;
    QVERIFY(provider.GetAllData(query("cam-a", kFirst, kFirst + 9),
                                [answer, &answerThreads](bool ok, const QString& camId, const QVariant& data) {
                                    ++answer->calls;
                                    answer->ok = ok;
                                    answer->camId = camId;
                                    answer->data = data;
                                    answerThreads << QThread::currentThread();
                                }));
    bool timerFired = false;
    // A zero-delay timer fires only when the event loop turns, so its firing while the read is
    // held shows the read does not block the loop.
    QTimer::singleShot(0, [&timerFired] { timerFired = true; });
    QTRY_VERIFY(timerFired);
    QTRY_COMPARE(gate.waiting.load(), 1); // the read is still held
    // Still unanswered while the read is held at the gate.
    QCOMPARE(answer->calls, 0);

    gate.open();
    QTRY_COMPARE(answer->calls, 1);
    QVERIFY(answer->ok);
    QCOMPARE(xValues(answer->data), (QList<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
    // The answer runs on the test's own thread, the one turning the event loop.
    QCOMPARE(answerThreads, QList<QThread*> { QThread::currentThread() });
    // One more event pass must bring no second answer.
    QCoreApplication::processEvents();
    QCOMPARE(answer->calls, 1);
}

void tst_HeatmapDataProvider::destroyedProviderNeverAnswers()
{
    Gate gate;
    int calls = 0;
    auto provider = std::make_unique<HeatmapDataProvider>(nullptr, nullptr, QSharedPointer<ISimpleHTTPClient>());
    HeatmapDataProviderPrivate::setBeforeRead(*provider, gate.hook());
    QVERIFY(provider->GetAllData(query("cam-a", kFirst, kFirst + 9), [&calls](bool, const QString&, const QVariant&) {
        ++calls;
    }));
    // The read has reached the gate on its worker.
    QTRY_COMPARE(gate.waiting.load(), 1);
    // The read is under way when the provider goes: it waits for the read and drops the answer.
    gate.open();
    // The destructor waits for the read that is under way.
    provider.reset();
    // Two passes for any answer the finished read may have queued; none may arrive.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(calls, 0);
    // 0 shows the held read had left the gate before the destructor returned.
    QCOMPARE(gate.waiting.load(), 0);
}

// Creates a QCoreApplication: the tests need an event loop but no windows.
QTEST_GUILESS_MAIN(tst_HeatmapDataProvider)
#include "tst_heatmapdataprovider.moc"
