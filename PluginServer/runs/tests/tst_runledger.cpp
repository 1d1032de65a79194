/*
 * Exercises the run ledger and the run recorder against real SQLite files, each case in its own
 * QTemporaryDir. Most cases either open a RunLedger and write RunRecord values into it directly,
 * or start a RunRecorder and drive it through its RunStarted, FileMade, ItemMissing, FileExported
 * and RunEnded calls. The records are then read back with find, list, count, lastRuns or findMail.
 * The ledger must be opened, or the recorder started, before any read or write. Several cases
 * close and reopen the ledger, or drop the recorder and make a new one on the same folder, to show
 * what a stop, a kill or a restart leaves behind.
 */
#include "RunLedger.h"
#include "RunRecorder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Registers RunTarget with the meta-type system so that QList<RunTarget> can be a column of
// outcome_data.
Q_DECLARE_METATYPE(RunTarget)

class tst_RunLedger : public QObject
{
    Q_OBJECT
private slots:
    void outcome_data();
    void outcome();
    void recordsAFinishedRunWhole();
    void listsNewestFirst_data();
    void listsNewestFirst();
    void lastRunOfEachSubscription();
    void runningRunsBecomeInterrupted();
    void endedRunWaitsForTheLedger_data();
    void endedRunWaitsForTheLedger();
    void keepsAndHashesFiles_data();
    void keepsAndHashesFiles();
    void keptFileStaysInItsFolder_data();
    void keptFileStaysInItsFolder();
    void keepsTheMailAndEachResend();
    void prunesOldRunsWithTheirFiles();
    void refusesANewerSchema();
    void claimsAWindowOnce_data();
    void claimsAWindowOnce();
    void keepsScheduleCursors();
};

namespace {

// Keeps the offset written in the string, so the stored bounds can be checked for the same offset.
// A string without an offset yields local time, as claimsAWindowOnce uses. A malformed string
// yields an invalid QDateTime.
QDateTime at(const char* iso)
{
    return QDateTime::fromString(QLatin1String(iso), Qt::ISODate);
}

// Builds a target of the given kind with the target name "t", an empty file and detail, and only
// the ok flag varying.
RunTarget target(const char* kind, bool ok)
{
    return { QLatin1String(kind), QStringLiteral("t"), QString(), ok, QString() };
}

// Returns the path only when the file opened and every byte was written. On either failure it
// returns an empty string, so callers check isEmpty rather than a flag.
QString writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

} // namespace

// The outcome comes from three inputs: the targets' ok flags, the missing items and the run's own
// success flag. With no targets it follows the flag alone, unless something is missing, which
// makes it partial. One ok and one failed target make it partial. All failed make it failed.
void tst_RunLedger::outcome_data()
{
    QTest::addColumn<QList<RunTarget>>("targets");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<QString>("expected");
    const QList<RunTarget> allOk { target(RunTarget::Export, true), target(RunTarget::Mail, true) };
    const QList<RunTarget> oneFailed { target(RunTarget::Export, true), target(RunTarget::Mail, false) };
    const QList<RunTarget> allFailed { target(RunTarget::Mail, false), target(RunTarget::Mail, false) };
    QTest::newRow("all-delivered") << allOk << QStringList() << true << "delivered";
    QTest::newRow("something-missing") << allOk << QStringList { "charts" } << true << "partial";
    QTest::newRow("one-target-failed") << oneFailed << QStringList() << false << "partial";
    QTest::newRow("every-target-failed") << allFailed << QStringList() << false << "failed";
    QTest::newRow("no-targets-answered-ok") << QList<RunTarget>() << QStringList() << true << "delivered";
    QTest::newRow("no-targets-missing") << QList<RunTarget>() << QStringList { "charts" } << true << "partial";
    QTest::newRow("no-targets-failed") << QList<RunTarget>() << QStringList() << false << "failed";
}

// outcomeOf reads only targets and missing from the record, plus the flag passed in.
void tst_RunLedger::outcome()
{
    QFETCH(QList<RunTarget>, targets);
    QFETCH(QStringList, missing);
    QFETCH(bool, succeeded);
    QFETCH(QString, expected);
    RunRecord run;
    run.targets = targets;
    run.missing = missing;
    QCOMPARE(run.outcomeOf(succeeded), expected);
}

