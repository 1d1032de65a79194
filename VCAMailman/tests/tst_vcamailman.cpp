// The mailman: the mail XML it hands to the tunnel, the request around it, its refusals and
// how the tunnel's reply reaches the caller.

#include "LogCapture.h"
#include "IFrameworkTools.h"
#include "ITezaTunnelClient.h"
#include "VCAMailman.h"
#include "VCAMailmanLog.h"

#include <QDir>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtEndian>
#include <QtTest>

#include <vector>

namespace {

// One call the mailman made to InsertTunnelRequest, kept with every argument so tests can check
// both the request's fields and the mail XML in its content.
struct Inserted
{
    QString senderPluginId;
    void* clientId = nullptr;
    int priority = 0;
    QString name;
    TunnelRequest request;
};

// Stands in for the host's tunnel client. It never sends anything; it records each request and
// returns accept, so tests can call a request's callback themselves to act as the mail service's
// reply.
class RecordingTunnel : public ITezaTunnelClient
{
public:
    // The address of ownId is what requestFields expects as the client id of report mails.
    void* GetOwnClientId() override { return &ownId; }
    bool InsertTunnelRequest(const QString& senderPluginId, void* clientId, int priority, const QString& name,
                             const TunnelRequest& request) override
    {
        inserted.push_back({ senderPluginId, clientId, priority, name, request });
        // The request is recorded even when accept is false, so refusals can check that a refusing
        // tunnel saw exactly one request.
        return accept;
    }

    int ownId = 0;
    bool accept = true;
    std::vector<Inserted> inserted;
};

// Framework tools that supply only a tunnel client; every other service is null. Passing a null
// tunnel makes Init fail in the same way as passing no tools at all.
class Tools : public IFrameworkTools
{
public:
    explicit Tools(ITezaTunnelClient* tunnel) : tunnel(tunnel) {}
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return nullptr; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return nullptr; }
    ISerializationStorer* GetSerializationStorer() override { return nullptr; }
    ITezaTunnelClient* GetTunnelClient() override { return tunnel; }
    IRelayControl* GetRelayControl() override { return nullptr; }
    ITezaTunnelClient* tunnel;
};

// Passed to Init; requestFields expects every request to carry it unchanged as the sender plugin
// id.
const char PluginId[] = "5A1C7E3B90D24F6A8B3E1D07C4F2A965";

// One piece of an expected mail, followed in the output by tabs tab characters. Splitting the
// templates this way keeps the exact whitespace the mailman writes readable.
struct Fragment
{
    const char* text;
    int tabs;
};

// The test mail as the mail service expects it, fragment by fragment.
const Fragment TestMailFragments[] = {
    { "<SendMail>", 2 },
    { "<SenderName>%1</SenderName>", 2 },
    { "<From>%2</From>", 2 },
    { "<To>%3</To>", 2 },
    { "<Subject>Reports - Subscription confirmation</Subject>", 2 },
    { "<MailContent>", 3 },
    { "<html>", 3 },
    { "<body>", 3 },
    { "<table>", 4 },
    { "<tr><td height = \"100\" colspan = \"3\" style = \"background-color: rgb(69,200,220);\"> </td></tr>", 4 },
    { "<tr height = \"300\"><td width = \"20%\"></td><td valign = \"middle\"><p style = \"line-height: 21pt;\">"
      "<font face = \"arial\">",
      4 },
    { "Congratulations, you will subscribe to the reports of <font color = \"#3eb3c5\">selected areas</font> in VCA "
      "reports.<br/>",
      4 },
    { "You will receive attachments below as scheduled.<br/><br/>", 4 },
    { "%4", 4 },
    { "%5", 4 },
    { "<br/>", 4 },
    { "Have a nice day<br/>", 4 },
    { "<font color = \"#898989\">This email was sent by \"%6\"</font>", 4 },
    { "</font></p>", 4 },
    { "</td><td width = \"20%\"> </td></tr>", 4 },
    { "<tr><td height = \"100\" colspan = \"3\" style = \"background-color: rgb(38,42,51);\"> </td></tr>", 4 },
    { "</table>", 3 },
    { "</body>", 3 },
    { "</html>", 2 },
    { "</MailContent>", 2 },
    { "</SendMail>", 0 },
};

