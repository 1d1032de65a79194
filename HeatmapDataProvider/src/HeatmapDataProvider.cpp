/*
 * Answers the heatmap plug-in's camera queries from a HeatmapStore file in the folder named by
 * DataDirVariable. Each Get method hands a producer lambda to answerLater, which runs it on
 * m_workers with the current store and posts the result back to the provider's thread; the
 * callback there gets ok, the camera id and the data. store() opens the file lazily, opens it
 * again once it is closed, and logs each distinct failure once. Camera geometry is fixed: identity
 * projection and zero translation, with the field of view taken from the camera record or, when
 * unset, from its picture.
 */
#include "HeatmapDataProvider.h"

#include "HeatmapDataProvider_p.h"
#include "HeatmapDataProviderLog.h"
#include "HeatmapStore.h"

#include <QDateTime>
#include <QFile>

namespace {

// Local 8-bit bytes for the %s arguments of HDP_LOG.
QByteArray text(const QString& s)
{
    return s.toLocal8Bit();
}

// Local time in ISO format, used only in log lines.
QString timeText(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(Qt::ISODate);
}

QVariantMap fovMap(int width, int height)
{
    return QVariantMap { { QStringLiteral("Width"), width }, { QStringLiteral("Height"), height } };
}

// No camera calibration is recorded: the picture and the samples share the camera's own view,
// so the mapping between them is the identity and no camera is offset from a master.
QVariant identityProjection()
{
    // The nine entries of a 3x3 identity matrix.
    return QVariantList { 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0 };
}

QVariant noTranslation()
{
    return QVariantMap { { QStringLiteral("x"), 0.0 }, { QStringLiteral("y"), 0.0 } };
}

// Needs both the key and a number: a missing key or text such as "abc" fails, while the string
// "42" passes because toLongLong converts it.
bool timeStamp(const QVariantMap& query, const char* key, qint64* value)
{
    const QVariant entry = query.value(QLatin1String(key));
    bool ok = false;
    *value = entry.toLongLong(&ok);
    return entry.isValid() && ok;
}

// The camera's record with its field of view filled in from its picture when not known.
bool heatmapCamera(HeatmapStore* heatmapStore, const QString& camId, const char* func, int* fovWidth, int* fovHeight)
{
    // Without a store (data folder unset or file absent), no camera is a heatmap camera.
    if (!heatmapStore)
        return false;
    HeatmapStore::Camera camera;
    bool found = false;
    QString error;
    if (!heatmapStore->camera(camId, &camera, &found, &error)) {
        HDP_LOG(LogError, "%s, %s", func, text(error).constData());
        return false;
    }
    // A successful read that finds no record is logged apart from a read error.
    if (!found) {
        HDP_LOG(LogError, "%s, camera %s is not a heatmap camera", func, text(camId).constData());
        return false;
    }
    *fovWidth = camera.fovWidth;
    *fovHeight = camera.fovHeight;
    // A stored size of 0 on either side counts as unknown, so the picture's size is used instead.
    if (camera.fovWidth > 0 && camera.fovHeight > 0)
        return true;
    HeatmapStore::Picture picture;
    // A failed picture read is only logged: the camera is still accepted, and the size comes from
    // the Picture as left after that failed read.
    if (!heatmapStore->picture(camId, &picture, &error))
        HDP_LOG(LogError, "%s, %s", func, text(error).constData());
    *fovWidth = picture.width;
    *fovHeight = picture.height;
    return true;
}

QVariant samples(HeatmapStore* heatmapStore, const QVariantMap& query, const char* func, bool* ok)
{
    *ok = false;
    const QString camId = query.value(QStringLiteral("camId")).toString();
    qint64 start = 0;
    qint64 end = 0;
    // Equal stamps are accepted; a missing or non-numeric bound, or start 100 with end 50, is
    // refused.
    if (!timeStamp(query, "startTimeStamp", &start) || !timeStamp(query, "endTimeStamp", &end) || end < start) {
        HDP_LOG(LogError, "%s, camera %s: the query needs startTimeStamp <= endTimeStamp in epoch seconds", func,
                text(camId).constData());
        return QVariant();
    }
    QVector<HeatmapStore::Sample> found;
    qint64 total = 0;
    QString error;
    // Fails when there is no store or when the read fails; the error is logged only when one was
    // set.
    if (!heatmapStore
        || !heatmapStore->samples(camId, start, end, HeatmapDataProvider::MaxSamples, &found, &total, &error)) {
        if (!error.isEmpty())
            HDP_LOG(LogError, "%s, %s", func, text(error).constData());
        return QVariant();
    }
    HDP_LOG(LogInfo, "%s, camera %s: %d of %lld samples from %s to %s", func, text(camId).constData(), found.size(),
            total, text(timeText(start)).constData(), text(timeText(end)).constData());
    QVariantList list;
    list.reserve(found.size());
    // Each sample becomes a map with the keys x, y and dwellSeconds.
    for (const HeatmapStore::Sample& sample : qAsConst(found)) {
        list.append(QVariantMap { { QStringLiteral("x"), sample.x },
                                  { QStringLiteral("y"), sample.y },
                                  { QStringLiteral("dwellSeconds"), sample.dwellSeconds } });
    }
    *ok = true;
    return list;
}

QVariant allData(HeatmapStore* heatmapStore, const QVariantMap& query, bool* ok)
{
    static const char func[] = "HeatmapDataProvider::GetAllData";
    *ok = false;
    const QString camId = query.value(QStringLiteral("camId")).toString();
    int fovWidth = 0;
    int fovHeight = 0;
    // Order is camera check, then samples, then picture; the first failure ends the query with an
    // empty map and ok false.
    if (!heatmapCamera(heatmapStore, camId, func, &fovWidth, &fovHeight))
        return QVariantMap();
    bool samplesRead = false;
    const QVariant heatmapData = samples(heatmapStore, query, func, &samplesRead);
    if (!samplesRead)
        return QVariantMap();
    HeatmapStore::Picture picture;
    QString error;
    if (!heatmapStore->picture(camId, &picture, &error)) {
        HDP_LOG(LogError, "%s, %s", func, text(error).constData());
        return QVariantMap();
    }
    // A missing snapshot is not an error: the answer carries an empty picture.data under snapshot.
    if (picture.data.isEmpty())
        HDP_LOG(LogInfo, "%s, camera %s has no snapshot picture", func, text(camId).constData());
    *ok = true;
    return QVariantMap { { QStringLiteral("fov"), fovMap(fovWidth, fovHeight) },
                         { QStringLiteral("project"), identityProjection() },
                         { QStringLiteral("translation"), noTranslation() },
                         { QStringLiteral("heatmapData"), heatmapData },
                         { QStringLiteral("snapshot"), picture.data } };
}

bool isHeatmapCamera(HeatmapStore* heatmapStore, const QString& camId)
{
    if (!heatmapStore || camId.isEmpty())
        return false;
    HeatmapStore::Camera camera;
    bool found = false;
    QString error;
    // A read error counts as not a heatmap camera and is logged under the public method's name.
    if (!heatmapStore->camera(camId, &camera, &found, &error)) {
        HDP_LOG(LogError, "%s, %s", "HeatmapDataProvider::IsHeatmapCamera", text(error).constData());
        return false;
    }
    return found;
}

} // namespace