// begin writes the run as running; finish rewrites every field of the same id. The subscription
// name carries a quote and SQL text, and it must come back byte for byte.
void tst_RunLedger::recordsAFinishedRunWhole()
{
    QTemporaryDir dir;
    RunLedger ledger(dir.path());
    QString error;
    QVERIFY2(ledger.open(&error), qPrintable(error));
    RunRecord run;
    run.id = RunLedger::newRunId();
    run.pluginId = "p";
    run.subscriptionId = "sub-1";
    run.subscriptionName = "Daily 'quoted'; DROP TABLE runs";
    run.trigger = IRunRecorder::TriggerDaily;
    run.windowStart = at("2024-03-30T00:00:00+01:00");
    run.windowEnd = at("2024-03-31T23:59:59+02:00");
    run.started = at("2024-04-01T02:00:00+02:00");
    QVERIFY2(ledger.begin(run, &error), qPrintable(error));
    RunRecord found;
    QVERIFY2(ledger.find(run.id, &found, &error), qPrintable(error));
    QCOMPARE(found.outcome, QString("running"));

    run.ended = run.started.addSecs(20);
    run.outcome = RunRecord::Partial;
    run.missing = QStringList { "charts", "the heatmap snapshot of camera A(cam-1)" };
    run.files = { { "a.csv", 12, "ab" }, { "b.png", 34, "cd" } };
    run.targets = { { RunTarget::Export, "/export/Daily", "a.csv", true, QString() },
                    { RunTarget::Mail, "x@example.com", QString(), false, "550 no such user" } };
    QVERIFY2(ledger.finish(run, &error), qPrintable(error));
    QVERIFY2(ledger.find(run.id, &found, &error), qPrintable(error));
    // Comparing the JSON forms checks every field at once, including the lists of missing items,
    // files and targets.
    QCOMPARE(found.toJson(), run.toJson());
    // The two window bounds carry different offsets (+01:00 and +02:00). Each must come back with
    // its own offset, not converted to a common one.
    QCOMPARE(found.toJson().value("windowStart").toString(), QString("2024-03-30T00:00:00+01:00"));
    QCOMPARE(found.toJson().value("windowEnd").toString(), QString("2024-03-31T23:59:59+02:00"));
    // The commits went to the disk beside the caller, which did not wait for them.
    QVERIFY(ledger.waitForSync(10000));
    // waitForSync blocks up to 10000 ms for pending syncs. backgroundSyncs counts the syncs done
    // off the calling thread.
    QVERIFY(ledger.backgroundSyncs() > 0);

    // An unknown id gives false with an empty error, which tells "not found" apart from a failed
    // read.
    QVERIFY(!ledger.find(RunLedger::newRunId(), &found, &error));
    QVERIFY(error.isEmpty());
}

// Four runs start at hours 1 to 4 UTC: a failed, b delivered, a partial, b failed. since is
// inclusive: 02:00 keeps b:2. before is exclusive: 03:00 drops a:3, and 04:00 in "between" drops
// b:4. total ignores paging, so "past-the-end" lists nothing yet counts 4.
void tst_RunLedger::listsNewestFirst_data()
{
    QTest::addColumn<QString>("subscription");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("since");
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QStringList>("expected"); // subscription:hour of the runs, newest first
    QTest::addColumn<int>("total");            // runs the filter takes, leaving out limit and offset
    QTest::newRow("all") << "" << "" << "" << "" << 50 << 0 << QStringList { "b:4", "a:3", "b:2", "a:1" } << 4;
    QTest::newRow("one-subscription") << "a" << "" << "" << "" << 50 << 0 << QStringList { "a:3", "a:1" } << 2;
    QTest::newRow("failed-only") << "" << "failed" << "" << "" << 50 << 0 << QStringList { "b:4", "a:1" } << 2;
    QTest::newRow("since") << "" << "" << "2024-05-01T02:00:00+00:00" << "" << 50 << 0
                           << QStringList { "b:4", "a:3", "b:2" } << 3;
    QTest::newRow("limit") << "" << "" << "" << "" << 2 << 0 << QStringList { "b:4", "a:3" } << 4;
    QTest::newRow("subscription-and-failed") << "b" << "failed" << "" << "" << 50 << 0 << QStringList { "b:4" } << 1;
    QTest::newRow("before") << "" << "" << "" << "2024-05-01T03:00:00+00:00" << 50 << 0 << QStringList { "b:2", "a:1" }
                            << 2;
    QTest::newRow("between") << "" << "" << "2024-05-01T02:00:00+00:00" << "2024-05-01T04:00:00+00:00" << 50 << 0
                             << QStringList { "a:3", "b:2" } << 2;
    QTest::newRow("second-page") << "" << "" << "" << "" << 2 << 2 << QStringList { "b:2", "a:1" } << 4;
    QTest::newRow("past-the-end") << "" << "" << "" << "" << 2 << 4 << QStringList() << 4;
}

