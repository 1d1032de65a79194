#pragma once

#include "RequestSenderInfo.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

// One report run: what it reports, whom it answers (nobody for scheduled runs), and the files
// it made. Each run owns its files, so runs that overlap (several subscriptions due in one
// tick, a run starting while another's mail is pending) deliver and delete only their own.
struct ReportRun
{
    QString configId;
    QDateTime start;
    QDateTime end;
    ResponseCallback callback;
    // This run's own folder under the work folder: overlapping runs never share a file name.
    QString workFolder;
    QStringList generatedFiles;
    // What the subscription asked for but the run could not make ("charts", a camera's snapshot).
    QStringList missing;
    qint64 heatmapTotal = 0;
    qint64 heatmapDone = 0;

    void answer(const QString& code, bool final = true) const
    {
        if (callback)
            callback(final, code, QString(), QVariant());
    }
};
