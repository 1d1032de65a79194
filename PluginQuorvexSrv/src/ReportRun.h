#pragma once

#include "IRunQueue.h"
#include "IRunRecorder.h"
#include "PluginQuorvexCommon.h"
#include "RequestSenderInfo.h"

#include <QDateTime>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The host's record of one run, when the host keeps one: shared by the states a run passes
// through, and ended once, by the run's last answer or, failing that, when the run is dropped.
class ReportRunRecord
{
public:
    ReportRunRecord(IRunRecorder* recorder, const QString& id)
        : m_recorder(recorder)
        , m_id(id)
    {
    }
    ~ReportRunRecord() { End(false); }
    Q_DISABLE_COPY(ReportRunRecord)

    IRunRecorder* Recorder() const { return m_ended ? nullptr : m_recorder; }
    const QString& Id() const { return m_id; }
    void End(bool succeeded)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_recorder->RunEnded(m_id, succeeded);
    }

private:
    IRunRecorder* m_recorder;
    QString m_id;
    bool m_ended = false;
};

// A run's place in the host's run queue: given back once, by the run's last answer or, failing
// that, when the run is dropped.
class RunPlace
{
public:
    explicit RunPlace(IRunQueue* queue)
        : m_queue(queue)
    {
    }
    ~RunPlace() { GiveBack(); }
    Q_DISABLE_COPY(RunPlace)

    void SetTicket(quint64 ticket) { m_ticket = ticket; }
    void GiveBack()
    {
        IRunQueue* const queue = m_queue;
        m_queue = nullptr;
        if (queue && m_ticket)
            queue->Finished(m_ticket);
    }

private:
    IRunQueue* m_queue;
    quint64 m_ticket = 0;
};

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
    // Null when the host keeps no record of runs.
    QSharedPointer<ReportRunRecord> record;
    // Null when the host has no run queue.
    QSharedPointer<RunPlace> place;

    void answer(const QString& code, bool final = true) const
    {
        if (final && record && record->Recorder()) {
            for (const QString& item : missing)
                record->Recorder()->ItemMissing(record->Id(), item);
            record->End(code == QLatin1String("0"));
        }
        // The caller can open the run's record without guessing which run was its own.
        QVariant payload;
        if (final && record)
            payload = QVariantMap { { QLatin1String(PluginQuorvexCommon::Key::RunId), record->Id() } };
        if (final && place)
            place->GiveBack();
        if (callback)
            callback(final, code, QString(), payload);
    }
};