void tst_RunLedger::listsNewestFirst()
{
    QFETCH(QString, subscription);
    QFETCH(QString, outcome);
    QFETCH(QString, since);
    QFETCH(QString, before);
    QFETCH(int, limit);
    QFETCH(int, offset);
    QFETCH(QStringList, expected);
    QFETCH(int, total);
    QTemporaryDir dir;
    RunLedger ledger(dir.path());
    QString error;
    QVERIFY2(ledger.open(&error), qPrintable(error));
    const QList<QPair<QString, QString>> runs { { "a", "failed" }, { "b", "delivered" }, { "a", "partial" }, { "b", "failed" } };
    for (int i = 0; i < runs.size(); ++i) {
        RunRecord run;
        run.id = RunLedger::newRunId();
        run.subscriptionId = runs[i].first;
        // Hour i + 1 gives the four runs distinct start times, so newest-first order is fixed.
        run.started = QDateTime(QDate(2024, 5, 1), QTime(i + 1, 0), Qt::UTC);
        run.ended = run.started;
        run.outcome = runs[i].second;
        // finish without begin stores a run that was never recorded as running.
        QVERIFY2(ledger.finish(run, &error), qPrintable(error));
    }
    RunFilter filter;
    filter.subscriptionId = subscription;
    filter.outcome = outcome;
    // An empty string becomes an invalid QDateTime, meaning the filter has no bound on that side.
    filter.since = since.isEmpty() ? QDateTime() : QDateTime::fromString(since, Qt::ISODate);
    filter.before = before.isEmpty() ? QDateTime() : QDateTime::fromString(before, Qt::ISODate);
    filter.limit = limit;
    filter.offset = offset;
    QList<RunRecord> listed;
    QVERIFY2(ledger.list(filter, &listed, &error), qPrintable(error));
    QStringList got;
    for (const RunRecord& run : listed)
        got << run.subscriptionId + ':' + QString::number(run.started.toUTC().time().hour());
    QCOMPARE(got, expected);
    int counted = -1;
    // count must apply the same filter as list but ignore limit and offset.
    QVERIFY2(ledger.count(filter, &counted, &error), qPrintable(error));
    QCOMPARE(counted, total);
}

// The list of subscriptions shows each one's newest run; a test mail is no report run.
void tst_RunLedger::lastRunOfEachSubscription()
{
    QTemporaryDir dir;
    RunLedger ledger(dir.path());
    QString error;
    QVERIFY2(ledger.open(&error), qPrintable(error));
    // Runs start at hours 1 to 7 in table order. For a, the newest run that is not a test mail is
    // weekly partial at hour 6, even though test mails follow at 7. For b it is the send-now run
    // at hour 4, so a running run counts too. c has only test mails, so it gets no entry.
    const struct
    {
        const char* subscription;
        const char* trigger;
        const char* outcome;
    } runs[] = { { "a", "daily", "failed" },   { "b", "daily", "delivered" }, { "a", "test-mail", "delivered" },
                 { "b", "send-now", "running" }, { "c", "test-mail", "failed" },  { "a", "weekly", "partial" },
                 { "a", "test-mail", "failed" } };
    int hour = 0;
    for (const auto& entry : runs) {
        RunRecord run;
        run.id = RunLedger::newRunId();
        run.subscriptionId = QLatin1String(entry.subscription);
        run.trigger = QLatin1String(entry.trigger);
        run.started = QDateTime(QDate(2024, 5, 1), QTime(++hour, 0), Qt::UTC);
        run.outcome = QLatin1String(entry.outcome);
        QVERIFY2(ledger.finish(run, &error), qPrintable(error));
    }
    QHash<QString, RunRecord> last;
    QVERIFY2(ledger.lastRuns(&last, &error), qPrintable(error));
    QStringList got;
    for (const RunRecord& run : last)
        got << QStringLiteral("%1:%2:%3").arg(run.subscriptionId, run.outcome).arg(run.started.toUTC().time().hour());
    // QHash iteration order is unspecified, so the lines are sorted before comparing.
    got.sort();
    QCOMPARE(got, (QStringList { "a:partial:6", "b:running:4" }));
}

void tst_RunLedger::runningRunsBecomeInterrupted()
{
    QTemporaryDir dir;
    QString error;
    QString running;
    QString finished;
    {
        // The second argument is the number of days kept files are held, as keepsAndHashesFiles
        // shows.
        RunRecorder recorder(dir.path(), 30);
        QVERIFY2(recorder.start(&error), qPrintable(error));
        finished = recorder.RunStarted("p", "s", "S", IRunRecorder::TriggerSendNow, QDateTime::currentDateTime(),
                                       QDateTime::currentDateTime());
        // A run with no targets and nothing missing that ended well is delivered, and must stay so
        // after the restart below.
        recorder.RunEnded(finished, true);
        running = recorder.RunStarted("p", "s", "S", IRunRecorder::TriggerWeekly, QDateTime::currentDateTime(),
                                      QDateTime::currentDateTime());
        // A host that stops with the run going on says so at once.
        recorder.stop();
        RunRecord record;
        // The ledger is opened again before reading, since the recorder has been stopped.
        QVERIFY(recorder.ledger().open(&error));
        QVERIFY(recorder.ledger().find(running, &record, &error));
        QCOMPARE(record.outcome, QString("interrupted"));
    }
    // A host killed in the middle leaves the run as running; the next start marks it.
    RunLedger ledger(dir.path());
    QVERIFY2(ledger.open(&error), qPrintable(error));
    RunRecord killed;
    killed.id = RunLedger::newRunId();
    killed.started = QDateTime::currentDateTime();
    QVERIFY2(ledger.begin(killed, &error), qPrintable(error));
    ledger.close();
    RunRecorder recorder(dir.path(), 30);
    // Starting a recorder on the same folder marks runs still recorded as running as interrupted,
    // and leaves ended runs untouched.
    QVERIFY2(recorder.start(&error), qPrintable(error));
    RunRecord record;
    QVERIFY(recorder.ledger().find(killed.id, &record, &error));
    QCOMPARE(record.outcome, QString("interrupted"));
    QVERIFY(recorder.ledger().find(finished, &record, &error));
    QCOMPARE(record.outcome, QString("delivered"));
}