// %7 stands for the icon, which is the mailman's own choice.
const Fragment ReportMailFragments[] = {
    { "<SendMail>", 2 },
    { "<SenderName>%1</SenderName>", 2 },
    { "<From>%2</From>", 2 },
    { "<To>%3</To>", 2 },
    { "<Subject>%4</Subject>", 2 },
    { "<MailContent>", 2 },
    { "  <table cellspacing=\"13\"><tr>", 2 },
    { "  <td><img src=\"cid:image1\"/></td>", 2 },
    { "  <td><span style = \"font-size: 24px; letter-spacing: 1.5pt;\"><font face = \"arial\" color = "
      "\"#262a33\">%5</font></span></td>",
      2 },
    { "  </tr></table>", 2 },
    { "</MailContent>", 2 },
    { "<InlineBase64Image>", 2 },
    { "%7", 2 },
    { "</InlineBase64Image>", 2 },
    { "%6", 2 },
    { "</SendMail>", 0 },
};

// Builds the exact expected text by appending each fragment and then its tabs. For example, {
// "<SendMail>", 2 } gives "<SendMail>\t\t". The %N markers are left in place for the tests to
// replace.
template <size_t N>
QString joined(const Fragment (&fragments)[N])
{
    QString text;
    for (const Fragment& fragment : fragments)
        text += QString::fromLatin1(fragment.text) + QString(fragment.tabs, QLatin1Char('\t'));
    return text;
}

// The line the test mail body gets at %4 when the chart is shown. This one is used for ChartFormat
// 1.
const char ChartPng[] = "<font color = \"#3eb3c5\">Chart(PNG format)</font><br/>";
// Used at %4 for any other chart format; the data rows use 0 and 7.
const char ChartJpg[] = "<font color = \"#3eb3c5\">Chart(JPG format)</font><br/>";
// Used at %5 when raw data is shown.
const char RawData[] = "<font color = \"#3eb3c5\">Raw data(CSV files)</font><br/>";

// The text of each direct child of <SendMail>, in document order, as an XML reader sees it.
QList<QPair<QString, QString>> readMail(const QString& xml, QString* error)
{
    // Children are gathered in order, so the tests can compare element names as a list and notice
    // an extra or reordered element.
    QList<QPair<QString, QString>> children;
    QXmlStreamReader reader(xml);
    if (reader.readNextStartElement() && reader.name() == QLatin1String("SendMail")) {
        // After readElementText the reader stands on the child's end tag. The next
        // readNextStartElement therefore moves to the following sibling, and it returns false at
        // </SendMail>.
        while (reader.readNextStartElement()) {
            const QString name = reader.name().toString();
            // IncludeChildElements joins the text of every nested element. MailContent's HTML body
            // therefore reads as plain text instead of raising an error.
            children.append({ name, reader.readElementText(QXmlStreamReader::IncludeChildElements) });
        }
    }
    // Children read before a parse error are still returned, but the error string lets the caller
    // fail with the reader's message.
    if (reader.hasError())
        *error = reader.errorString();
    return children;
}

QString childText(const QList<QPair<QString, QString>>& children, const QString& name)
{
    for (const auto& child : children)
        if (child.first == name)
            return child.second;
    // A sentinel instead of an empty string, so a missing element cannot match an expected empty
    // value.
    return QStringLiteral("<missing>");
}

} // namespace

class tst_VCAMailman : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void templateLengths();
    void initNeedsTunnelClient_data();
    void initNeedsTunnelClient();
    void testMailXml_data();
    void testMailXml();
    void reportMailXml_data();
    void reportMailXml();
    void reportIconIsPng();
    void valuesCannotChangeTheMail_data();
    void valuesCannotChangeTheMail();
    void requestFields();
    void refusals_data();
    void refusals();
    void testMailReply_data();
    void testMailReply();
    void reportMailReply_data();
    void reportMailReply();
    void replyAfterMailmanIsGone();
    void reportXmlIsLogged();

private:
    QString sentXml(bool report, const QVariantMap& map);

    // Collects what the module's log writes during the run. Log assertions depend on it only when
    // m_logAvailable is true.
    LogCapture m_log;
    bool m_logAvailable = false;
};

