// The host's mail: reading the mail XML and the MIME message as another mail reader sees it.

#include "MailMessage.h"
#include "fixtures/MailFixtures.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The inline image as Base64 text; the tests compare the decoded bytes against it.
const char Png[] = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Escapes &, <, > and ", so any test string can sit inside an XML element.
QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// A report mail as the report plug-in writes it.
QString reportXml(const QString& senderName, const QString& to, const QString& subject, const QStringList& files)
{
    // Tabs between elements are whitespace the reader must skip. The MailContent holds markup
    // whose &amp; must come through still escaped. Each file becomes one AttachedFile element, in
    // order.
    QString attached;
    for (const QString& file : files)
        attached += "<AttachedFile>" + escaped(file) + "</AttachedFile>";
    return "<SendMail>\t\t<SenderName>" + escaped(senderName) + "</SenderName>\t\t<From>desk@example.com</From>\t\t<To>"
        + escaped(to) + "</To>\t\t<Subject>" + escaped(subject)
        + "</Subject>\t\t<MailContent>\t\t  <table cellspacing=\"13\"><tr>\t\t  <td><img src=\"cid:image1\"/></td>\t\t"
          "  <td><span style = \"font-size: 24px;\"><font face = \"arial\">2024/03/06 &amp; later</font></span></td>"
          "\t\t  </tr></table>\t\t</MailContent>\t\t<InlineBase64Image>\t\t"
        + Png + "\t\t</InlineBase64Image>\t\t" + attached + "\t\t</SendMail>";
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write(data), qint64(data.size()));
}

} // namespace

class tst_MailMessage : public QObject
{
    Q_OBJECT

private slots:
    void readsReportMail();
    void contentKeepsHtmlPairs();
    void refusedXml_data();
    void refusedXml();
    void mimeAsAnotherReaderSeesIt();
    void headerValuesStayOnTheirLine();
    void unreadableAttachment();
};

void tst_MailMessage::readsReportMail()
{
    MailMessage message;
    QString error;
    // Quotes, ampersands, angle brackets and "%1" check that escaping is undone exactly once and
    // that %1 is never taken as a placeholder. The ';' splits the To text into two recipients.
    const QString xml = reportXml("Desk \"A\" & B", "a@example.com;b@example.com", "Lobby <1> & %1",
                                  { "/tmp/a&b.csv", "/tmp/c.csv" });
    QVERIFY2(MailMessage::fromXml(xml, &message, &error), qPrintable(error));
    QCOMPARE(message.senderName, QString("Desk \"A\" & B"));
    QCOMPARE(message.from, QString("desk@example.com"));
    QCOMPARE(message.to, (QStringList { "a@example.com", "b@example.com" }));
    QCOMPARE(message.subject, QString("Lobby <1> & %1"));
    QCOMPARE(message.attachments, (QStringList { "/tmp/a&b.csv", "/tmp/c.csv" }));
    // The Base64 text between the tabs is decoded to the raw image bytes.
    QCOMPARE(message.inlineImage, QByteArray::fromBase64(Png));
    QVERIFY2(message.html.contains("<td><img src=\"cid:image1\"/></td>"), qPrintable(message.html));
    QVERIFY2(message.html.contains(">2024/03/06 &amp; later</font>"), qPrintable(message.html));
}

void tst_MailMessage::contentKeepsHtmlPairs()
{
    // Spaces around '=' in attributes are dropped and &quot; in text becomes a plain quote. The
    // HTML is therefore checked in its rewritten form, not as typed.
    const QString xml = "<SendMail><From>a@example.com</From><To>b@example.com</To><MailContent><html><body>"
                        "<tr height = \"300\"><td width = \"20%\"></td><td>x<br/>&quot;y&quot;</td></tr>"
                        "</body></html></MailContent></SendMail>";
    MailMessage message;
    QString error;
    QVERIFY2(MailMessage::fromXml(xml, &message, &error), qPrintable(error));
    QCOMPARE(message.html, QString("<html><body><tr height=\"300\"><td width=\"20%\"></td><td>x<br/>\"y\"</td></tr>"
                                   "</body></html>"));
    QVERIFY(message.inlineImage.isEmpty());
    QVERIFY(message.attachments.isEmpty());
}