void tst_RunLedger::endedRunWaitsForTheLedger_data()
{
    // Setting the retry interval to an hour leaves stop as the only writer. Otherwise the 50 ms
    // timer writes the pending runs once the ledger reopens.
    QTest::addColumn<bool>("writtenAtStop"); // else by the retry timer while the host goes on
    QTest::newRow("retried") << false;
    QTest::newRow("written-at-stop") << true;
}

// Runs that end while the ledger cannot take them (a full disk; here it is closed) are kept and
// written once it can, in the order they ended, outcome and reason whole, never left "running".
void tst_RunLedger::endedRunWaitsForTheLedger()
{
    QFETCH(bool, writtenAtStop);

    QTemporaryDir dir;
    QString error;
    RunRecorder recorder(dir.path(), 30);
    recorder.setRetryInterval(writtenAtStop ? 3600 * 1000 : 50);
    QVERIFY2(recorder.start(&error), qPrintable(error));
    QStringList handedOn;
    // Called for each run once it is in the ledger; an empty handedOn shows nothing was written
    // yet.
    recorder.setFinishedHandler([&handedOn](const RunRecord& run, const QString&) { handedOn << run.outcome; });
    const QString failed = recorder.RunStarted("p", "s", "S", IRunRecorder::TriggerSendNow, QDateTime(), QDateTime());
    const QString delivered = recorder.RunStarted("p", "s", "S", IRunRecorder::TriggerDaily, QDateTime(), QDateTime());
    const QString cause = "CSV files (0 of 4 written: cannot write x.csv: No space left on device)";
    recorder.ItemMissing(failed, cause);
    // A failed export becomes the run's one target, with the error text as its detail.
    recorder.FileExported(failed, "/export", "x.csv", "cannot write /export/x.csv: No space left on device");

    // Closing the ledger makes every write fail until it is opened again.
    recorder.ledger().close();
    recorder.RunEnded(failed, false);
    recorder.RunEnded(delivered, true);
    // Both ended runs are held in memory, waiting to be written.
    QCOMPARE(recorder.unwrittenRuns(), 2);
    // 200 ms is four retry intervals in the "retried" row. With the ledger still closed, every
    // retry fails and both runs stay pending.
    QTest::qWait(200);
    QCOMPARE(recorder.unwrittenRuns(), 2);
    QVERIFY(handedOn.isEmpty());

    QVERIFY2(recorder.ledger().open(&error), qPrintable(error));
    if (writtenAtStop) {
        recorder.stop();
        // stop writes the pending runs and leaves the ledger closed, so it is opened again for the
        // reads below.
        QVERIFY2(recorder.ledger().open(&error), qPrintable(error));
        QVERIFY(handedOn.isEmpty()); // no failure notice goes out while the host stops
    } else {
        // QTRY_COMPARE keeps the event loop running so the retry timer can fire, up to its default
        // timeout.
        QTRY_COMPARE(recorder.unwrittenRuns(), 0);
        // The handler sees the runs in the order they ended, not in the order they started.
        QCOMPARE(handedOn, QStringList({ "failed", "delivered" }));
    }
    QCOMPARE(recorder.unwrittenRuns(), 0);
    RunRecord record;
    QVERIFY2(recorder.ledger().find(failed, &record, &error), qPrintable(error));
    // RunEnded with false, one failed target and one missing item gives failed, as in the
    // every-target-failed row of outcome_data.
    QCOMPARE(record.outcome, QString("failed"));
    QCOMPARE(record.missing, QStringList { cause });
    QCOMPARE(record.targets.size(), 1);
    QVERIFY(record.targets[0].detail.contains("No space left on device"));
    QVERIFY2(recorder.ledger().find(delivered, &record, &error), qPrintable(error));
    QCOMPARE(record.outcome, QString("delivered"));
}

// 0 days means no file is kept, but hashes and sizes are still recorded.
void tst_RunLedger::keepsAndHashesFiles_data()
{
    QTest::addColumn<int>("keepDays");
    QTest::newRow("kept") << 30;
    QTest::newRow("keep-nothing") << 0;
}

