/*
 * Builds the XML for a subscription test mail and for a scheduled report mail, and hands each to
 * the host's tunnel client as a "SendMail" request. Init must succeed first, because both send
 * methods refuse to run without the tunnel client it fetches. Each send fills a template with
 * escaped values from a QVariantMap and wraps the result in a request with a 15-second timeout.
 * The request's callback goes through a guarded pointer to the matching callback method, which
 * then calls the caller's completion. The test mail targets the caller's client id, and the report
 * mail targets the tunnel's own client id.
 */
#include "VCAMailman.h"

#include "IFrameworkTools.h"
#include "ITezaTunnelClient.h"
#include "VCAMailmanLog.h"

#include <QPointer>

namespace {

// A "SendMail" request with the tunnel's fixed settings; the caller adds the reply.
TunnelRequest mailRequest(const QString& xml)
{
    // Each mail request is built the same way: it does not wait for a connection, it times out
    // after 15000 ms (15 seconds), and it has an empty content type, so the XML is the only
    // payload.
    TunnelRequest request;
    request.waitForConnection = false;
    request.timeoutMs = 15000;
    request.content = xml;
    request.contentType = QString();
    return request;
}

// Fragments are joined by the tabs the mail service expects between them.
const char TestMailTemplate[] =
    "<SendMail>\t\t"
    "<SenderName>%1</SenderName>\t\t"
    "<From>%2</From>\t\t"
    "<To>%3</To>\t\t"
    "<Subject>Reports - Subscription confirmation</Subject>\t\t"
    "<MailContent>\t\t\t"
    "<html>\t\t\t"
    "<body>\t\t\t"
    "<table>\t\t\t\t"
    "<tr><td height = \"100\" colspan = \"3\" style = \"background-color: rgb(69,200,220);\"> </td></tr>\t\t\t\t"
    "<tr height = \"300\"><td width = \"20%\"></td><td valign = \"middle\"><p style = \"line-height: 21pt;\">"
    "<font face = \"arial\">\t\t\t\t"
    "Congratulations, you will subscribe to the reports of <font color = \"#3eb3c5\">selected areas</font>"
    " in VCA reports.<br/>\t\t\t\t"
    "You will receive attachments below as scheduled.<br/><br/>\t\t\t\t"
    "%4\t\t\t\t"
    "%5\t\t\t\t"
    "<br/>\t\t\t\t"
    "Have a nice day<br/>\t\t\t\t"
    "<font color = \"#898989\">This email was sent by \"%6\"</font>\t\t\t\t"
    "</font></p>\t\t\t\t"
    "</td><td width = \"20%\"> </td></tr>\t\t\t\t"
    "<tr><td height = \"100\" colspan = \"3\" style = \"background-color: rgb(38,42,51);\"> </td></tr>\t\t\t\t"
    "</table>\t\t\t"
    "</body>\t\t\t"
    "</html>\t\t"
    "</MailContent>\t\t"
    "</SendMail>";

// The report mail; the one long line is the report icon (a 40 x 40 PNG) that the body shows as
// cid:image1 beside the report date.
const char ReportMailTemplate[] =
    "<SendMail>\t\t"
    "<SenderName>%1</SenderName>\t\t"
    "<From>%2</From>\t\t"
    "<To>%3</To>\t\t"
    "<Subject>%4</Subject>\t\t"
    "<MailContent>\t\t"
    "  <table cellspacing=\"13\"><tr>\t\t"
    "  <td><img src=\"cid:image1\"/></td>\t\t"
    "  <td><span style = \"font-size: 24px; letter-spacing: 1.5pt;\"><font face = \"arial\" color = \"#262a33\">"
    "%5</font></span></td>\t\t"
    "  </tr></table>\t\t"
    "</MailContent>\t\t"
    "<InlineBase64Image>\t\t"
    "iVBORw0KGgoAAAANSUhEUgAAACgAAAAoCAYAAACM/rhtAAAAIHRFWHRUaXRsZQBDb3VudGluZyByZXBvcnQgd2l0aCB0cmVu"
    "ZJMc1tEAAAAJcEhZcwAAD2EAAA9hAag/p2kAAAYrSURBVFiFzZhdbBxnFYafmf2Ztdd21+nGNMFO0spxXFQX2gLipqKlNK4R"
    "qCJNoKKhSMRFLQikVqhcwA1cQ5CoFEGVColCoW2kSqBS1UpSFa5oELT5ae0UVZFDYmer1N7E6/2debnYmdnZ3ZlxI8Whxxpr"
    "tGd25vH7nnPm8wcf8TDCPnzo5LkJSdMSO5FGhLISICH/AGidq/mrdb5mDiSVJJ1FzEg6OHPvJ0/EAu49dd6S9EtJj0oYSMi9"
    "2TrAuTn3HEnSrxGPH568rdoF6MK9IuluH2id4caMeSQx54wEYV+TNHV06o4qgOkBuspdM7jd5hF+lf45T1m/YHfiaEtJ6W7E"
    "fo/LDNTco9cKLiGH+5Ov+6V1Z/KtTssfu+vlYxM+oNsQ16TmtrDI/vR+NhrLPuDf67d21qMhsQ8g2QRk53rDmbJ5wDzCw8m/"
    "AnCw9mWO26M0ZDBnDwfhPIZJH5DmKFk3uH2bKuyqPINZmoW+cSo3PYl93uLtMxc6lQsyjLQUXIc5N8o8JjYT5rvs/qCpmrZ8"
    "B338a6SNBHtvavCH46dJ9Q2EwSEpG7T4qsLtMo6wL/GSX2PKjuOM/gh6t3qfkEkmqBeXSGb7Y0qrZfFVgxtmkT2JGR+uoEEG"
    "b3kKjASItpDjxNZ9QMFWIp9OcH2qeTMRBPC+FIRzbyMxpHPcU/sLn2q8QZDkH6l7mDQShMX2gR5yg33+My6sVlhcrfkidAA2"
    "Ad6v1ilU6msqt0nv84jxAhmqlMnwGeMkAK87t/NcYyeWagiYWx3mXikUcK64Su/Fy5HutdfgFdr6A+NZbjHe9R9m57+AueVh"
    "Pt+zlc/aDs++t8ihM4WWymERU1oeofuq+/BwIyzwQ+O37XD9t8LYT3AyW3AkLNPgoW1D1C8V3Q4l/IiBC7U4Dm6Y8zxovMKd"
    "/BOANzRBj8qUsbh99EnfEi+sRIJacYlEth8nQsJgbXfCdVncCXcDBaad58lQoUwPn6a5VPub7uCPzn3MOzf4Cvw5szkcwHZa"
    "zRZ6QTRcl4IeXD6dIJ9O8q3Si4w7rfXjm6nPcTj1FQrGJvoFn3CtQ8KJaILtA70M5rJd6noxluslt6HPhYPF1QqLparvng8Y"
    "VK7ZxTVW5Pg3Oqnt/Lj8TSgLadVXzvueE/JwgNPFEj1LlyPzc8srZHovhyjXVYPdNfe09vjW/MbZQ3D+tZUD0QqKdru68qG2"
    "htZgd7cuKM9P9V0k8dXhDXxj2xAZs9n0Fdvh9+9d4NB8AUmxTYAUqWAs3JWMma9v3UjKMLAlbImUafDgtjy1S8vgWhx2tAOE"
    "HdFwVzBm8OGCkU4kqC8vk8wOxFjoPjSii+PgIsdMPp1io5X04SRhR1g42pchl8tGWjg2kCW3IXoO7shlyeX7W11cKrNQqsSP"
    "mUKlRqFSbWuITvW8OF0s0fvBSiTA3HKJnr5Lka+62aUVMj3FyGbxAcNsDXZrFKC3Eo7qYt+6iKz33PBmoQUYBycRabHcnyiL"
    "vTETPYai4botjplzUQquCeCpE/EHxMG1AcbBxTXJhwWInpPxpeUDBhNDVpKNVtqHQ1CxbVKm2Xbzmm0z5q6IK7ZDuiNfbTTY"
    "kcty3fUDVG2HdMLoyNvsGOznuvyAKxEsrJRZWCm3arMFqJKkLBIXynUWyzUfThKHzhS4fySPlWwu3SsNmxffmuV0sUzm4iVe"
    "+M8Cu24cIpNMuvkGf/rXO8wur2Jlijw/d5YHtm+mx82X6w2eO3aS2aUVLGs5yr0SuJtHk0eOv4M0HrS1fOJNqv+d96W2q1Xs"
    "atkHBzCtDGbaAuTmK63XhGFgpK1mXsKuVXHcvAQYBmbawkilMT+2GXP05rbSQpo98e37bvbGzIzEeNDWi797Gqdei6quqxJe"
    "9xvJFJknfhaEQ+LVgMUcFPq+JMOzdcPeaWrnzroCems/99wv+sC5Wtf4baO1vycJc2hTJ5wkHYTA/uAXZ/59APFYqxbcuoj5"
    "vzV6JbxWLnxi0LruwKnpqe9BYH8Q8biam4f/b7ijkp7wsHzAw5O3VSVNIQ5ILt61hZOkA5Km3n7kS91bwMG46+VjExL7kCYl"
    "jUju5tLVhyshnZV4VdIzp6anujbRP/LxP0FBbp2aBsiNAAAAAElFTkSuQmCC"
    "\t\t"
    "</InlineBase64Image>\t\t"
    "%6\t\t"
    "</SendMail>";

// Every value put into the mail XML goes through here, so that a name, address, subject or file
// path cannot open or close elements of its own. Characters XML 1.0 cannot carry at all are
// dropped: they would make the whole document unreadable.
QString xmlEscaped(const QString& value)
{
    // Reserving the input size is only a lower guess, since every escape grows the output; for
    // example "a<b" becomes "a&lt;b", three characters longer.
    QString escaped;
    escaped.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        switch (c.unicode()) {
        case '&': escaped += QLatin1String("&amp;"); break;
        case '<': escaped += QLatin1String("&lt;"); break;
        case '>': escaped += QLatin1String("&gt;"); break;
        case '"': escaped += QLatin1String("&quot;"); break;
        case '\'': escaped += QLatin1String("&apos;"); break;
        // Tab, newline and carriage return are the only characters below 0x20 that XML 1.0 allows,
        // so they are the only control characters kept.
        case '\t':
        case '\n':
        case '\r': escaped += c; break;
        default:
            if (c.isHighSurrogate() && i + 1 < value.size() && value.at(i + 1).isLowSurrogate()) {
                escaped += c;
                escaped += value.at(++i);
            } else if (c.unicode() >= 0x20 && !c.isSurrogate() && c.unicode() != 0xFFFE && c.unicode() != 0xFFFF) {
                escaped += c;
            }
        }
    }
    return escaped;
}

} // namespace