void tst_VCAMailman::initTestCase()
{
    QVERIFY2(m_log.start(), "cannot make a folder for the log");
    // Without the logging library the log can't be read. Tests then skip their log checks instead
    // of failing.
    m_logAvailable = VCAMailmanLog().isAvailable();
}

// The XML of one mail as the tunnel receives it.
QString tst_VCAMailman::sentXml(bool report, const QVariantMap& map)
{
    // Each call uses a fresh tunnel, tools and mailman, so exactly one inserted request means
    // exactly one mail.
    RecordingTunnel tunnel;
    Tools tools(&tunnel);
    VCAMailman mailman;
    // An empty result on any failure makes the caller's comparison fail with a visible difference.
    if (!mailman.Init(&tools, PluginId))
        return QString();
    int client = 0;
    const bool sent = report ? mailman.SendReportMail(map, [](bool, bool) {})
                             : mailman.SendTestMail(&client, map, [](bool, bool, const QString&) {});
    if (!sent || tunnel.inserted.size() != 1)
        return QString();
    return tunnel.inserted.front().request.content;
}

void tst_VCAMailman::templateLengths()
{
    // 888 is the length of the whole joined test mail template, tabs included. It catches an
    // edited fragment or tab count before the XML comparisons do.
    QCOMPARE(joined(TestMailFragments).size(), 888);
    // The joined report template still holds the two-character "%7". Removing it and adding the
    // 2268-character icon, the length reportIconIsPng checks, gives 2662 for a report mail with
    // every other value empty.
    QCOMPARE(joined(ReportMailFragments).size() - 2 + 2268, 2662);
}

void tst_VCAMailman::initNeedsTunnelClient_data()
{
    QTest::addColumn<bool>("withTools");
    QTest::addColumn<bool>("withTunnel");
    QTest::addColumn<bool>("expected");
    // Only a tools object that returns a tunnel client lets Init succeed.
    QTest::newRow("tunnel-client") << true << true << true;
    QTest::newRow("no-tunnel-client") << true << false << false;
    QTest::newRow("no-tools") << false << false << false;
}

void tst_VCAMailman::initNeedsTunnelClient()
{
    QFETCH(bool, withTools);
    QFETCH(bool, withTunnel);
    QFETCH(bool, expected);
    RecordingTunnel tunnel;
    Tools tools(withTunnel ? &tunnel : nullptr);
    VCAMailman mailman;
    // Both failure rows expect the same log message, whether the tools or only the tunnel client
    // is missing.
    QCOMPARE(mailman.Init(withTools ? &tools : nullptr, PluginId), expected);
    if (!expected && m_logAvailable)
        QVERIFY(m_log.text().contains("VCAMailman::Init, Get tunnel client from plugin server failed"));
}

void tst_VCAMailman::testMailXml_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("chartLine");
    QTest::addColumn<QString>("rawDataLine");

    // Two receivers are given so the test can check that they are joined with ';' into a single To
    // element.
    const QVariantMap base { { "SenderName", "Reports Desk" },
                             { "FromAddress", "desk@example.com" },
                             { "ToAddresses", QStringList { "a@example.com", "b@example.com" } },
                             { "ReportTime", "06:00:00" } };
    auto with = [&base](bool chart, bool raw, int format) {
        QVariantMap settings = base;
        settings.insert("ShowReportChart", chart);
        settings.insert("ShowReportRawData", raw);
        settings.insert("ChartFormat", format);
        return settings;
    };
    // ChartFormat only matters when ShowReportChart is true. With both flags false, %4 and %5 both
    // become empty.
    QTest::newRow("both-flags-false") << with(false, false, 1) << "" << "";
    QTest::newRow("chart-format-1-png") << with(true, false, 1) << ChartPng << "";
    QTest::newRow("chart-format-0-jpg") << with(true, false, 0) << ChartJpg << "";
    // Any format other than 1 falls back to JPG, so 7 chooses JPG just as 0 does.
    QTest::newRow("chart-format-7-jpg") << with(true, false, 7) << ChartJpg << "";
    QTest::newRow("raw-data-only") << with(false, true, 1) << "" << RawData;
    QTest::newRow("chart-and-raw-data") << with(true, true, 1) << ChartPng << RawData;
    // An empty map gives empty sender, addresses and body lines instead of a refusal.
    QTest::newRow("absent-keys") << QVariantMap() << "" << "";
}