void tst_MailMessage::refusedXml_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("error");

    const QString to = "<To>b@example.com</To>";
    const QString from = "<From>a@example.com</From>";
    // Each row pairs refused XML with a fragment its error must contain. "not well-formed" marks
    // errors from the XML reader itself.
    QTest::newRow("not-xml") << "SendMail" << "not well-formed";
    QTest::newRow("wrong-root") << "<Mail>" + from + to + "</Mail>" << "no <SendMail>";
    QTest::newRow("unclosed-element") << "<SendMail>" + from + to + "<Subject>x</SendMail>" << "not well-formed";
    // Anything after the root element makes the document not well-formed, so the second To is
    // never read.
    QTest::newRow("content-after-root") << "<SendMail>" + from + to + "</SendMail><To>c@example.com</To>"
                                        << "not well-formed";
    QTest::newRow("no-sender") << "<SendMail>" + to + "</SendMail>" << "sender address";
    // " ; " splits into blank entries only, which count as no recipient.
    QTest::newRow("no-recipient") << "<SendMail>" + from + "<To> ; </To></SendMail>" << "no recipient";
    // &#13;&#10; puts a line break inside the address; accepted, it would let the text after it
    // become a header of its own.
    QTest::newRow("header-in-recipient") << "<SendMail>" + from + "<To>b@example.com&#13;&#10;Bcc: c@example.com</To></SendMail>"
                                         << "recipient address";
    // The decoded '>' and '<' would let one To value close one address and open another.
    QTest::newRow("angle-in-recipient") << "<SendMail>" + from + "<To>b@example.com&gt;, &lt;c@example.com</To></SendMail>"
                                        << "recipient address";
    // A repeated single-valued element is refused rather than one copy being picked.
    QTest::newRow("second-from") << "<SendMail>" + from + from + to + "</SendMail>" << "more than one <From>";
    QTest::newRow("image-not-base64") << "<SendMail>" + from + to + "<InlineBase64Image>#!</InlineBase64Image></SendMail>"
                                      << "not Base64";
    QTest::newRow("empty-attached-file") << "<SendMail>" + from + to + "<AttachedFile></AttachedFile></SendMail>"
                                         << "empty <AttachedFile>";
}

void tst_MailMessage::refusedXml()
{
    QFETCH(QString, xml);
    QFETCH(QString, error);
    MailMessage message;
    QString actual;
    // contains rather than equality, so the message may add detail around the fragment.
    QVERIFY(!MailMessage::fromXml(xml, &message, &actual));
    QVERIFY2(actual.contains(error), qPrintable(actual));
}

