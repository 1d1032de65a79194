// One-time sign-in codes: good once, for a short while, and only as given.

#include "SignInCodes.h"

#include <QtTest>

class tst_SignInCodes : public QObject
{
    Q_OBJECT

private slots:
    void redeem_data();
    void redeem();
    void oldestGoBeyondTheLimit();
};

void tst_SignInCodes::redeem_data()
{
    QTest::addColumn<qint64>("laterSeconds");
    QTest::addColumn<QString>("tried"); // "same", "used" (the same, a second time), "altered", "empty"
    QTest::addColumn<int>("outcome");

    const int accepted = int(SignInCodes::Outcome::Accepted);
    const int unknown = int(SignInCodes::Outcome::Unknown);
    QTest::newRow("at-once") << qint64(0) << "same" << accepted;
    // The lifetime is a half-open window: one second short of it still accepts, and exactly
    // LifetimeSeconds later is expired.
    QTest::newRow("just-in-time") << qint64(SignInCodes::LifetimeSeconds - 1) << "same" << accepted;
    QTest::newRow("expired") << qint64(SignInCodes::LifetimeSeconds) << "same" << int(SignInCodes::Outcome::Expired);
    QTest::newRow("second-use") << qint64(1) << "used" << unknown;
    QTest::newRow("one-character-off") << qint64(1) << "altered" << unknown;
    QTest::newRow("prefix-only") << qint64(1) << "prefix" << unknown;
    QTest::newRow("empty") << qint64(1) << "empty" << unknown;
}

void tst_SignInCodes::redeem()
{
    QFETCH(qint64, laterSeconds);
    QFETCH(QString, tried);
    QFETCH(int, outcome);

    // The codes read time from this lambda, which captures nowMs by reference, so adding to nowMs
    // moves their clock without waiting.
    qint64 nowMs = 1000000;
    SignInCodes codes([&nowMs] { return nowMs; });
    const QByteArray code = codes.issue();
    QVERIFY(code.size() >= 40);
    nowMs += laterSeconds * 1000;
    QByteArray attempt = code;
    // For the second-use row the code is spent here, so the redeem below is its second.
    if (tried == QLatin1String("used")) {
        QCOMPARE(codes.redeem(code), SignInCodes::Outcome::Accepted);
    } else if (tried == QLatin1String("altered")) {
        // Flips the sixth character to one that surely differs: A becomes B, and anything else
        // becomes A.
        attempt[5] = attempt[5] == 'A' ? 'B' : 'A';
    } else if (tried == QLatin1String("prefix")) {
        attempt.chop(1);
    } else if (tried == QLatin1String("empty")) {
        attempt.clear();
    }
    QCOMPARE(int(codes.redeem(attempt)), outcome);
    // Whatever the attempt, the code is good no more once it was accepted or has expired.
    if (outcome != int(SignInCodes::Outcome::Unknown) || tried == QLatin1String("used"))
        QCOMPARE(codes.redeem(code), SignInCodes::Outcome::Unknown);
}

void tst_SignInCodes::oldestGoBeyondTheLimit()
{
    // The clock stands still, so no code expires and only the limit can drop one.
    SignInCodes codes([] { return qint64(0); });
    const QByteArray first = codes.issue();
    const QByteArray second = codes.issue();
    QVERIFY(first != second);
    // first, second and these make MaxLiveCodes codes in all; the newest is one past the limit and
    // pushes out only the oldest.
    for (int i = 2; i < SignInCodes::MaxLiveCodes; ++i)
        codes.issue();
    const QByteArray newest = codes.issue();
    // So first is gone while second, the next oldest, is still good.
    QCOMPARE(codes.redeem(first), SignInCodes::Outcome::Unknown);
    QCOMPARE(codes.redeem(second), SignInCodes::Outcome::Accepted);
    QCOMPARE(codes.redeem(newest), SignInCodes::Outcome::Accepted);
}

QTEST_GUILESS_MAIN(tst_SignInCodes)
#include "tst_signincodes.moc"