HeatmapDataProvider::HeatmapDataProvider(ITezaTunnelClient* tunnelClient, ILocalPluginCommunication* localCommunication,
                                         QSharedPointer<ISimpleHTTPClient> httpClient)
    : m_tunnelClient(tunnelClient)
    , m_localCommunication(localCommunication)
    , m_httpClient(std::move(httpClient))
{
}

// The hook is copied into each request as it is queued, so setting it affects only later requests.
void HeatmapDataProviderPrivate::setBeforeRead(HeatmapDataProvider& provider, std::function<void()> hook)
{
    provider.m_beforeRead = std::move(hook);
}

// Pending worker tasks are cleared and running ones waited for, so that no worker still uses the
// provider once it is gone.
HeatmapDataProvider::~HeatmapDataProvider()
{
    m_workers.clear();
    m_workers.waitForDone();
}

bool HeatmapDataProvider::answerLater(const QString& camId, Producer produce, HeatmapDataCallback callback)
{
    // Without a callback the request is refused at once; otherwise true means only that the work
    // was queued, and the answer comes later.
    if (!callback) {
        HDP_LOG(LogError, "%s, a request for camera %s has no callback", "HeatmapDataProvider::answerLater",
                text(camId).constData());
        return false;
    }
    // The store is resolved on the calling thread before queuing, so store() and m_store are used
    // only there; a null store reaches the producer, which then fails.
    std::shared_ptr<HeatmapStore> heatmapStore = store();
    const std::function<void()> beforeRead = m_beforeRead;
    // mutable lets the worker lambda move callback and heatmapStore into the posted lambda.
    m_workers.start([=]() mutable {
        if (beforeRead)
            beforeRead();
        bool ok = false;
        const QVariant data = produce(heatmapStore.get(), &ok);
        // The provider is alive while its workers run; an answer still queued when it is
        // destroyed is dropped with it. The callback and the store go along, so that what they
        // hold is let go on the event loop, never here.
        QMetaObject::invokeMethod(
            this,
            [camId, ok, data, callback = std::move(callback), heatmapStore = std::move(heatmapStore)] {
                // Runs on the provider's thread with whatever the producer returned, which may be
                // an invalid QVariant when ok is false.
                callback(ok, camId, data);
            },
            Qt::QueuedConnection);
    });
    return true;
}