void tst_MailMessage::mimeAsAnotherReaderSeesIt()
{
    // Finds a Python that has the named module; its standard email package is the independent
    // reader.
    const QString python = MailFixtures::pythonWith("email");
    if (python.isEmpty())
        QSKIP("no python3 found to read the message independently");
    QTemporaryDir dir;
    QByteArray binary;
    // i*7 taken modulo 256: 7 is odd, so every 256 consecutive values of i give each byte value
    // once, and 3000 bytes hold every value at least 11 times.
    for (int i = 0; i < 3000; ++i)
        binary += char(i * 7);
    // Non-ASCII leading bytes, CRLF line ends and doubled quotes must come back byte for byte, so
    // the CSV part cannot be re-encoded as text.
    const QByteArray csv = "\xef\xbb\xbf\"Area\",\"Count\"\r\n\"Hall \"\"A\"\"\",12\r\n";
    // Non-ASCII letters and a space in the file name need an encoded filename parameter.
    const QString binaryPath = dir.filePath("Übersicht März.bin");
    const QString csvPath = dir.filePath("Lobby.csv");
    writeFile(binaryPath, binary);
    writeFile(csvPath, csv);

    // Long and not ASCII, so the subject needs several encoded words.
    const QString subject = QString::fromUtf8("Eingangshalle Süd – Bericht über die Besucherzahlen (2024/03/04 - 2024/03/10)");
    MailMessage message;
    QString error;
    QVERIFY2(MailMessage::fromXml(reportXml("Zoë \"Reports\"", "a@example.com;b@example.com", subject,
                                            { csvPath, binaryPath }),
                                  &message, &error),
             qPrintable(error));
    const QByteArray mime = message.toMime(&error);
    QVERIFY2(!mime.isEmpty(), qPrintable(error));
    const QString emlPath = dir.filePath("mail.eml");
    writeFile(emlPath, mime);

    const QJsonObject dump = MailFixtures::dumpMime(python, QFINDTESTDATA("fixtures/mimedump.py"), emlPath, dir.path(), &error);
    QVERIFY2(!dump.isEmpty(), qPrintable(error));
    // An empty defects list means the Python parser found nothing to complain about.
    QCOMPARE(dump["defects"].toArray(), QJsonArray());
    QCOMPARE(dump["subject"].toString(), subject);
    QCOMPARE(dump["from_name"].toString(), QString::fromUtf8("Zoë \"Reports\""));
    QCOMPARE(dump["from_address"].toString(), QString("desk@example.com"));
    QCOMPARE(dump["to"].toArray(), (QJsonArray { "a@example.com", "b@example.com" }));
    QVERIFY(dump["date"].toBool());
    // The Message-ID's domain matches that of the From address.
    QVERIFY(dump["message_id"].toString().endsWith("@example.com>"));

    // The HTML and its inline image form one related part, followed by the attachments in XML
    // order. The CSV is typed by its extension; the .bin falls back to application/octet-stream.
    const QJsonObject tree { { "multipart/mixed",
                               QJsonArray { QJsonObject { { "multipart/related", QJsonArray { "text/html", "image/png" } } },
                                            "text/csv", "application/octet-stream" } } };
    QCOMPARE(dump["tree"].toObject(), tree);
    QVERIFY(dump["html"].toString().contains("<img src=\"cid:image1\"/>"));
    QVERIFY(dump["html"].toString().contains("2024/03/06 &amp; later"));

    // Inline image first, then the CSV, then the binary, each written to a file by the dump script
    // and read back here.
    const QJsonArray parts = dump["parts"].toArray();
    QCOMPARE(parts.size(), 3);
    QCOMPARE(parts[0]["content_id"].toString(), QString("<image1>"));
    QCOMPARE(parts[0]["disposition"].toString(), QString("inline"));
    QCOMPARE(MailFixtures::readAll(parts[0]["file"].toString()), QByteArray::fromBase64(Png));
    QCOMPARE(parts[1]["filename"].toString(), QString("Lobby.csv"));
    QCOMPARE(parts[1]["disposition"].toString(), QString("attachment"));
    QCOMPARE(MailFixtures::readAll(parts[1]["file"].toString()), csv);
    QCOMPARE(parts[2]["filename"].toString(), QString::fromUtf8("Übersicht März.bin"));
    QCOMPARE(MailFixtures::readAll(parts[2]["file"].toString()), binary);
}

void tst_MailMessage::headerValuesStayOnTheirLine()
{
    MailMessage message;
    // CR LF inside a header value must not start a new header line.
    message.senderName = "Desk\r\nBcc: thief@example.com";
    message.from = "desk@example.com";
    message.to = QStringList { "a@example.com" };
    message.subject = "Lobby\r\nBcc: thief@example.com";
    message.html = "<p>x</p>";
    QString error;
    const QByteArray mime = message.toMime(&error);
    QVERIFY2(!mime.isEmpty(), qPrintable(error));
    // The headers end at the first empty line, CR LF CR LF.
    const QByteArray headers = mime.left(mime.indexOf("\r\n\r\n"));
    // Split at '\n', each line still ends in '\r', so startsWith sees the header name.
    for (const QByteArray& line : headers.split('\n'))
        QVERIFY2(!line.startsWith("Bcc"), line.constData());
    // CR and LF each become one space, so "Lobby\r\nBcc: ..." stays on the Subject line as "Lobby
    // Bcc: ..." with two spaces.
    QVERIFY(headers.contains("Subject: Lobby  Bcc: thief@example.com\r\n"));
    // Without attachments or image the body is the HTML part itself.
    QVERIFY(headers.contains("Content-Type: text/html; charset=utf-8"));
}

void tst_MailMessage::unreadableAttachment()
{
    QTemporaryDir dir;
    MailMessage message;
    QString error;
    // fromXml does not open attachment files; a missing one fails only when toMime reads it.
    QVERIFY(MailMessage::fromXml(reportXml("Desk", "a@example.com", "Lobby", { dir.filePath("gone.csv") }), &message,
                                 &error));
    // toMime signals failure with empty bytes and names the path in the error.
    QVERIFY(message.toMime(&error).isEmpty());
    QVERIFY2(error.contains("cannot read the attachment " + dir.filePath("gone.csv")), qPrintable(error));
}

QTEST_GUILESS_MAIN(tst_MailMessage)
#include "tst_mailmessage.moc"