void tst_VCAMailman::testMailXml()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QString, chartLine);
    QFETCH(QString, rawDataLine);

    // The sender address fills both From (%2) and the "sent by" line (%6) of the body.
    const QString from = settings.value("FromAddress").toString();
    const QString expected = joined(TestMailFragments)
                                 .replace("%1", settings.value("SenderName").toString())
                                 .replace("%2", from)
                                 .replace("%3", settings.value("ToAddresses").toStringList().join(';'))
                                 .replace("%4", chartLine)
                                 .replace("%5", rawDataLine)
                                 .replace("%6", from);
    const QString xml = sentXml(false, settings);
    QCOMPARE(xml, expected);
    // Only the absent-keys row has an empty map, and it has no receivers to check.
    if (!settings.isEmpty())
        QVERIFY(xml.contains("<To>a@example.com;b@example.com</To>"));
    if (chartLine.isEmpty() && rawDataLine.isEmpty())
        QVERIFY(xml.contains("scheduled.<br/><br/>" + QString(12, '\t') + "<br/>"));
}

void tst_VCAMailman::reportMailXml_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("attachmentLines");
    QTest::newRow("no-attachments") << QStringList() << "";
    QTest::newRow("two-attachments") << QStringList { "/work/Downloads/a.csv", "/work/Downloads/b.csv" }
                                     << "<AttachedFile>/work/Downloads/a.csv</AttachedFile>"
                                        "<AttachedFile>/work/Downloads/b.csv</AttachedFile>";
}

void tst_VCAMailman::reportMailXml()
{
    QFETCH(QStringList, files);
    QFETCH(QString, attachmentLines);
    const QVariantMap mail { { "SenderName", "Reports Desk" },
                             { "FromAddress", "desk@example.com" },
                             { "ToAddresses", QStringList { "a@example.com", "b@example.com" } },
                             { "Subject", "Lobby(2024/03/05 00:00:00)" },
                             { "ReportDate", "2024/03/06" },
                             { "AttachedFiles", files } };
    const QString xml = sentXml(true, mail);
    // Attachment lines have no tabs between them and sit between two pairs of tabs. With no files,
    // four tabs follow the image element directly.
    QVERIFY(xml.endsWith("</InlineBase64Image>\t\t" + attachmentLines + "\t\t</SendMail>"));

    const QString open = QStringLiteral("<InlineBase64Image>\t\t");
    const int iconStart = xml.indexOf(open) + open.size();
    // The icon is taken from the mailman's own output and put back in for %7. This comparison
    // therefore covers everything except the icon's content, which reportIconIsPng checks.
    const QString icon = xml.mid(iconStart, xml.indexOf(QLatin1String("\t\t</InlineBase64Image>")) - iconStart);
    // The replacements run in order from %1 to %7. None of the values used here contains a %
    // marker, so a later replacement cannot rewrite an earlier value.
    const QString expected = joined(ReportMailFragments)
                                 .replace("%1", "Reports Desk")
                                 .replace("%2", "desk@example.com")
                                 .replace("%3", "a@example.com;b@example.com")
                                 .replace("%4", "Lobby(2024/03/05 00:00:00)")
                                 .replace("%5", "2024/03/06")
                                 .replace("%6", attachmentLines)
                                 .replace("%7", icon);
    QCOMPARE(xml, expected);
}

void tst_VCAMailman::reportIconIsPng()
{
    // An empty map is enough: the icon does not depend on any value the caller gives.
    const QString xml = sentXml(true, QVariantMap());
    const QString open = QStringLiteral("<InlineBase64Image>\t\t");
    const int start = xml.indexOf(open) + open.size();
    const QString icon = xml.mid(start, xml.indexOf(QLatin1String("\t\t</InlineBase64Image>")) - start);
    // The encoded icon must be one line of 2268 characters. A line break inside the element would
    // change the image text the mail service receives.
    QCOMPARE(icon.size(), 2268);
    QVERIFY(!icon.contains('\n'));

    // AbortOnBase64DecodingErrors makes any character outside base64 fail the decode, instead of
    // being skipped.
    auto decoded = QByteArray::fromBase64Encoding(icon.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QVERIFY(decoded);
    const QByteArray png = *decoded;
    // Checks the standard PNG signature at the start of the file.
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    // In a PNG, the header chunk's width and height follow its type tag as big-endian 32-bit
    // values. Both must be 40.
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), 40u);
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), 40u);
    // The icon must end with exactly these trailing bytes, so a cut-off encoding fails here.
    QVERIFY(png.endsWith(QByteArray::fromHex("0000000049454e44ae426082")));
}