void tst_RunLedger::keepsAndHashesFiles()
{
    QFETCH(int, keepDays);
    QTemporaryDir dir;
    QTemporaryDir work;
    // 12 header bytes plus 100000 filler bytes, enough for a hash over more than a trivial buffer.
    const QByteArray bytes = QByteArray("Area,In,Out\n") + QByteArray(100000, 'x');
    const QString made = writeFile(work.filePath("Daily_2024-05-01.csv"), bytes);
    QVERIFY(!made.isEmpty());
    RunRecorder recorder(dir.path(), keepDays);
    QString error;
    QVERIFY2(recorder.start(&error), qPrintable(error));
    const QString id = recorder.RunStarted("p", "s", "S", IRunRecorder::TriggerDaily, QDateTime(), QDateTime());
    recorder.FileMade(id, made);
    // A path that does not exist is still listed as a file of the run, with no hash.
    recorder.FileMade(id, work.filePath("never-made.csv"));
    // Deleting the file right after FileMade means its size, hash and kept copy cannot depend on
    // it still being there later.
    QFile::remove(made); // the plug-in removes its files once delivered
    recorder.ItemMissing(id, "charts");
    recorder.FileExported(id, "/nowhere", "Daily_2024-05-01.csv", "cannot create the folder");
    recorder.RunEnded(id, true);

    // The run is written once its kept files are hashed and synced beside the event loop.
    RunRecord record;
    // Hashing, copying and syncing happen in the background, so the test polls until the run is no
    // longer running.
    QTRY_VERIFY(recorder.ledger().find(id, &record, &error) && record.outcome != RunRecord::Running);
    QCOMPARE(record.files.size(), 2);
    QCOMPARE(record.files[0].name, QString("Daily_2024-05-01.csv"));
    QCOMPARE(record.files[0].size, qint64(bytes.size()));
    QCOMPARE(record.files[0].sha256,
             QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    // The file that never existed is listed second, with an empty hash.
    QVERIFY(record.files[1].sha256.isEmpty());
    QCOMPARE(record.missing, QStringList { "charts" });
    QCOMPARE(record.outcome, QString("failed")); // the only target failed
    const QString kept = recorder.ledger().keptFile(record, "Daily_2024-05-01.csv");
    if (keepDays == 0) {
        QVERIFY(kept.isEmpty());
        // With keepDays 0 not even the run's folder is created.
        QVERIFY(!QDir(recorder.ledger().keptFolder(id)).exists());
    } else {
        QFile file(kept);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(kept));
        QCOMPARE(file.readAll(), bytes);
    }
}

// Only a name the run recorded, naming a plain file inside the run's own folder, is served. Every
// other name yields an empty path: one not recorded, one leading upward, an absolute one or an
// empty one.
void tst_RunLedger::keptFileStaysInItsFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("served");
    QTest::newRow("recorded") << "a.csv" << true;
    QTest::newRow("not-recorded") << "other.csv" << false;
    QTest::newRow("parent") << "../runs.sqlite" << false;
    QTest::newRow("dot-dot") << ".." << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_RunLedger::keptFileStaysInItsFolder()
{
    QFETCH(QString, name);
    QFETCH(bool, served);
    QTemporaryDir dir;
    RunLedger ledger(dir.path());
    RunRecord run;
    run.id = RunLedger::newRunId();
    // Even names the run recorded: a record read back must never lead out of the folder.
    run.files = { { "a.csv", 1, "x" }, { "../runs.sqlite", 1, "x" }, { "..", 1, "x" }, { "/etc/passwd", 1, "x" } };
    QVERIFY(QDir().mkpath(ledger.keptFolder(run.id)));
    QVERIFY(!writeFile(ledger.keptFolder(run.id) + "/a.csv", "x").isEmpty());
    // A real file in the ledger's folder, so an escaping name could reach something that exists.
    QVERIFY(!writeFile(dir.filePath("runs.sqlite"), "x").isEmpty());
    // keptFile must refuse even names the record lists when they lead out of the folder.
    QCOMPARE(!ledger.keptFile(run, name).isEmpty(), served);
    // A run id with a parent step is refused too, so the id cannot move the folder.
    run.id = "../" + run.id;
    QVERIFY(ledger.keptFile(run, "a.csv").isEmpty());
}

