/*
 * Keeps a site's heatmap cameras, one picture per camera and the dwell samples in one SQLite file,
 * through a SqliteFile that must be opened before any other call. Every method fails with an error
 * text while the store is not open. Writes go through m_file.database() in transactions. Reads go
 * through readConnection, which reports a missing connection in the error. Each sample is given a
 * fixed pseudo-random pick when it is written, so samples() can pick an even share of a long range
 * inside the SQL query and then trim the small excess by index.
 */
#include "HeatmapStore.h"

#include <QBuffer>
#include <QImageReader>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cstring>

namespace {

// Handed to SqliteFile::open together with the table statements below.
constexpr int kSchemaVersion = 1;
// Full batches share one prepared statement, and only a shorter last batch needs a second one (see
// replaceSamples).
constexpr int kRowsPerInsert = 100; // six parameters each, well under SQLite's limit
// Every sample carries a pick in [0, kPickRange): a selection of about n of N samples is the
// ones whose pick lies below n * kPickRange / N, found by the range search itself.
constexpr qint64 kPickRange = 65536;

// Shifts, xors and multiplications that pickOf chains to fold each field of a sample into one
// 64-bit value.
quint64 mix(quint64 value)
{
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// Copies the double's bytes into an integer, which memcpy may do where a pointer cast would break
// aliasing rules; 0.0 and -0.0 differ in bits and so hash differently.
quint64 bits(double value)
{
    quint64 result = 0;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// Depends on the sample and its position in its write only, so a selection is repeatable.
int pickOf(const HeatmapStore::Sample& sample, int index)
{
    // Each field is xored into the mixed result of the fields before it, so the order of the
    // fields matters and swapping x and y changes the pick.
    quint64 h = mix(quint64(sample.time));
    h = mix(h ^ bits(sample.x));
    h = mix(h ^ bits(sample.y));
    h = mix(h ^ bits(sample.dwellSeconds));
    // The index gives two identical samples in one write different picks, so duplicates are not
    // all kept or all dropped together.
    h = mix(h ^ quint64(index));
    // The remainder by 65536 keeps the low 16 bits, a pick in [0, 65535].
    return int(h % quint64(kPickRange));
}

// Builds one multi-row INSERT with rowCount placeholder groups; for example, 2 gives "VALUES (?,
// ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?)".
QString insertStatement(int rowCount)
{
    QString sql = QStringLiteral("INSERT INTO heatmap_sample (camera_id, time, x, y, dwell, pick) VALUES ");
    for (int i = 0; i < rowCount; ++i)
        sql += i == 0 ? QLatin1String("(?, ?, ?, ?, ?, ?)") : QLatin1String(", (?, ?, ?, ?, ?, ?)");
    return sql;
}

} // namespace

// Nothing is opened here, so open() must come before any read or write.
HeatmapStore::HeatmapStore()
    : m_file(QStringLiteral("HeatmapStore"))
{
}

HeatmapStore::~HeatmapStore()
{
    close();
}

// Only builds the path and touches no file, so a caller can test whether the file exists without
// creating it.
QString HeatmapStore::filePathIn(const QString& dataDir)
{
    return dataDir + QStringLiteral("/heatmap.sqlite");
}

// Tables and the index are created only when missing, so opening an existing store keeps its rows.
// The (camera_id, time) index serves the per-camera range delete and range reads.
bool HeatmapStore::open(const QString& filePath, QString* error)
{
    // The host writes while the component reads; either one waits for the other.
    return m_file.open(filePath, 30000, kSchemaVersion,
                       { QStringLiteral("CREATE TABLE IF NOT EXISTS heatmap_camera ("
                                        " camera_id TEXT PRIMARY KEY,"
                                        " name TEXT NOT NULL,"
                                        " fov_width INTEGER NOT NULL,"
                                        " fov_height INTEGER NOT NULL)"),
                         QStringLiteral("CREATE TABLE IF NOT EXISTS heatmap_picture ("
                                        " camera_id TEXT PRIMARY KEY,"
                                        " data BLOB NOT NULL,"
                                        " width INTEGER NOT NULL,"
                                        " height INTEGER NOT NULL)"),
                         QStringLiteral("CREATE TABLE IF NOT EXISTS heatmap_sample ("
                                        " camera_id TEXT NOT NULL,"
                                        " time INTEGER NOT NULL,"
                                        " x REAL NOT NULL,"
                                        " y REAL NOT NULL,"
                                        " dwell REAL NOT NULL,"
                                        " pick INTEGER NOT NULL)"),
                         QStringLiteral("CREATE INDEX IF NOT EXISTS heatmap_sample_camera_time"
                                        " ON heatmap_sample (camera_id, time)") },
                       error);
}

void HeatmapStore::close()
{
    m_file.close();
}

bool HeatmapStore::isOpen() const
{
    return m_file.isOpen();
}

// error is written only on failure; a valid connection leaves it as it was.
QSqlDatabase HeatmapStore::readConnection(QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("the heatmap store is not open");
        return QSqlDatabase();
    }
    QString cause;
    const QSqlDatabase db = m_file.database(&cause);
    if (!db.isValid())
        *error = QStringLiteral("cannot read %1: %2").arg(filePath(), cause);
    return db;
}

bool HeatmapStore::replaceCameras(const QList<Camera>& cameras, QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("the heatmap store is not open");
        return false;
    }
    QSqlDatabase db = m_file.database();
    // The delete and all inserts share one transaction, so the list is replaced whole or not at
    // all.
    if (!db.transaction()) {
        *error = QStringLiteral("cannot write %1: %2").arg(filePath(), db.lastError().text());
        return false;
    }
    QSqlQuery query(db);
    bool ok = query.exec(QStringLiteral("DELETE FROM heatmap_camera"));
    // OR REPLACE lets a later entry with the same id overwrite an earlier one instead of failing
    // the whole write.
    if (ok)
        ok = query.prepare(QStringLiteral("INSERT OR REPLACE INTO heatmap_camera (camera_id, name, fov_width, fov_height)"
                                          " VALUES (?, ?, ?, ?)"));
    for (int i = 0; ok && i < cameras.size(); ++i) {
        const Camera& camera = cameras[i];
        query.addBindValue(camera.id);
        query.addBindValue(camera.name);
        // A negative size is stored as 0, the value that means not known.
        query.addBindValue(qMax(0, camera.fovWidth));
        query.addBindValue(qMax(0, camera.fovHeight));
        ok = query.exec();
    }
    if (!ok) {
        *error = QStringLiteral("cannot write the heatmap cameras into %1: %2").arg(filePath(), query.lastError().text());
        // The statement is released before the transaction ends, here and on every other path that
        // ends one.
        query.finish();
        db.rollback();
        return false;
    }
    query.finish();
    if (!db.commit()) {
        *error = QStringLiteral("cannot write the heatmap cameras into %1: %2").arg(filePath(), db.lastError().text());
        db.rollback();
        return false;
    }
    return true;
}