void tst_VCAMailman::valuesCannotChangeTheMail_data()
{
    QTest::addColumn<bool>("report");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("element");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");

    // The value tries to close To early and open a second receiver. The test expects it to stay
    // text inside the single To element.
    const QString injection = "x</To><To>thief@example.com";
    // %1 and %2 inside a value must come out unchanged, so values must not be run through
    // placeholder substitution a second time.
    QTest::newRow("percent-one-in-subject") << true << "Subject" << "Subject" << QVariant("Lobby %1 (%2)")
                                            << "Lobby %1 (%2)";
    QTest::newRow("angle-in-subject") << true << "Subject" << "Subject" << QVariant("<b>Lobby</b> & Hall")
                                      << "<b>Lobby</b> & Hall";
    QTest::newRow("closing-tag-in-receiver")
        << true << "ToAddresses" << "To" << QVariant(QStringList { "a@example.com", injection })
        << "a@example.com;" + injection;
    QTest::newRow("quotes-in-sender-name") << false << "SenderName" << "SenderName"
                                           << QVariant("O'Neil \"Reports\"") << "O'Neil \"Reports\"";
    QTest::newRow("markup-in-from-of-test-mail") << false << "FromAddress" << "From"
                                                 << QVariant("a@x.com</From><To>t@y.com") << "a@x.com</From><To>t@y.com";
    QTest::newRow("markup-in-report-date") << true << "ReportDate" << "MailContent" << QVariant("<img src=x>")
                                           << "<img src=x>";
    QTest::newRow("markup-in-file-path")
        << true << "AttachedFiles" << "AttachedFile"
        << QVariant(QStringList { "/tmp/a&b/</AttachedFile><AttachedFile>/etc/passwd" })
        << "/tmp/a&b/</AttachedFile><AttachedFile>/etc/passwd";
    // The 0x01 byte can't appear in XML 1.0 text. The mailman is expected to drop it, leaving
    // "Lobby Hall".
    QTest::newRow("control-character-dropped") << true << "Subject" << "Subject" << QVariant("Lobby\x01 Hall")
                                               << "Lobby Hall";
}