// A run's mail is kept for a re-send; each re-send is recorded under the run, and the targets as
// they stand now are each one's latest attempt. A ledger of the first schema takes them too.
void tst_RunLedger::keepsTheMailAndEachResend()
{
    QTemporaryDir dir;
    QString error;
    {
        // The first schema's file, as an older host left it.
        SqliteFile file("first");
        // Stamped as schema version 1 and holding only the runs table, without the mail and resend
        // tables.
        QVERIFY2(file.open(RunLedger::filePathIn(dir.path()), 1000, 1,
                           { "CREATE TABLE runs (id TEXT PRIMARY KEY, plugin TEXT NOT NULL, subscription_id TEXT NOT "
                             "NULL, subscription_name TEXT NOT NULL, trigger TEXT NOT NULL, window_start TEXT, "
                             "window_end TEXT, started TEXT NOT NULL, started_ms INTEGER NOT NULL, ended TEXT, "
                             "outcome TEXT NOT NULL)" },
                           &error),
                 qPrintable(error));
        file.close();
    }
    RunLedger ledger(dir.path());
    // Opening must bring the older file up to the current schema, since mails and resends are
    // written to it next.
    QVERIFY2(ledger.open(&error), qPrintable(error));
    RunRecord run;
    run.id = RunLedger::newRunId();
    run.subscriptionId = "s";
    run.started = at("2024-05-01T06:00:00+02:00");
    run.ended = run.started.addSecs(5);
    run.targets = { { RunTarget::Export, "/export", "a.csv", false, "disk full" },
                    { RunTarget::Mail, "a@example.com", QString(), true, "250 ok" },
                    { RunTarget::Mail, "b@example.com", QString(), false, "550 no" } };
    // One ok target and two failed ones, with the flag false, give partial.
    run.outcome = run.outcomeOf(false);
    QCOMPARE(run.outcome, QString("partial"));
    // The HTML holds a non-ASCII character, and the image bytes are given with an explicit length
    // of 6 so the embedded NUL is kept. Both must round-trip exactly.
    const RunMail mail { "Desk", "desk@example.com", { "a@example.com", "b@example.com" }, "Daily (1)",
                         "<p>caf\u00e9</p>", QByteArray("\x89PNG\0\x01", 6), { "a.csv", "b.png" } };
    QVERIFY2(ledger.finish(run, &error, &mail), qPrintable(error));
    RunMail found;
    QVERIFY2(ledger.findMail(run.id, &found, &error), qPrintable(error));
    QCOMPARE(found.senderName, mail.senderName);
    QCOMPARE(found.from, mail.from);
    QCOMPARE(found.to, mail.to);
    QCOMPARE(found.subject, mail.subject);
    QCOMPARE(found.html, mail.html);
    QCOMPARE(found.inlineImage, mail.inlineImage);
    QCOMPARE(found.attachments, mail.attachments);
    RunMail none;
    // As with find, an unknown id gives false and leaves the error empty.
    QVERIFY(!ledger.findMail(RunLedger::newRunId(), &none, &error));
    QVERIFY(error.isEmpty());

    // The export goes through, the mail to b fails again; then b's goes through.
    const RunResend first { at("2024-05-01T07:00:00+02:00"),
                            { { RunTarget::Export, "/export", "a.csv", true, QString() },
                              { RunTarget::Mail, "b@example.com", QString(), false, "451 later" } } };
    // Each resend carries only the targets it tried again, and sets the run's outcome to the value
    // passed.
    QVERIFY2(ledger.addResend(run.id, first, "partial", &error), qPrintable(error));
    const RunResend second { at("2024-05-01T08:00:00+02:00"),
                             { { RunTarget::Mail, "b@example.com", QString(), true, "250 ok" } } };
    QVERIFY2(ledger.addResend(run.id, second, "delivered", &error), qPrintable(error));
    RunRecord record;
    QVERIFY2(ledger.find(run.id, &record, &error), qPrintable(error));
    QCOMPARE(record.outcome, QString("delivered"));
    // The run's original targets are kept as they were; resends are stored beside them.
    QCOMPARE(record.toJson()["targets"], run.toJson()["targets"]);
    QCOMPARE(record.resends.size(), 2);
    QCOMPARE(record.resends[0].at, first.at);
    QCOMPARE(record.resends[0].targets.size(), 2);
    QCOMPARE(record.resends[1].targets[0].detail, QString("250 ok"));
    QStringList now;
    for (const RunTarget& target : record.currentTargets())
        now << target.target + '/' + target.file + (target.ok ? " ok" : " failed");
    // currentTargets takes, per target, its latest attempt. The export comes from the first resend
    // and b from the second; a is never resent, so it comes from the run itself.
    QCOMPARE(now, QStringList({ "/export/a.csv ok", "a@example.com/ ok", "b@example.com/ ok" }));
    record.resends.removeLast();
    // Without the second resend, b's latest attempt is the failed 451, so the outcome recomputes
    // to partial.
    QCOMPARE(record.currentOutcome(), QString("partial"));

    // The cut-off falls after the run ended, so the one run goes, returning 1. Its mail and
    // resends must go with it.
    QCOMPARE(ledger.prune(at("2024-06-01T00:00:00+02:00"), &error), 1);
    QVERIFY(!ledger.findMail(run.id, &none, &error));
    // Reads the ledger's own connection, the one whose name contains RunLedger, to see that no
    // resend rows are left behind.
    QSqlQuery left(QSqlDatabase::database(QSqlDatabase::connectionNames().filter("RunLedger").value(0)));
    QVERIFY(left.exec("SELECT COUNT(*) FROM run_resends") && left.next());
    QCOMPARE(left.value(0).toInt(), 0);
}