// found is cleared first, so a read error and a missing row both leave it false; only the return
// value tells the two apart.
bool HeatmapStore::camera(const QString& cameraId, Camera* camera, bool* found, QString* error)
{
    *found = false;
    const QSqlDatabase db = readConnection(error);
    if (!db.isValid())
        return false;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT name, fov_width, fov_height FROM heatmap_camera WHERE camera_id = ?"));
    query.addBindValue(cameraId);
    if (!query.exec()) {
        *error = QStringLiteral("cannot read %1: %2").arg(filePath(), query.lastError().text());
        return false;
    }
    // camera_id is the primary key, so there is at most one row.
    if (query.next()) {
        *found = true;
        camera->id = cameraId;
        camera->name = query.value(0).toString();
        camera->fovWidth = query.value(1).toInt();
        camera->fovHeight = query.value(2).toInt();
    }
    return true;
}

// Only the size is asked of QImageReader; the bytes are stored as given, not re-encoded, so a
// reader gets the writer's exact bytes back.
bool HeatmapStore::setPicture(const QString& cameraId, const QByteArray& data, QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("the heatmap store is not open");
        return false;
    }
    QBuffer buffer;
    buffer.setData(data);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // A size of 0 in either direction is refused, as is one that cannot be read.
    if (!size.isValid() || size.isEmpty()) {
        *error = QStringLiteral("the picture of camera %1 is not a picture Qt can read (%2 bytes)")
                     .arg(cameraId)
                     .arg(data.size());
        return false;
    }
    // No explicit transaction: the single INSERT OR REPLACE either swaps the camera's picture or
    // leaves it.
    QSqlQuery query(m_file.database());
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO heatmap_picture (camera_id, data, width, height)"
                                 " VALUES (?, ?, ?, ?)"));
    query.addBindValue(cameraId);
    query.addBindValue(data);
    query.addBindValue(size.width());
    query.addBindValue(size.height());
    if (!query.exec()) {
        *error = QStringLiteral("cannot write the picture of camera %1 into %2: %3")
                     .arg(cameraId, filePath(), query.lastError().text());
        return false;
    }
    return true;
}

// Reset first, so a camera without a row gives true with empty data and a 0×0 size, and a failed
// read leaves nothing stale behind.
bool HeatmapStore::picture(const QString& cameraId, Picture* picture, QString* error)
{
    *picture = Picture();
    const QSqlDatabase db = readConnection(error);
    if (!db.isValid())
        return false;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT data, width, height FROM heatmap_picture WHERE camera_id = ?"));
    query.addBindValue(cameraId);
    if (!query.exec()) {
        *error = QStringLiteral("cannot read %1: %2").arg(filePath(), query.lastError().text());
        return false;
    }
    if (query.next()) {
        picture->data = query.value(0).toByteArray();
        picture->width = query.value(1).toInt();
        picture->height = query.value(2).toInt();
    }
    return true;
}

