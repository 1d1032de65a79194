#pragma once

#include "SqliteFile.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

// The heatmap data of a site in SQLite (<data>/heatmap.sqlite): which cameras are heatmap
// cameras and their field of view, one background picture per camera, and the samples, each a
// place in the camera's view where a person was and how long they stayed. The host writes it;
// the heatmap data component reads it, each through a connection of its own. Opening, closing
// and writing belong to the thread that opened it; reads may come from any thread, each thread
// on a connection of its own.
class HeatmapStore
{
public:
    struct Camera
    {
        QString id;
        QString name;
        int fovWidth = 0; // 0: not known; the picture's size stands in
        int fovHeight = 0;
    };

    struct Picture
    {
        QByteArray data; // encoded (PNG, JPEG, ...); empty when the camera has none
        int width = 0;
        int height = 0;
    };

    struct Sample
    {
        qint64 time = 0; // epoch seconds at which the stay began
        double x = 0; // field-of-view pixels
        double y = 0;
        double dwellSeconds = 0;
    };

    HeatmapStore();
    ~HeatmapStore();
    Q_DISABLE_COPY(HeatmapStore)

    static QString filePathIn(const QString& dataDir);

    // Opens the file, creating it and its tables on first use.
    bool open(const QString& filePath, QString* error);
    void close();
    bool isOpen() const;
    QString filePath() const { return m_file.filePath(); }

    // The heatmap cameras are exactly these afterwards; pictures and samples of cameras that
    // are no longer listed stay, so marking a camera again brings its history back.
    bool replaceCameras(const QList<Camera>& cameras, QString* error);
    // found is false for a camera that is not a heatmap camera.
    bool camera(const QString& cameraId, Camera* camera, bool* found, QString* error);

    // Refuses data that is not a picture.
    bool setPicture(const QString& cameraId, const QByteArray& data, QString* error);
    bool picture(const QString& cameraId, Picture* picture, QString* error);

    // One transaction: the camera's samples that began in [from, to] (epoch seconds, both
    // included) are replaced by these, so writing a range twice keeps one copy.
    bool replaceSamples(const QString& cameraId, qint64 from, qint64 to, const QVector<Sample>& samples,
                        QString* error);
    // The samples that began in [from, to] in time order. Beyond limit, an even and repeatable
    // selection of at most limit of them; total is then the number in the range.
    bool samples(const QString& cameraId, qint64 from, qint64 to, int limit, QVector<Sample>* samples,
                 qint64* total, QString* error);

private:
    // The calling thread's connection; an invalid one, with error set, when there is none.
    QSqlDatabase readConnection(QString* error);

    SqliteFile m_file;
};