VCAMailman::VCAMailman() = default;

// Init can be called again, and it overwrites both the plugin id and the client. A null tools
// pointer counts the same as a missing tunnel client.
bool VCAMailman::Init(IFrameworkTools* tools, const QString& pluginId)
{
    ownPluginId = pluginId;
    // If this stays null, every later SendTestMail and SendReportMail call returns false.
    tunnelClient = tools ? tools->GetTunnelClient() : nullptr;
    if (!tunnelClient) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, Get tunnel client from plugin server failed", "VCAMailman::Init");
        return false;
    }
    return true;
}

// A true return only means the request was queued with the tunnel. Whether the mail was accepted
// arrives later through completion, possibly more than once, with the final flag marking the last
// reply.
bool VCAMailman::SendTestMail(void* clientId, const QVariantMap& settings,
                              std::function<void(bool, bool, const QString&)> completion)
{
    const char func[] = "VCAMailman::SendTestMail";
    // clientId is the target handed to InsertTunnelRequest, so a null id is refused before any XML
    // is built.
    if (!clientId) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, clientID is nullptr", func);
        return false;
    }
    if (!completion) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, The plug-in request callback function is nullptr.", func);
        return false;
    }
    // Without a successful Init there is no tunnel to hand the mail to.
    if (!tunnelClient) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, Insert tunnel request failed: no tunnel client", func);
        return false;
    }

    TunnelRequest request = mailRequest(testMailXml(settings));
    // The reply may outlive the mailman when the plug-in stops first; it is dropped then.
    QPointer<VCAMailman> self(this);
    // completion is captured by value, so it stays alive after this method returns and until the
    // tunnel calls back.
    request.callback = [self, completion](bool success, const QString& service, const QString& message,
                                          const QString& resultCode, const QString& detail, bool final) {
        if (self)
            self->SendTestMailCallback(success, service, message, resultCode, detail, final, completion);
    };

    // When queueing fails, the caller gets false here.
    if (!tunnelClient->InsertTunnelRequest(ownPluginId, clientId, 1, QStringLiteral("SendMail"), request)) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, Insert tunnel request failed", func);
        return false;
    }
    return true;
}