void tst_VCAMailman::valuesCannotChangeTheMail()
{
    QFETCH(bool, report);
    QFETCH(QString, key);
    QFETCH(QString, element);
    QFETCH(QVariant, value);
    QFETCH(QString, expected);

    // The map holds only the key under test; every other field is empty.
    const QString xml = sentXml(report, { { key, value } });
    QString error;
    const auto children = readMail(xml, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QStringList names;
    for (const auto& child : children)
        names << child.first;
    // The element list must stay fixed whatever the value holds. Report mails add the inline
    // image, and an AttachedFiles value adds exactly one AttachedFile element.
    QStringList expectedNames { "SenderName", "From", "To", "Subject", "MailContent" };
    if (report)
        expectedNames << "InlineBase64Image";
    if (key == "AttachedFiles")
        expectedNames << "AttachedFile";
    QCOMPARE(names, expectedNames);
    const QString text = childText(children, element);
    // The report date sits deep inside the MailContent HTML, so only containment is checked there.
    // Every other element must equal the value exactly.
    if (element == "MailContent")
        QVERIFY2(text.contains(expected), qPrintable(text));
    else
        QCOMPARE(text, expected);
    if (key == "FromAddress") // the test mail repeats the sender address in its body
        QVERIFY(childText(children, "MailContent").contains("sent by \"" + expected + "\""));
}

void tst_VCAMailman::requestFields()
{
    RecordingTunnel tunnel;
    Tools tools(&tunnel);
    VCAMailman mailman;
    QVERIFY(mailman.Init(&tools, PluginId));
    int client = 0;
    // Empty settings are enough: requests are built, and not refused, even with no values.
    QVERIFY(mailman.SendTestMail(&client, QVariantMap(), [](bool, bool, const QString&) {}));
    QVERIFY(mailman.SendReportMail(QVariantMap(), [](bool, bool) {}));
    QCOMPARE(int(tunnel.inserted.size()), 2);

    // The test mail carries the caller's client id, while the report mail carries the tunnel
    // client's own id.
    const void* expectedClients[] = { &client, &tunnel.ownId };
    for (size_t i = 0; i < 2; ++i) {
        const Inserted& sent = tunnel.inserted[i];
        QCOMPARE(sent.senderPluginId, QString(PluginId));
        QCOMPARE(sent.clientId, expectedClients[i]);
        // Both requests use priority 1, the name "SendMail", no waiting for a connection, a 15000
        // ms timeout and no content type. Each must carry a callback so the reply can reach the
        // caller.
        QCOMPARE(sent.priority, 1);
        QCOMPARE(sent.name, QString("SendMail"));
        QCOMPARE(sent.request.waitForConnection, false);
        QCOMPARE(sent.request.timeoutMs, 15000);
        QVERIFY(sent.request.contentType.isEmpty());
        QVERIFY(sent.request.callback);
    }
}

void tst_VCAMailman::refusals_data()
{
    QTest::addColumn<bool>("report");
    QTest::addColumn<bool>("initialised");
    QTest::addColumn<bool>("nullClient");
    QTest::addColumn<bool>("emptyCompletion");
    QTest::addColumn<bool>("tunnelAccepts");
    QTest::addColumn<QString>("message");

    QTest::newRow("test-null-client-id") << false << true << true << false << true
                                         << "VCAMailman::SendTestMail, clientID is nullptr";
    QTest::newRow("test-empty-completion")
        << false << true << false << true << true
        << "VCAMailman::SendTestMail, The plug-in request callback function is nullptr.";
    QTest::newRow("test-tunnel-refuses") << false << true << false << false << false
                                         << "VCAMailman::SendTestMail, Insert tunnel request failed";
    // Without Init there is no tunnel client. The send fails and logs the same message as when the
    // tunnel refuses the request.
    QTest::newRow("test-no-tunnel-client") << false << false << false << false << true
                                           << "VCAMailman::SendTestMail, Insert tunnel request failed";
    QTest::newRow("report-empty-completion")
        << true << true << false << true << true
        << "VCAMailman::SendReportMail, The plug-in request callback function is nullptr.";
    QTest::newRow("report-tunnel-refuses") << true << true << false << false << false
                                           << "VCAMailman::SendReportMail, Insert tunnel request failed";
    QTest::newRow("report-no-tunnel-client") << true << false << false << false << true
                                             << "VCAMailman::SendReportMail, Insert tunnel request failed";
}

void tst_VCAMailman::refusals()
{
    QFETCH(bool, report);
    QFETCH(bool, initialised);
    QFETCH(bool, nullClient);
    QFETCH(bool, emptyCompletion);
    QFETCH(bool, tunnelAccepts);
    QFETCH(QString, message);

    RecordingTunnel tunnel;
    // With accept false, the mailman gets past its own checks but the insert fails. That is the
    // only path where a request is recorded.
    tunnel.accept = tunnelAccepts;
    Tools tools(&tunnel);
    VCAMailman mailman;
    if (initialised)
        QVERIFY(mailman.Init(&tools, PluginId));
    int calls = 0;
    int client = 0;
    bool sent = false;
    if (report) {
        std::function<void(bool, bool)> completion = [&calls](bool, bool) { ++calls; };
        // Passing nullptr builds an empty std::function, which the mailman must refuse before
        // touching the tunnel.
        sent = mailman.SendReportMail(QVariantMap(), emptyCompletion ? nullptr : completion);
    } else {
        std::function<void(bool, bool, const QString&)> completion = [&calls](bool, bool, const QString&) { ++calls; };
        sent = mailman.SendTestMail(nullClient ? nullptr : &client, QVariantMap(),
                                    emptyCompletion ? nullptr : completion);
    }
    QVERIFY(!sent);
    // Only a refusing tunnel ever sees the request; its callback must never be called after that.
    QCOMPARE(int(tunnel.inserted.size()), tunnelAccepts ? 0 : 1);
    // A refused send must never call the completion, even though a refused request still holds a
    // callback.
    QCOMPARE(calls, 0);
    if (m_logAvailable)
        QVERIFY2(m_log.text().contains(message), qPrintable(message));
}

void tst_VCAMailman::testMailReply_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("final");

    QTest::newRow("sent") << true << "0" << true;
    // For test mails the result code goes to the caller untouched, so "-1" still arrives with ok
    // true.
    QTest::newRow("service-failed") << true << "-1" << true;
    QTest::newRow("transport-failed-not-final") << false << "" << false;
}

