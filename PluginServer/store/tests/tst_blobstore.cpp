// The host's blob store: round trip, refusals, a writer killed at random moments, damaged files
// answered by the previous generation, and files from before blobs had a checksum.

#include "BlobStore.h"
#include "HostLog.h"
#include "LogCapture.h"
#include "fixtures/PatternBlob.h"
#include "fixtures/SubscriptionsBlob.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class tst_BlobStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void roundTrip();
    void missingBlob();
    void unsafeNames_data();
    void unsafeNames();
    void shortBlobIsNotRead();
    void killedWriterLeavesWholeBlob();
    void damagedBlobGivesThePreviousGeneration_data();
    void damagedBlobGivesThePreviousGeneration();
    void noSoundGenerationGivesNothing();
    void blobWithoutChecksumReadsAndGainsOne();
    void rememberedBlobIsAnsweredUntilTheFileChanges();

private:
    LogCapture m_log;
};

namespace {

QVariantMap subscription(const QString& id, const QString& name, int hour)
{
    return { { "ExportConfigId", id }, { "ReportName", name }, { "DailyReportTime", hour },
             { "AreaIds", QStringList { "area-1", "area-2" } }, { "ReceiverEmails", "a@example.com;b@example.com" } };
}

const QList<QVariantMap> kFirstGeneration { subscription("s1", "Entrance daily", 7), subscription("s2", "Food court", 8),
                                            subscription("s3", "Car park weekly", 9) };

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The first generation, then the second with one subscription renamed.
bool storeTwoGenerations(BlobStore& store)
{
    SubscriptionsBlob blob;
    blob.subscriptions = kFirstGeneration;
    if (!store.StoreAsSerialData("P1", "KEY", &blob))
        return false;
    blob.subscriptions[1]["ReportName"] = "Food court renamed";
    return store.StoreAsSerialData("P1", "KEY", &blob);
}

} // namespace

void tst_BlobStore::initTestCase()
{
    QVERIFY(m_log.start());
}

void tst_BlobStore::roundTrip()
{
    QTemporaryDir dir;
    BlobStore store(dir.path());
    PatternBlob written;
    written.sequence = 7;
    written.size = 1000;
    QVERIFY(store.StoreAsSerialData("P1", "KEY", &written));
    written.sequence = 8; // a second store replaces the first
    QVERIFY(store.StoreAsSerialData("P1", "KEY", &written));

    PatternBlob read;
    QVERIFY(store.RetrieveFromSerialData("P1", "KEY", &read));
    QVERIFY(read.whole);
    QCOMPARE(read.sequence, 8u);
    QCOMPARE(read.size, 1000);
    QVERIFY(QFile::exists(dir.path() + "/P1/KEY"));
    // No temporary file is left beside the blob and the one before it.
    QCOMPARE(QDir(dir.path() + "/P1").entryList(QDir::Files), (QStringList { "KEY", "KEY~previous" }));
}

void tst_BlobStore::missingBlob()
{
    QTemporaryDir dir;
    BlobStore store(dir.path());
    PatternBlob read;
    read.sequence = 5;
    read.size = 3;
    QVERIFY(!store.RetrieveFromSerialData("P1", "KEY", &read));
    QVERIFY(!read.whole);
    // The object is handed an empty blob, so it drops what it held before.
    QCOMPARE(read.sequence, 0u);
    QCOMPARE(read.size, 0);
}

void tst_BlobStore::unsafeNames_data()
{
    QTest::addColumn<QString>("pluginId");
    QTest::addColumn<QString>("key");
    QTest::newRow("parent-in-key") << "P1" << "../../outside";
    QTest::newRow("slash-in-id") << "a/b" << "KEY";
    QTest::newRow("dot-dot-id") << ".." << "KEY";
    QTest::newRow("empty-key") << "P1" << "";
    QTest::newRow("absolute-key") << "P1" << "/etc/passwd";
}