void tst_RunLedger::prunesOldRunsWithTheirFiles()
{
    QTemporaryDir dir;
    QTemporaryDir work;
    const QString made = writeFile(work.filePath("r.csv"), "1,2\n");
    QDateTime now = at("2024-05-01T12:00:00+02:00");
    RunRecorder recorder(dir.path(), 30);
    // The injected clock lets the test age runs by moving now instead of waiting.
    recorder.setClock([&now] { return now; });
    QString error;
    QVERIFY2(recorder.start(&error), qPrintable(error));
    // old ends on day 0 and recent on day 10; going starts on day 20 and never ends.
    const QString old = recorder.RunStarted("p", "s", "S", IRunRecorder::TriggerDaily, QDateTime(), QDateTime());
    recorder.FileMade(old, made);
    recorder.RunEnded(old, true);
    now = now.addDays(10);
    const QString recent = recorder.RunStarted("p", "s", "S", IRunRecorder::TriggerDaily, QDateTime(), QDateTime());
    recorder.FileMade(recent, made);
    recorder.RunEnded(recent, true);
    now = now.addDays(10);
    const QString going = recorder.RunStarted("p", "s", "S", IRunRecorder::TriggerDaily, QDateTime(), QDateTime());
    // A folder under runs that belongs to no run, which a prune must clear away.
    QVERIFY(QDir().mkpath(dir.filePath("runs/left-over")));

    now = now.addDays(15); // the first run is 35 days old, the second 25
    // Ended runs reach the ledger once their kept files are synced.
    RunRecord written;
    QTRY_VERIFY(recorder.ledger().find(recent, &written, &error) && written.outcome != RunRecord::Running);
    // With 30 days kept, old (35 days) goes with its folder and recent (25 days) stays with its
    // file.
    QVERIFY(recorder.prune());
    RunRecord record;
    QVERIFY(!recorder.ledger().find(old, &record, &error));
    QVERIFY(!QDir(recorder.ledger().keptFolder(old)).exists());
    QVERIFY(recorder.ledger().find(recent, &record, &error));
    QVERIFY(QFile::exists(recorder.ledger().keptFolder(recent) + "/r.csv"));
    // At day 95 recent is old enough too, but going is still running.
    now = now.addDays(60);
    QVERIFY(recorder.prune());
    QVERIFY(recorder.ledger().find(going, &record, &error)); // a running run is never pruned
    QVERIFY(!QDir(dir.filePath("runs/left-over")).exists());
}

void tst_RunLedger::refusesANewerSchema()
{
    QTemporaryDir dir;
    QString error;
    {
        RunLedger ledger(dir.path());
        QVERIFY2(ledger.open(&error), qPrintable(error));
        QVERIFY(ledger.isOpen());
    }
    SqliteFile file("newer");
    // Stamps the file one schema version above the one this build knows, without changing its
    // tables.
    QVERIFY2(file.open(RunLedger::filePathIn(dir.path()), 1000, RunLedger::SchemaVersion + 1, {}, &error),
             qPrintable(error));
    file.close();
    RunLedger ledger(dir.path());
    // Open must refuse a file written by a newer schema, and its error must say "newer".
    QVERIFY(!ledger.open(&error));
    QVERIFY2(error.contains("newer"), qPrintable(error));
}

void tst_RunLedger::claimsAWindowOnce_data()
{
    // A window can be claimed again only after its run was cut short by a stop or a kill. A run
    // that ended either way, or is still going, keeps the claim.
    QTest::addColumn<QString>("firstRun"); // how the first run of the window ends
    QTest::addColumn<bool>("grantedAgain");
    QTest::newRow("delivered") << "delivered" << false;
    QTest::newRow("failed") << "failed" << false;
    QTest::newRow("still-running") << "running" << false;
    QTest::newRow("host-stopped") << "stopped" << true;
    QTest::newRow("host-killed") << "killed" << true;
}