void tst_VCAMailman::testMailReply()
{
    QFETCH(bool, success);
    QFETCH(QString, code);
    QFETCH(bool, final);

    RecordingTunnel tunnel;
    Tools tools(&tunnel);
    VCAMailman mailman;
    QVERIFY(mailman.Init(&tools, PluginId));
    int client = 0;
    QList<QVariantList> answers;
    QVERIFY(mailman.SendTestMail(&client, QVariantMap(), [&answers](bool ok, bool last, const QString& result) {
        answers.append({ ok, last, result });
    }));
    // The completion runs only when the tunnel calls back, never during SendTestMail itself.
    QVERIFY(answers.isEmpty());
    // Acts as the mail service replying. Only success, resultCode and final are expected to reach
    // the completion; service, message and detail are dropped.
    tunnel.inserted.front().request.callback(success, "SendMail", "message", code, "detail", final);
    QCOMPARE(answers, (QList<QVariantList> { { success, final, code } }));
}

void tst_VCAMailman::reportMailReply_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("final");
    QTest::addColumn<bool>("expectedSuccess");

    QTest::newRow("sent") << true << "0" << true << true;
    // For report mails the caller's ok needs both a transport success and the code "0". "-1" from
    // the service turns ok false.
    QTest::newRow("service-says-minus-one") << true << "-1" << true << false;
    // A code of "0" doesn't rescue a failed transport.
    QTest::newRow("transport-failed-with-zero") << false << "0" << false << false;
    // final passes through unchanged, so a successful reply that is not final still reports ok
    // true.
    QTest::newRow("sent-not-final") << true << "0" << false << true;
}

void tst_VCAMailman::reportMailReply()
{
    QFETCH(bool, success);
    QFETCH(QString, code);
    QFETCH(bool, final);
    QFETCH(bool, expectedSuccess);

    RecordingTunnel tunnel;
    Tools tools(&tunnel);
    VCAMailman mailman;
    QVERIFY(mailman.Init(&tools, PluginId));
    QList<QVariantList> answers;
    QVERIFY(mailman.SendReportMail(QVariantMap(), [&answers](bool ok, bool last) { answers.append({ ok, last }); }));
    QVERIFY(answers.isEmpty());
    tunnel.inserted.front().request.callback(success, "SendMail", "message", code, "detail", final);
    QCOMPARE(answers, (QList<QVariantList> { { expectedSuccess, final } }));
}

void tst_VCAMailman::replyAfterMailmanIsGone()
{
    RecordingTunnel tunnel;
    Tools tools(&tunnel);
    int calls = 0;
    {
        VCAMailman mailman;
        QVERIFY(mailman.Init(&tools, PluginId));
        QVERIFY(mailman.SendReportMail(QVariantMap(), [&calls](bool, bool) { ++calls; }));
    }
    // The reply arrives after the mailman is destroyed. The completion must not run, so the
    // request's callback must not reach a mailman that no longer exists.
    tunnel.inserted.front().request.callback(true, "SendMail", "", "0", "", true);
    QCOMPARE(calls, 0);
}

void tst_VCAMailman::reportXmlIsLogged()
{
    if (!m_logAvailable)
        QSKIP("the logging library was not found; the log line cannot be checked");
    // Only the first 200 characters of the XML are checked in the log, so a longer log line still
    // passes.
    const QString xml = sentXml(true, { { "Subject", "Logged subject 4711" } });
    QVERIFY(m_log.text().contains("VCAMailman::SendReportMail, send report mail XML: " + xml.left(200)));
}

QTEST_GUILESS_MAIN(tst_VCAMailman)
#include "tst_vcamailman.moc"