void tst_BlobStore::unsafeNames()
{
    QFETCH(QString, pluginId);
    QFETCH(QString, key);
    QTemporaryDir dir;
    BlobStore store(dir.path() + "/store");
    PatternBlob blob;
    blob.size = 10;
    QVERIFY(!store.StoreAsSerialData(pluginId, key, &blob));
    QVERIFY(!store.RetrieveFromSerialData(pluginId, key, &blob));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_BlobStore::shortBlobIsNotRead()
{
    QTemporaryDir dir;
    BlobStore store(dir.path());
    QDir().mkpath(dir.path() + "/P1");
    QFile file(dir.path() + "/P1/KEY");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("\0\0\0\1\0\0\x10\0abc", 11)); // a payload that claims 4096 bytes
    file.close();
    PatternBlob read;
    QVERIFY(!store.RetrieveFromSerialData("P1", "KEY", &read));
}

void tst_BlobStore::killedWriterLeavesWholeBlob()
{
    QTemporaryDir dir;
    BlobStore store(dir.path());
    quint32 lastSequence = 0;
    int changed = 0;
    for (int round = 0; round < 15; ++round) {
        QProcess writer;
        writer.start(BLOBWRITER_PATH, { dir.path() });
        QVERIFY(writer.waitForReadyRead(20000)); // at least one blob is stored
        QTest::qWait(int(QRandomGenerator::global()->bounded(20, 250)));
        ::kill(pid_t(writer.processId()), SIGKILL);
        QVERIFY(writer.waitForFinished(10000));
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);

        PatternBlob read;
        QVERIFY2(store.RetrieveFromSerialData("Plugin1", "KEY", &read), qPrintable(QString("round %1").arg(round)));
        QVERIFY2(read.whole, qPrintable(QString("round %1: torn blob %2").arg(round).arg(read.sequence)));
        QVERIFY(read.sequence >= 1);
        changed += read.sequence != lastSequence;
        lastSequence = read.sequence;
    }
    // The kills landed at different points of the writing, not always before the first rename.
    QVERIFY(changed > 1);
}

void tst_BlobStore::damagedBlobGivesThePreviousGeneration_data()
{
    QTest::addColumn<int>("offset"); // of the flipped byte; negative: from the end

    QTest::newRow("mark-first") << 0;
    QTest::newRow("mark-last") << 7;
    QTest::newRow("checksum-first") << 8;
    QTest::newRow("checksum-last") << 39;
    QTest::newRow("format-number") << 40;
    QTest::newRow("format-number-last") << 43;
    QTest::newRow("list-length") << 47;
    QTest::newRow("first-map-size") << 51;
    QTest::newRow("first-key-length") << 55;
    QTest::newRow("early-text") << 70;
    QTest::newRow("middle") << -400;
    QTest::newRow("late-text") << -40;
    QTest::newRow("last-byte") << -1;
}