// A window is run once: a second claim is refused unless every run of it was interrupted, and a
// further attempt is recorded with the first.
void tst_RunLedger::claimsAWindowOnce()
{
    QFETCH(QString, firstRun);
    QFETCH(bool, grantedAgain);
    QTemporaryDir dir;
    QString error;
    // Local midnight, used as both start and end of the claimed window.
    const QDateTime day = at("2026-03-02T00:00:00");
    // Held by pointer so the recorder can be destroyed mid-run and rebuilt on the same folder.
    auto recorder = std::make_unique<RunRecorder>(dir.path(), 30);
    QVERIFY2(recorder->start(&error), qPrintable(error));
    // On an empty ledger the first claim is granted.
    QVERIFY(recorder->ClaimWindow("p", "s", IRunRecorder::TriggerDaily, day, day));
    // A run sent now or a window run by hand in between is no run of the claim.
    for (const char* trigger : { IRunRecorder::TriggerSendNow, IRunRecorder::TriggerByHand })
        recorder->RunEnded(recorder->RunStarted("p", "s", "S", trigger, day, day), true);
    // The first daily run after the claim becomes the claim's first attempt.
    const QString first = recorder->RunStarted("p", "s", "S", IRunRecorder::TriggerDaily, day, day);
    if (firstRun == "delivered" || firstRun == "failed") {
        recorder->RunEnded(first, firstRun == "delivered");
    } else if (firstRun != "running") {
        // Destroying the recorder while the run goes on must leave run and claim interrupted, as
        // the host-stopped row expects.
        recorder.reset();
    }
    if (firstRun == "killed") {
        // As a killed host leaves the file: the run and its claim still running; the next host marks them.
        SqliteFile file("killed");
        // Reopens the file at the current version and sets both the run and every claim back to
        // running, undoing what the stop wrote.
        QVERIFY2(file.open(RunLedger::filePathIn(dir.path()), 1000, RunLedger::SchemaVersion, {}, &error),
                 qPrintable(error));
        QVERIFY2(file.exec(QStringLiteral("UPDATE runs SET outcome = 'running' WHERE id = '%1'").arg(first), &error)
                     && file.exec(QStringLiteral("UPDATE window_claims SET state = 'running'"), &error),
                 qPrintable(error));
        file.close();
    }
    // For both reset rows a new recorder starts on the folder; starting marks whatever is still
    // running as interrupted.
    if (!recorder) {
        recorder = std::make_unique<RunRecorder>(dir.path(), 30);
        QVERIFY2(recorder->start(&error), qPrintable(error));
    }
    // Lists interrupted windows per plug-in, so another plug-in sees none.
    const QList<IRunRecorder::InterruptedWindow> interrupted = recorder->InterruptedWindows("p");
    QCOMPARE(interrupted.size(), grantedAgain ? 1 : 0);
    QCOMPARE(recorder->InterruptedWindows("other-plugin").size(), 0);
    if (grantedAgain) {
        QCOMPARE(interrupted[0].subscriptionId, QString("s"));
        QCOMPARE(interrupted[0].scheduleKind, QString("daily"));
        QCOMPARE(interrupted[0].windowStart, day);
    }
    QCOMPARE(recorder->ClaimWindow("p", "s", IRunRecorder::TriggerDaily, day, day), grantedAgain);
    // A catch-up run of the regranted window is recorded as its second attempt.
    const QString second =
        grantedAgain ? recorder->RunStarted("p", "s", "S", IRunRecorder::TriggerCatchUp, day, day) : QString();
    // Another window, schedule or subscription is a claim of its own.
    QVERIFY(recorder->ClaimWindow("p", "s", IRunRecorder::TriggerDaily, day.addDays(1), day.addDays(1)));
    QVERIFY(recorder->ClaimWindow("p", "s", IRunRecorder::TriggerWeekly, day, day));
    QVERIFY(recorder->ClaimWindow("p", "t", IRunRecorder::TriggerDaily, day, day));
    if (!grantedAgain)
        return;
    recorder->RunEnded(second, true);
    // Once an attempt has ended, the window is refused for good.
    QVERIFY(!recorder->ClaimWindow("p", "s", IRunRecorder::TriggerDaily, day, day));
    bool granted = true;
    WindowClaimRecord held;
    // Asks the schedule ledger directly so the refusal also returns the claim that holds the
    // window.
    QVERIFY2(recorder->ledger().schedules().claim({ "p", "s", "daily", day, day }, &granted, &held, &error),
             qPrintable(error));
    QVERIFY(!granted);
    // Both attempts are listed, first first, and the state follows the latest one's outcome.
    QCOMPARE(held.runIds, QStringList({ first, second }));
    QCOMPARE(held.attempts, 2);
    QCOMPARE(held.state, QString("delivered"));
}

// Per schedule of a subscription the due time last handled, across restarts, until the
// subscription's cursors are removed.
void tst_RunLedger::keepsScheduleCursors()
{
    QTemporaryDir dir;
    QString error;
    // The due time carries an offset, and it must come back equal after a restart.
    const QDateTime due = at("2026-03-29T03:02:00+02:00");
    {
        RunRecorder recorder(dir.path(), 30);
        QVERIFY2(recorder.start(&error), qPrintable(error));
        QVERIFY(!recorder.ScheduleCursor("p", "s", "daily").isValid());
        recorder.AdvanceScheduleCursor("p", "s", "daily", due.addDays(-1));
        // The later call replaces the cursor, leaving due for the daily schedule.
        recorder.AdvanceScheduleCursor("p", "s", "daily", due);
        recorder.AdvanceScheduleCursor("p", "s", "weekly", due.addDays(-7));
        recorder.AdvanceScheduleCursor("p", "t", "daily", due.addDays(-2));
    }
    // A new recorder on the same folder must read the cursors back from the file.
    RunRecorder recorder(dir.path(), 30);
    QVERIFY2(recorder.start(&error), qPrintable(error));
    QCOMPARE(recorder.ScheduleCursor("p", "s", "daily"), due);
    QCOMPARE(recorder.ScheduleCursor("p", "s", "weekly"), due.addDays(-7));
    // The plug-in is part of the cursor's key, so q has none for the same subscription and
    // schedule.
    QVERIFY(!recorder.ScheduleCursor("q", "s", "daily").isValid());
    // Removes every schedule's cursor of p/s, while p/t keeps its own.
    recorder.RemoveScheduleCursors("p", "s");
    QVERIFY(!recorder.ScheduleCursor("p", "s", "daily").isValid());
    QVERIFY(!recorder.ScheduleCursor("p", "s", "weekly").isValid());
    QCOMPARE(recorder.ScheduleCursor("p", "t", "daily"), due.addDays(-2));
}

// Runs with a QCoreApplication and no GUI, which still gives the event loop that qWait and QTRY
// need for timers.
QTEST_GUILESS_MAIN(tst_RunLedger)
#include "tst_runledger.moc"