// Unlike the test mail, this takes no client id; the request is addressed with the tunnel's own
// client id.
bool VCAMailman::SendReportMail(const QVariantMap& mail, std::function<void(bool, bool)> completion)
{
    const char func[] = "VCAMailman::SendReportMail";
    if (!completion) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, The plug-in request callback function is nullptr.", func);
        return false;
    }
    if (!tunnelClient) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, Insert tunnel request failed: no tunnel client", func);
        return false;
    }

    // The mail map's keys are read by reportMailXml, and any key that is missing becomes an empty
    // string in the XML.
    TunnelRequest request = mailRequest(reportMailXml(mail));
    QPointer<VCAMailman> self(this);
    request.callback = [self, completion](bool success, const QString& service, const QString& message,
                                          const QString& resultCode, const QString& detail, bool final) {
        if (self)
            self->SendReportMailCallback(success, service, message, resultCode, detail, final, completion);
    };

    // The whole XML is logged at info level, so sender, recipient addresses, subject and
    // attachment paths all appear in the log.
    KORB_LOG(VCAMailmanLog(), LogInfo, "%s, send report mail XML: %s", func, request.content.toLocal8Bit().constData());

    if (!tunnelClient->InsertTunnelRequest(ownPluginId, tunnelClient->GetOwnClientId(), 1, QStringLiteral("SendMail"),
                                           request)) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, Insert tunnel request failed", func);
        return false;
    }
    return true;
}

