#include "RunQueue.h"

#include "RunRecorder.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The host's run queue: how many runs go on at once, in which order the waiting ones start, what
// the ledger shows meanwhile, and that no run is lost or holds its place for ever.
class tst_RunQueue : public QObject
{
    Q_OBJECT

private slots:
    void startsEarliestDueFirstWithinTheLimit_data();
    void startsEarliestDueFirstWithinTheLimit();
    void ledgerShowsTheWaitingRunsAsQueued();
    void droppedRunsNeverStart();
    void aRunThatNeverEndsLosesItsPlace();
};

namespace {

const QDateTime Due(QDate(2026, 3, 2), QTime(7, 2));

} // namespace

void tst_RunQueue::startsEarliestDueFirstWithinTheLimit_data()
{
    QTest::addColumn<int>("limit");
    // Seconds after 07:02 each run is due, in the order they are queued.
    QTest::addColumn<QList<int>>("dues");
    QTest::addColumn<QStringList>("startOrder");
    QTest::newRow("one at a time, due together") << 1 << QList<int> { 0, 0, 0 } << QStringList { "0", "1", "2" };
    QTest::newRow("one at a time, an older due first")
        << 1 << QList<int> { 5, 9, -60, 5 } << QStringList { "2", "0", "3", "1" };
    QTest::newRow("two at a time") << 2 << QList<int> { 3, 2, 1, 0, 0 } << QStringList { "3", "4", "2", "1", "0" };
    QTest::newRow("more places than runs") << 4 << QList<int> { 1, 0 } << QStringList { "1", "0" };
}

// None starts inside the call that queued it; no more than the limit go on at once; each that
// ends lets the earliest due waiting run start (those due together in the order they came).
void tst_RunQueue::startsEarliestDueFirstWithinTheLimit()
{
    QFETCH(int, limit);
    QFETCH(QList<int>, dues);
    QFETCH(QStringList, startOrder);
    RunQueue queue(limit, nullptr);
    QStringList started;
    QList<quint64> tickets;
    for (int i = 0; i < dues.size(); ++i)
        tickets << queue.Enqueue(QString(), Due.addSecs(dues[i]), [&started, i] { started << QString::number(i); });
    QVERIFY(started.isEmpty());
    // Each round lets the queue start what it may, then ends the run that started first.
    for (int finished = 0; finished < dues.size(); ++finished) {
        QTest::qWait(20);
        QCOMPARE(queue.going(), qMin(limit, int(dues.size()) - finished));
        QCOMPARE(started.size(), qMin(int(dues.size()), finished + limit));
        const quint64 ticket = tickets[started[finished].toInt()];
        queue.Finished(ticket);
        // A ticket ends once: a second call must not free a second place.
        queue.Finished(ticket);
    }
    QCOMPARE(started, startOrder);
    QCOMPARE(queue.waiting(), 0);
    QCOMPARE(queue.going(), 0);
}

// While a run waits for a place the ledger says "queued"; once it starts, "running" again.
void tst_RunQueue::ledgerShowsTheWaitingRunsAsQueued()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RunRecorder recorder(dir.path(), 1);
    QString error;
    QVERIFY2(recorder.start(&error), qPrintable(error));
    RunQueue queue(1, &recorder);
    const auto outcomeOf = [&recorder](const QString& id) {
        RunRecord run;
        QString error;
        recorder.ledger().find(id, &run, &error);
        return run.outcome;
    };
    QStringList ids;
    QList<quint64> tickets;
    QStringList started;
    const auto enqueue = [&](const QDateTime& due) {
        ids << recorder.RunStarted("p", QStringLiteral("s%1").arg(ids.size()), "S", IRunRecorder::TriggerDaily, due, due);
        tickets << queue.Enqueue(ids.last(), due, [&started, id = ids.last()] { started << id; });
    };
    // The first finds a free place, but a run due earlier overtakes it: it waits after all.
    enqueue(Due);
    QCOMPARE(outcomeOf(ids[0]), QString("running"));
    enqueue(Due.addDays(-1));
    QCOMPARE(outcomeOf(ids[1]), QString("queued"));
    QTRY_COMPARE(started, QStringList { ids[1] });
    QCOMPARE(outcomeOf(ids[1]), QString("running"));
    QCOMPARE(outcomeOf(ids[0]), QString("queued"));
    enqueue(Due);
    QCOMPARE(outcomeOf(ids[2]), QString("queued"));
    queue.Finished(tickets[1]);
    recorder.RunEnded(ids[1], true);
    QTRY_COMPARE(started, (QStringList { ids[1], ids[0] }));
    QCOMPARE(outcomeOf(ids[0]), QString("running"));
    QCOMPARE(outcomeOf(ids[2]), QString("queued"));
    // A host that stops leaves the waiting run interrupted, to run again at the next start.
    recorder.stop();
    queue.stop();
    QVERIFY(recorder.ledger().open(&error));
    QCOMPARE(outcomeOf(ids[2]), QString("interrupted"));
    QTest::qWait(50);
    QCOMPARE(started.size(), 2);
}

// A run given back before its turn, and every run still waiting when the host stops, never start.
void tst_RunQueue::droppedRunsNeverStart()
{
    RunQueue queue(1, nullptr);
    QStringList started;
    const quint64 first = queue.Enqueue(QString(), Due, [&started] { started << "first"; });
    const quint64 dropped = queue.Enqueue(QString(), Due, [&started] { started << "dropped"; });
    queue.Enqueue(QString(), Due, [&started] { started << "third"; });
    queue.Enqueue(QString(), Due, [&started] { started << "fourth"; });
    queue.Finished(dropped);
    QTRY_COMPARE(started, QStringList { "first" });
    queue.Finished(first);
    QTRY_COMPARE(started, (QStringList { "first", "third" }));
    queue.stop();
    queue.Finished(first);
    queue.Enqueue(QString(), Due, [&started] { started << "after the stop"; });
    QTest::qWait(50);
    QCOMPARE(started, (QStringList { "first", "third" }));
    QCOMPARE(queue.waiting(), 0);
}

void tst_RunQueue::aRunThatNeverEndsLosesItsPlace()
{
    RunQueue queue(1, nullptr);
    queue.setPlaceLimit(100);
    QStringList started;
    queue.Enqueue(QString(), Due, [&started] { started << "stuck"; });
    queue.Enqueue(QString(), Due, [&started] { started << "next"; });
    QTRY_COMPARE(started, QStringList { "stuck" });
    QTest::qWait(20);
    QCOMPARE(started.size(), 1);
    QTRY_COMPARE(started, (QStringList { "stuck", "next" }));
}

QTEST_GUILESS_MAIN(tst_RunQueue)
#include "tst_runqueue.moc"