bool HeatmapStore::replaceSamples(const QString& cameraId, qint64 from, qint64 to, const QVector<Sample>& samples,
                                  QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("the heatmap store is not open");
        return false;
    }
    QSqlDatabase db = m_file.database();
    if (!db.transaction()) {
        *error = QStringLiteral("cannot write %1: %2").arg(filePath(), db.lastError().text());
        return false;
    }
    QSqlQuery query(db);
    // Deleting the range before inserting is what keeps one copy when a range is written twice.
    query.prepare(QStringLiteral("DELETE FROM heatmap_sample WHERE camera_id = ? AND time BETWEEN ? AND ?"));
    query.addBindValue(cameraId);
    query.addBindValue(from);
    query.addBindValue(to);
    bool ok = query.exec();
    QSqlQuery insert(db);
    // Re-prepares only when the batch size changes: 250 samples go as 100, 100 and 50 rows and are
    // prepared twice.
    int preparedRows = 0;
    for (int first = 0; ok && first < samples.size(); first += kRowsPerInsert) {
        const int rows = qMin(kRowsPerInsert, samples.size() - first);
        if (rows != preparedRows) {
            ok = insert.prepare(insertStatement(rows));
            preparedRows = rows;
        }
        for (int i = first; ok && i < first + rows; ++i) {
            const Sample& sample = samples[i];
            insert.addBindValue(cameraId);
            insert.addBindValue(sample.time);
            insert.addBindValue(sample.x);
            insert.addBindValue(sample.y);
            insert.addBindValue(sample.dwellSeconds);
            // i counts over the whole vector, not the batch, so a sample's pick depends only on
            // its place in this write.
            insert.addBindValue(pickOf(sample, i));
        }
        // Once a prepare has failed, ok is false and exec is skipped.
        ok = ok && insert.exec();
    }
    if (!ok) {
        // Reports the delete's error if it had one, otherwise the insert's.
        const QString cause = query.lastError().isValid() ? query.lastError().text() : insert.lastError().text();
        *error = QStringLiteral("cannot write the samples of camera %1 into %2: %3").arg(cameraId, filePath(), cause);
        query.finish();
        insert.finish();
        db.rollback();
        return false;
    }
    query.finish();
    insert.finish();
    if (!db.commit()) {
        *error = QStringLiteral("cannot write the samples of camera %1 into %2: %3")
                     .arg(cameraId, filePath(), db.lastError().text());
        db.rollback();
        return false;
    }
    return true;
}

// Counts the range first, then fetches only samples whose pick lies below a threshold scaled to
// limit, then trims any excess evenly by index.
bool HeatmapStore::samples(const QString& cameraId, qint64 from, qint64 to, int limit, QVector<Sample>* samples,
                           qint64* total, QString* error)
{
    samples->clear();
    *total = 0;
    const QSqlDatabase db = readConnection(error);
    if (!db.isValid())
        return false;
    QSqlQuery query(db);
    // The rows are read once in order, so no backward scrolling needs to be kept.
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM heatmap_sample WHERE camera_id = ? AND time BETWEEN ? AND ?"));
    query.addBindValue(cameraId);
    query.addBindValue(from);
    query.addBindValue(to);
    if (!query.exec() || !query.next()) {
        *error = QStringLiteral("cannot read %1: %2").arg(filePath(), query.lastError().text());
        return false;
    }
    *total = query.value(0).toLongLong();
    query.finish();
    // An empty range, or a limit of 0 or less, gives no samples but still reports total.
    if (*total == 0 || limit <= 0)
        return true;

    // Rounded up so the expected count is not below limit. For total 40000 and limit 20000:
    // (20000·65536 + 39999) / 40000 = 32768, so about half the picks pass. When total ≤ limit the
    // threshold is 65536, which every pick passes.
    const qint64 threshold = *total <= limit ? kPickRange : qMin(kPickRange, (limit * kPickRange + *total - 1) / *total);
    query.prepare(QStringLiteral("SELECT time, x, y, dwell FROM heatmap_sample"
                                 " WHERE camera_id = ? AND time BETWEEN ? AND ? AND pick < ? ORDER BY time, rowid"));
    query.addBindValue(cameraId);
    query.addBindValue(from);
    query.addBindValue(to);
    query.addBindValue(threshold);
    if (!query.exec()) {
        *error = QStringLiteral("cannot read %1: %2").arg(filePath(), query.lastError().text());
        return false;
    }
    QVector<Sample> found;
    // Capped at twice limit, so a large total does not reserve its full size.
    found.reserve(int(qMin<qint64>(*total, qint64(limit) * 2)));
    while (query.next()) {
        found.append(Sample { query.value(0).toLongLong(), query.value(1).toDouble(), query.value(2).toDouble(),
                              query.value(3).toDouble() });
    }
    if (found.size() <= limit) {
        *samples = found;
        return true;
    }
    // The picks over-selected a little: thin evenly over time.
    samples->reserve(limit);
    // Even thinning by index: for 20100 found and a limit of 20000, index i·20100/20000 skips
    // about one sample in 201, keeps found[0] and keeps time order.
    for (int i = 0; i < limit; ++i)
        samples->append(found[int(qint64(i) * found.size() / limit)]);
    return true;
}
