// The host's blob store: round trip, refusals, and a writer killed at random moments.

#include "BlobStore.h"
#include "fixtures/PatternBlob.h"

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
    void roundTrip();
    void missingBlob();
    void unsafeNames_data();
    void unsafeNames();
    void shortBlobIsNotRead();
    void killedWriterLeavesWholeBlob();
};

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
    // No temporary file is left beside the blob.
    QCOMPARE(QDir(dir.path() + "/P1").entryList(QDir::Files), QStringList { "KEY" });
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

QTEST_GUILESS_MAIN(tst_BlobStore)
#include "tst_blobstore.moc"