// Passes success, final and the raw result code through unchanged. The caller interprets the code,
// and service, message and detail are ignored.
void VCAMailman::SendTestMailCallback(bool success, const QString& /*service*/, const QString& /*message*/,
                                      const QString& resultCode, const QString& /*detail*/, bool final,
                                      std::function<void(bool, bool, const QString&)> completion)
{
    // The check is repeated here because this method is a separate entry point from the send that
    // captured completion.
    if (!completion) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, The plug-in request callback function is nullptr.",
                 "VCAMailman::SendTestMailCallback");
        return;
    }
    completion(success, final, resultCode);
}

void VCAMailman::SendReportMailCallback(bool success, const QString& /*service*/, const QString& /*message*/,
                                        const QString& resultCode, const QString& /*detail*/, bool final,
                                        std::function<void(bool, bool)> completion)
{
    if (!completion) {
        KORB_LOG(VCAMailmanLog(), LogError, "%s, The plug-in request callback function is nullptr.",
                 "VCAMailman::SendReportMailCallback");
        return;
    }
    // A report counts as sent only when the transport succeeded and the result code is exactly
    // "0". For example, success true with code "3" reports false, as does success false with code
    // "0".
    completion(success && resultCode == QLatin1String("0"), final);
}

// kind 0 gives the chart line, kind 1 gives the raw-data line, and any other kind gives an empty
// string. Only chartFormat 1 selects PNG; any other value, including 0 from a missing setting,
// selects JPG. kind 1 ignores chartFormat.
QString VCAMailman::contentLine(int kind, int chartFormat)
{
    switch (kind) {
    case 0:
        return QStringLiteral("<font color = \"#3eb3c5\">Chart(%1 format)</font><br/>")
            .arg(chartFormat == 1 ? QStringLiteral("PNG") : QStringLiteral("JPG"));
    case 1:
        return QStringLiteral("<font color = \"#3eb3c5\">Raw data(CSV files)</font><br/>");
    default:
        return QString();
    }
}

// Each path is escaped and wrapped in its own AttachedFile element, with no separator between
// elements. An empty list returns an empty string, so the template's %6 leaves only tabs.
QString VCAMailman::buildAttachedFileLines(const QStringList& files)
{
    QString lines;
    for (const QString& file : files)
        lines += QLatin1String("<AttachedFile>") + xmlEscaped(file) + QLatin1String("</AttachedFile>");
    return lines;
}

// One multi-argument substitution: a "%1" inside a value is never substituted again.
QString VCAMailman::testMailXml(const QVariantMap& settings)
{
    // The sender address is escaped once and used twice: as %2 in the From element and as %6 in
    // the body's "sent by" line.
    const QString from = xmlEscaped(settings.value(QStringLiteral("FromAddress")).toString());
    const int chartFormat = settings.value(QStringLiteral("ChartFormat")).toInt();
    // The chart and raw-data lines are fixed markup from contentLine, so they go into the template
    // without escaping. Each appears only when its flag is true, and a missing flag reads as
    // false.
    const QString chartLine =
        settings.value(QStringLiteral("ShowReportChart")).toBool() ? contentLine(0, chartFormat) : QString();
    const QString rawDataLine =
        settings.value(QStringLiteral("ShowReportRawData")).toBool() ? contentLine(1, chartFormat) : QString();
    // Recipients are joined with ';' before escaping; for example, ["a@x","b@y"] becomes
    // "a@x;b@y". Reading the template as Latin-1 is enough because it contains only ASCII.
    return QString::fromLatin1(TestMailTemplate)
        .arg(xmlEscaped(settings.value(QStringLiteral("SenderName")).toString()), from,
             xmlEscaped(settings.value(QStringLiteral("ToAddresses")).toStringList().join(QLatin1Char(';'))),
             chartLine, rawDataLine, from);
}

// The six placeholders take sender name, sender address, joined recipients, subject, report date
// and attachment elements, in that order. The report date appears as text beside the inline image,
// and each attachment path is escaped inside buildAttachedFileLines.
QString VCAMailman::reportMailXml(const QVariantMap& mail)
{
    return QString::fromLatin1(ReportMailTemplate)
        .arg(xmlEscaped(mail.value(QStringLiteral("SenderName")).toString()),
             xmlEscaped(mail.value(QStringLiteral("FromAddress")).toString()),
             xmlEscaped(mail.value(QStringLiteral("ToAddresses")).toStringList().join(QLatin1Char(';'))),
             xmlEscaped(mail.value(QStringLiteral("Subject")).toString()),
             xmlEscaped(mail.value(QStringLiteral("ReportDate")).toString()),
             buildAttachedFileLines(mail.value(QStringLiteral("AttachedFiles")).toStringList()));
}
