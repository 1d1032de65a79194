// Failure notices through a real host: a run that delivers only part mails its subscription's
// sender (to the outbox here), a second one within the interval is held back and recorded so,
// and the site file can switch notices off.

#include "ApiAccess.h"
#include "fixtures/RunningHost.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestHosts;

namespace {

const char siteFile[] = R"({
  "station": "shop",
  "areas": [{"id": "floor", "name": "Shop floor", "cameras": [{"id": "door-1", "name": "Front door", "rules": ["Door"]}]}],
  "runs": {"failureNotices": %1, "noticeIntervalMinutes": 60}
})";

QJsonObject subscription()
{
    // SendMail is false, so the only mail that can reach the outbox is the failure notice to
    // SenderMailAddr. ExportChart is true, so a missing chart program makes every run partial.
    return QJsonObject { { "ExportConfigId", "count" },   { "ReportType", 0 },
                         { "ReportName", "Floor counts" }, { "ExportAreaIds", QJsonArray { "floor" } },
                         { "SendMail", false },            { "SenderMailAddr", "owner@example.com" },
                         { "ExportFiles", true },          { "ExportChart", true },
                         { "ExportCSV", true } };
}

} // namespace

class tst_FailureNotices : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void partialRunsNoticeOncePerInterval_data();
    void partialRunsNoticeOncePerInterval();

private:
    QJsonObject get(const QString& path);

    // Reset in init for each data row, so every row gets its own data folder, install root and run
    // ledger.
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_dataDir;
    QNetworkAccessManager m_network;
};

void tst_FailureNotices::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_dataDir = m_dir->filePath("data");
}

// Needs a started host, since the port and bearer token are read from files in m_dataDir. Waits up
// to 30 seconds; on a timeout or a non-JSON body it returns an empty object, which makes the later
// comparisons fail.
QJsonObject tst_FailureNotices::get(const QString& path)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(ApiAccess::readPort(m_dataDir)).arg(path)));
    request.setRawHeader("Authorization", "Bearer " + ApiAccess::readToken(m_dataDir));
    QNetworkReply* reply = m_network.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The spy is attached after the request is sent, so a reply that has already finished is not
    // waited on.
    if (!reply->isFinished())
        finished.wait(30000);
    const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return body;
}

void tst_FailureNotices::partialRunsNoticeOncePerInterval_data()
{
    QTest::addColumn<bool>("noticesOn");
    QTest::newRow("notices-on") << true;
    QTest::newRow("notices-off") << false;
}

void tst_FailureNotices::partialRunsNoticeOncePerInterval()
{
    QFETCH(bool, noticesOn);
    // An install root of its own has no chart program: every run delivers its CSV files only.
    const QString root = m_dir->filePath("root");
    QString error;
    QVERIFY2(!makeInstallRoot(root, { "PluginServer" }, &error).isEmpty(), qPrintable(error));
    // Confirms the renderer is absent, which is what makes the outcome "partial" and names charts
    // as not made.
    QVERIFY(!QFile::exists(root + "/PluginServer/ChartSnapshotRenderer"));
    const QString site = m_dir->filePath("site.json");
    QVERIFY(writeFile(site, QString::fromLatin1(siteFile).arg(noticesOn ? "true" : "false").toUtf8()));

    RunningHost host;
    // The last argument points the host at the fresh root, so it runs without the chart program.
    QVERIFY2(host.start(m_dataDir, site, hostEnvironment(), &error, root + "/pluginserver"), qPrintable(error));
    QCOMPARE(host.request("AddReportConfig", subscription(), &error).value("code").toString(), QString("0"));
    const QJsonObject now { { "ExportConfigId", "count" }, { "ScheduleType", 0 } };
    // Both runs are sent back to back, so the second one always falls within the 60-minute
    // interval of the first.
    for (int run = 0; run < 2; ++run) {
        const QJsonObject reply = host.request("SendReportNow", now, &error);
        QVERIFY2(reply.value("code").toString() == "0", qPrintable(error + host.log()));
    }

    // The list is newest first, so the loop below walks it backwards to collect statuses in run
    // order.
    const QJsonArray runs = get("/api/v1/runs?subscription=count").value("runs").toArray();
    QCOMPARE(runs.size(), 2);
    QStringList statuses;
    // Oldest first.
    for (int i = runs.size() - 1; i >= 0; --i) {
        const QJsonObject run = get("/api/v1/runs/" + runs[i].toObject().value("id").toString());
        QCOMPARE(run.value("outcome").toString(), QString("partial"));
        for (const QJsonValue& notice : run.value("notices").toArray()) {
            QCOMPARE(notice.toObject().value("address").toString(), QString("owner@example.com"));
            statuses << notice.toObject().value("status").toString();
        }
    }
    // Taken once for the notices-off case, where nothing may appear; the notices-on branch polls
    // instead, because the notice can be written after the reply.
    const QStringList mails = QDir(m_dataDir + "/outbox").entryList({ "*.eml" }, QDir::Files);
    if (!noticesOn) {
        QCOMPARE(statuses, QStringList());
        QCOMPARE(mails.size(), 0);
    } else {
        QTRY_COMPARE(QDir(m_dataDir + "/outbox").entryList({ "*.eml" }, QDir::Files).size(), 1);
        // The first run's notice goes out and the second is held back; with notices off, no notice
        // entries are recorded at all.
        QCOMPARE(statuses, (QStringList { "sent", "held back" }));
        QFile mail(m_dataDir + "/outbox/" + QDir(m_dataDir + "/outbox").entryList({ "*.eml" }, QDir::Files).first());
        QVERIFY(mail.open(QIODevice::ReadOnly));
        const QByteArray text = mail.readAll();
        QVERIFY2(text.contains("Subject: Report Floor counts partial:"), text.left(600).constData());
        QVERIFY2(text.contains("To: owner@example.com"), text.left(600).constData());
        // Takes the part after the last blank line as the base64-encoded body.
        const QByteArray body = QByteArray::fromBase64(text.mid(text.lastIndexOf("\r\n\r\n") + 4));
        QVERIFY2(body.contains("not made: charts"), body.constData());
        // runs.last() is the oldest run, so the one mail must name the first run's id.
        QVERIFY2(body.contains(runs.last().toObject().value("id").toString().toUtf8()), body.constData());
    }
    QVERIFY(host.stop());
}

QTEST_GUILESS_MAIN(tst_FailureNotices)
#include "tst_failurenotices.moc"