std::shared_ptr<HeatmapStore> HeatmapDataProvider::store()
{
    // An open store is reused; a closed one is replaced only when opening the file succeeds.
    if (m_store && m_store->isOpen())
        return m_store;
    QString error;
    // Read on each call made while no store is open, so a variable set later takes effect on the
    // next request.
    const QString dataDir = qEnvironmentVariable(DataDirVariable);
    if (dataDir.isEmpty()) {
        error = QStringLiteral("%1 is not set, so no camera is a heatmap camera").arg(QLatin1String(DataDirVariable));
    } else {
        const QString path = HeatmapStore::filePathIn(dataDir);
        if (!QFile::exists(path)) {
            error = QStringLiteral("%1 does not exist, so no camera is a heatmap camera").arg(path);
        } else {
            auto opened = std::make_shared<HeatmapStore>();
            if (opened->open(path, &error)) {
                m_store = std::move(opened);
                m_lastStoreError.clear();
                return m_store;
            }
        }
    }
    // Each failure is logged once until its message changes, so repeated requests with the folder
    // still unset don't flood the log; a success resets this.
    if (error != m_lastStoreError) {
        HDP_LOG(LogError, "%s, %s", "HeatmapDataProvider::store", text(error).constData());
        m_lastStoreError = error;
    }
    return nullptr;
}

bool HeatmapDataProvider::GetCameraFOV(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(
        camId,
        [camId](HeatmapStore* heatmapStore, bool* ok) -> QVariant {
            int width = 0;
            int height = 0;
            *ok = heatmapCamera(heatmapStore, camId, "HeatmapDataProvider::GetCameraFOV", &width, &height);
            // The fov map holds Width and Height exactly as heatmapCamera found them.
            return *ok ? QVariant(fovMap(width, height)) : QVariant();
        },
        std::move(callback));
}

bool HeatmapDataProvider::GetCameraHeight(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(
        camId,
        [camId](HeatmapStore*, bool* ok) {
            // Always fails: no height is kept, so the callback gets ok false and an invalid
            // QVariant.
            HDP_LOG(LogUnsupported, "%s, no mounting height is recorded for camera %s",
                    "HeatmapDataProvider::GetCameraHeight", text(camId).constData());
            *ok = false;
            return QVariant();
        },
        std::move(callback));
}

bool HeatmapDataProvider::GetCameraMatrix(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(
        camId,
        [camId](HeatmapStore* heatmapStore, bool* ok) {
            int width = 0;
            int height = 0;
            *ok = heatmapCamera(heatmapStore, camId, "HeatmapDataProvider::GetCameraMatrix", &width, &height);
            // The camera check still runs, so an unknown id gets ok false instead of the fixed
            // matrix.
            return *ok ? identityProjection() : QVariant();
        },
        std::move(callback));
}

bool HeatmapDataProvider::GetTranslationToMaster(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(
        camId,
        [camId](HeatmapStore* heatmapStore, bool* ok) {
            int width = 0;
            int height = 0;
            *ok = heatmapCamera(heatmapStore, camId, "HeatmapDataProvider::GetTranslationToMaster", &width, &height);
            // The camera check still runs, so an unknown id gets ok false instead of the fixed
            // translation.
            return *ok ? noTranslation() : QVariant();
        },
        std::move(callback));
}

bool HeatmapDataProvider::GetHeatmapData(const QVariantMap& query, HeatmapDataCallback callback)
{
    const QString camId = query.value(QStringLiteral("camId")).toString();
    return answerLater(
        camId,
        [camId, query](HeatmapStore* heatmapStore, bool* ok) {
            static const char func[] = "HeatmapDataProvider::GetHeatmapData";
            int width = 0;
            int height = 0;
            *ok = false;
            // ok stays false unless both the camera check and samples() succeed.
            return heatmapCamera(heatmapStore, camId, func, &width, &height) ? samples(heatmapStore, query, func, ok)
                                                                             : QVariant();
        },
        std::move(callback));
}

bool HeatmapDataProvider::GetCameraSnapshot(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(
        camId,
        [camId](HeatmapStore* heatmapStore, bool* ok) -> QVariant {
            static const char func[] = "HeatmapDataProvider::GetCameraSnapshot";
            int width = 0;
            int height = 0;
            *ok = false;
            if (!heatmapCamera(heatmapStore, camId, func, &width, &height))
                return QVariant();
            HeatmapStore::Picture picture;
            QString error;
            if (!heatmapStore->picture(camId, &picture, &error)) {
                HDP_LOG(LogError, "%s, %s", func, text(error).constData());
                return QVariant();
            }
            *ok = true;
            // ok is true even when data is empty, which means no picture is stored.
            return picture.data;
        },
        std::move(callback));
}

bool HeatmapDataProvider::GetIsHeatmap(const QString& camId, HeatmapDataCallback callback)
{
    return answerLater(
        camId,
        [camId](HeatmapStore* heatmapStore, bool* ok) {
            *ok = true;
            // ok is always true here: a store failure or an unknown camera answers false instead
            // of failing the request.
            return QVariant(isHeatmapCamera(heatmapStore, camId));
        },
        std::move(callback));
}

bool HeatmapDataProvider::GetAllData(const QVariantMap& query, HeatmapDataCallback callback)
{
    return answerLater(
        query.value(QStringLiteral("camId")).toString(),
        [query](HeatmapStore* heatmapStore, bool* ok) { return allData(heatmapStore, query, ok); },
        std::move(callback));
}

bool HeatmapDataProvider::IsHeatmapCamera(const QString& camId)
{
    // Synchronous, unlike the Get methods: it may open the store and reads it on the calling
    // thread.
    return isHeatmapCamera(store().get(), camId);
}