void tst_BlobStore::damagedBlobGivesThePreviousGeneration()
{
    QFETCH(int, offset);
    QTemporaryDir dir;
    BlobStore store(dir.path());
    QVERIFY(storeTwoGenerations(store));

    const QString path = store.blobPath("P1", "KEY");
    QByteArray bytes = readAll(path);
    QVERIFY(bytes.size() > 500);
    const int at = offset >= 0 ? offset : bytes.size() + offset;
    bytes[at] = char(bytes[at] ^ 0x10);
    QVERIFY(writeAll(path, bytes));

    const QString logBefore = m_log.text();
    SubscriptionsBlob read;
    QVERIFY(store.RetrieveFromSerialData("P1", "KEY", &read));
    QCOMPARE(read.subscriptions, kFirstGeneration);

    // The damaged file is kept aside as it was, and one line names it and the generation used.
    const QStringList kept = QDir(dir.path() + "/P1").entryList({ "KEY~damaged-*" }, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(readAll(dir.path() + "/P1/" + kept.first()), bytes);
    if (HostLog().isAvailable()) {
        const QStringList lines = m_log.text().mid(logBefore.size()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(path + " is damaged") && lines.first().contains(kept.first())
                     && lines.first().contains(BlobStore::previousPath(path)),
                 qPrintable(lines.first()));
    }
    // The previous generation took the damaged file's place.
    SubscriptionsBlob again;
    QVERIFY(store.RetrieveFromSerialData("P1", "KEY", &again));
    QCOMPARE(again.subscriptions, kFirstGeneration);
    QCOMPARE(QDir(dir.path() + "/P1").entryList({ "KEY~damaged-*" }, QDir::Files).size(), 1);
}

void tst_BlobStore::noSoundGenerationGivesNothing()
{
    QTemporaryDir dir;
    BlobStore store(dir.path());
    SubscriptionsBlob blob;
    blob.subscriptions = kFirstGeneration;
    QVERIFY(store.StoreAsSerialData("P1", "KEY", &blob));
    const QString path = store.blobPath("P1", "KEY");
    QByteArray bytes = readAll(path);
    bytes[60] = char(bytes[60] ^ 1);
    QVERIFY(writeAll(path, bytes));

    // A first generation has none before it: the object gets nothing, the file is kept aside.
    SubscriptionsBlob read;
    read.subscriptions = kFirstGeneration;
    QVERIFY(!store.RetrieveFromSerialData("P1", "KEY", &read));
    QVERIFY(read.subscriptions.isEmpty());
    QCOMPARE(QDir(dir.path() + "/P1").entryList({ "KEY~damaged-*" }, QDir::Files).size(), 1);
}

void tst_BlobStore::blobWithoutChecksumReadsAndGainsOne()
{
    QTemporaryDir dir;
    BlobStore store(dir.path());
    SubscriptionsBlob blob;
    blob.subscriptions = kFirstGeneration;
    QByteArray old;
    {
        QDataStream stream(&old, QIODevice::WriteOnly);
        blob.WriteDataToDataStream(stream);
    }
    const QString path = store.blobPath("P1", "KEY");
    QVERIFY(QDir().mkpath(dir.path() + "/P1"));
    QVERIFY(writeAll(path, old));

    SubscriptionsBlob read;
    QVERIFY(store.RetrieveFromSerialData("P1", "KEY", &read));
    QCOMPARE(read.subscriptions, kFirstGeneration);
    QCOMPARE(readAll(path), old); // reading changes nothing

    read.subscriptions.removeLast();
    QVERIFY(store.StoreAsSerialData("P1", "KEY", &read));
    QCOMPARE(readAll(path), BlobStore::withHeader(readAll(path).mid(BlobStore::HeaderSize)));
    QVERIFY(readAll(path).endsWith(readAll(path).mid(BlobStore::HeaderSize)) && readAll(path) != old);
    // The old file became the previous generation, with its checksum.
    QCOMPARE(readAll(BlobStore::previousPath(path)), BlobStore::withHeader(old));
    SubscriptionsBlob stored;
    QVERIFY(store.RetrieveFromSerialData("P1", "KEY", &stored));
    QCOMPARE(stored.subscriptions, kFirstGeneration.mid(0, 2));
}

// Reads of an unchanged file are answered from memory; a file changed by another writer, even in
// place and to the same size, is read again (here: found damaged, so the previous generation).
void tst_BlobStore::rememberedBlobIsAnsweredUntilTheFileChanges()
{
    QTemporaryDir dir;
    BlobStore store(dir.path());
    QVERIFY(storeTwoGenerations(store));
    // A file changed within the last second is not remembered: its time may not show the next change.
    QTest::qWait(1100);

    const int readsBefore = store.filesRead();
    for (int i = 0; i < 3; ++i) {
        SubscriptionsBlob read;
        QVERIFY(store.RetrieveFromSerialData("P1", "KEY", &read));
        QCOMPARE(read.subscriptions[1]["ReportName"], QVariant("Food court renamed"));
    }
    QCOMPARE(store.filesRead(), readsBefore + 1);

    const QString path = store.blobPath("P1", "KEY");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const qint64 at = file.size() - 10;
    QVERIFY(file.seek(at));
    const char byte = file.read(1).at(0);
    QVERIFY(file.seek(at));
    QCOMPARE(file.write(QByteArray(1, char(byte ^ 0x10))), qint64(1));
    file.close();

    SubscriptionsBlob read;
    QVERIFY(store.RetrieveFromSerialData("P1", "KEY", &read));
    QCOMPARE(read.subscriptions, kFirstGeneration);
    QCOMPARE(store.filesRead(), readsBefore + 2);
}

QTEST_GUILESS_MAIN(tst_BlobStore)
#include "tst_blobstore.moc"
