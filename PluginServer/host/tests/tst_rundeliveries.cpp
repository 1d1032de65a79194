/*
 * Checks that a run ending in failure leaves one notice in the ledger and one mail file in the
 * outbox while a RunDeliveries object is joined to the recorder and tunnel, and neither once that
 * object is destroyed first. The recorder must be started before the deliveries object is built
 * over it, and the run is started, given a notice address and ended only after that.
 */
#include "RunDeliveries.h"

#include "MailSettings.h"
#include "RunRecorder.h"
#include "SiteConfig.h"
#include "TunnelClient.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class tst_RunDeliveries : public QObject
{
    Q_OBJECT

private slots:
    void failedRunIsNoticedOnlyWhileJoined_data();
    void failedRunIsNoticedOnlyWhileJoined();
};

void tst_RunDeliveries::failedRunIsNoticedOnlyWhileJoined_data()
{
    QTest::addColumn<bool>("joined");
    QTest::newRow("joined") << true;
    // Torn down before the services it joins: a run ending later must not reach its notices.
    QTest::newRow("torn-down") << false;
}

void tst_RunDeliveries::failedRunIsNoticedOnlyWhileJoined()
{
    QFETCH(bool, joined);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RunRecorder recorder(dir.path(), SiteRunSettings::DefaultKeepDays);
    QString error;
    QVERIFY2(recorder.start(&error), qPrintable(error));
    MailSettings mail;
    mail.outboxDir = dir.filePath("outbox");
    TunnelClient tunnel(mail);
    SiteRunSettings settings;
    settings.noticeIntervalMinutes = 0;
    auto deliveries = std::make_unique<RunDeliveries>(&recorder, &tunnel, settings);
    QVERIFY(deliveries->canResend());
    if (!joined)
        deliveries.reset();

    const QDateTime start(QDate(2024, 3, 5), QTime(0, 0));
    const QString runId = recorder.RunStarted("quorvex", "lobby", "Lobby", "send-now", start, start.addDays(1));
    QVERIFY(!runId.isEmpty());
    recorder.NoticeAddress(runId, "ops@example.com");
    recorder.RunEnded(runId, false);

    const auto notices = [&]() {
        RunRecord run;
        QString readError;
        return recorder.ledger().find(runId, &run, &readError) ? run.notices.size() : -1;
    };
    if (joined) {
        // QTRY_COMPARE keeps the event loop running until the count reaches one or the macro times
        // out.
        QTRY_COMPARE(notices(), 1);
    } else {
        // A fixed wait gives a late delivery time to show up before the count is checked.
        QTest::qWait(300);
        QCOMPARE(notices(), 0);
    }
    // The outbox folder must hold one mail file when joined and none otherwise.
    QCOMPARE(QDir(mail.outboxDir).entryList(QDir::Files).size(), joined ? 1 : 0);
}

QTEST_MAIN(tst_RunDeliveries)
#include "tst_rundeliveries.moc"
