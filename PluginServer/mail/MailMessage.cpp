#include "MailMessage.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSet>
#include <QTextCodec>
#include <QUuid>
#include <QXmlStreamReader>

namespace {

const char Crlf[] = "\r\n";

bool isVoidElement(const QStringRef& name)
{
    static const char* const voids[] = { "area", "base", "br", "col", "embed", "hr", "img", "input",
                                         "link", "meta", "source", "track", "wbr" };
    for (const char* element : voids)
        if (name.compare(QLatin1String(element), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString htmlEscaped(const QStringRef& text, bool attribute)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            escaped += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            escaped += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            escaped += QLatin1String("&gt;");
        else if (attribute && c == QLatin1Char('"'))
            escaped += QLatin1String("&quot;");
        else
            escaped += c;
    }
    return escaped;
}

// The mail content is HTML written as XML elements; it is written back as HTML, so that an
// empty <td></td> stays a pair and only void elements close themselves.
QString readMarkup(QXmlStreamReader& reader)
{
    QString html;
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            ++depth;
            html += QLatin1Char('<') + reader.qualifiedName();
            const QXmlStreamAttributes attributes = reader.attributes();
            for (const QXmlStreamAttribute& attribute : attributes)
                html += QLatin1Char(' ') + attribute.qualifiedName() + QLatin1String("=\"")
                    + htmlEscaped(attribute.value(), true) + QLatin1Char('"');
            html += isVoidElement(reader.name()) ? QLatin1String("/>") : QLatin1String(">");
            break;
        }
        case QXmlStreamReader::EndElement:
            if (depth == 0)
                return html;
            --depth;
            if (!isVoidElement(reader.name()))
                html += QLatin1String("</") + reader.qualifiedName() + QLatin1Char('>');
            break;
        case QXmlStreamReader::Characters:
            html += htmlEscaped(reader.text(), false);
            break;
        default:
            break;
        }
    }
    return html;
}

QStringList splitAddresses(const QString& list)
{
    QStringList addresses;
    for (const QString& part : list.split(QRegularExpression(QStringLiteral("[;,]")))) {
        const QString address = part.trimmed();
        if (!address.isEmpty())
            addresses << address;
    }
    return addresses;
}

// Header text must stay on its line: control characters would end the header early.
QString singleLine(const QString& text)
{
    QString line = text;
    for (QChar& c : line)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    return line;
}

bool isPlainAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    return true;
}

QByteArray base64Lines(const QByteArray& data)
{
    const QByteArray encoded = data.toBase64();
    QByteArray lines;
    lines.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (int i = 0; i < encoded.size(); i += 76)
        lines += encoded.mid(i, 76) + Crlf;
    return lines;
}

// RFC 2047 encoded words, each under the 75-character limit and never splitting a character.
QByteArray encodedWords(const QString& text)
{
    QByteArray words;
    QByteArray chunk;
    auto flush = [&] {
        if (chunk.isEmpty())
            return;
        if (!words.isEmpty())
            words += "\r\n ";
        words += "=?UTF-8?B?" + chunk.toBase64() + "?=";
        chunk.clear();
    };
    for (int i = 0; i < text.size(); ++i) {
        const int length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray character = text.mid(i, length).toUtf8();
        i += length - 1;
        if (chunk.size() + character.size() > 45)
            flush();
        chunk += character;
    }
    flush();
    return words;
}

QByteArray headerText(const QString& text)
{
    const QString line = singleLine(text);
    // Plain lines are kept readable; long ones are encoded, which also folds them.
    if (isPlainAscii(line) && line.size() <= 900)
        return line.toLatin1();
    return encodedWords(line);
}

QByteArray mailbox(const QString& name, const QString& address)
{
    const QString displayName = singleLine(name).trimmed();
    if (displayName.isEmpty())
        return address.toLatin1();
    QByteArray phrase;
    if (isPlainAscii(displayName)) {
        QString quoted = displayName;
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        phrase = '"' + quoted.toLatin1() + '"';
    } else {
        phrase = encodedWords(displayName);
    }
    return phrase + " <" + address.toLatin1() + '>';
}

// A file name parameter: quoted when plain, else in the RFC 2231 form.
QByteArray nameParameter(const char* parameter, const QString& name)
{
    if (isPlainAscii(name)) {
        QString quoted = name;
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        return QByteArray(parameter) + "=\"" + quoted.toLatin1() + '"';
    }
    return QByteArray(parameter) + "*=UTF-8''" + name.toUtf8().toPercentEncoding();
}

bool isUtf8Text(const QByteArray& data)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(data.constData(), data.size(), &state);
    return state.invalidChars == 0;
}

} // namespace

bool MailMessage::isValidAddress(const QString& address)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    return address.size() <= 254 && pattern.match(address).hasMatch();
}

bool MailMessage::fromXml(const QString& xml, MailMessage* message, QString* error)
{
    MailMessage read;
    QXmlStreamReader reader(xml);
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("SendMail")) {
        *error = reader.hasError() ? QStringLiteral("the mail XML is not well-formed: %1").arg(reader.errorString())
                                   : QStringLiteral("the mail XML has no <SendMail> element");
        return false;
    }
    QString toList;
    QSet<QString> seen;
    while (reader.readNextStartElement()) {
        const QString name = reader.name().toString();
        if (name != QLatin1String("AttachedFile") && seen.contains(name)) {
            *error = QStringLiteral("the mail XML has more than one <%1>").arg(name);
            return false;
        }
        seen.insert(name);
        if (name == QLatin1String("SenderName")) {
            read.senderName = reader.readElementText();
        } else if (name == QLatin1String("From")) {
            read.from = reader.readElementText().trimmed();
        } else if (name == QLatin1String("To")) {
            toList = reader.readElementText();
        } else if (name == QLatin1String("Subject")) {
            read.subject = reader.readElementText();
        } else if (name == QLatin1String("MailContent")) {
            read.html = readMarkup(reader);
        } else if (name == QLatin1String("InlineBase64Image")) {
            const QByteArray text = reader.readElementText().trimmed().toLatin1();
            auto image = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
            if (!image || (*image).isEmpty()) {
                *error = QStringLiteral("the mail's inline image is not Base64");
                return false;
            }
            read.inlineImage = *image;
        } else if (name == QLatin1String("AttachedFile")) {
            const QString path = reader.readElementText();
            if (path.isEmpty()) {
                *error = QStringLiteral("the mail XML has an empty <AttachedFile>");
                return false;
            }
            read.attachments << path;
        } else {
            reader.skipCurrentElement();
        }
    }
    while (!reader.atEnd() && !reader.hasError())
        reader.readNext();
    if (reader.hasError()) {
        *error = QStringLiteral("the mail XML is not well-formed: %1 (line %2, column %3)")
                     .arg(reader.errorString())
                     .arg(reader.lineNumber())
                     .arg(reader.columnNumber());
        return false;
    }

    if (!isValidAddress(read.from)) {
        *error = QStringLiteral("the sender address \"%1\" is not a mail address").arg(read.from);
        return false;
    }
    read.to = splitAddresses(toList);
    if (read.to.isEmpty()) {
        *error = QStringLiteral("the mail has no recipient");
        return false;
    }
    for (const QString& address : qAsConst(read.to)) {
        if (!isValidAddress(address)) {
            *error = QStringLiteral("the recipient address \"%1\" is not a mail address").arg(address);
            return false;
        }
    }
    *message = read;
    return true;
}

QByteArray MailMessage::toMime(QString* error) const
{
    struct Attachment
    {
        QString name;
        QByteArray contentType;
        QByteArray data;
    };
    QList<Attachment> files;
    const QMimeDatabase mimeDatabase;
    for (const QString& path : attachments) {
        QFile file(path);
        if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the attachment %1: %2")
                         .arg(path, QFileInfo::exists(path) ? file.errorString() : QStringLiteral("no such file"));
            return QByteArray();
        }
        Attachment attachment { QFileInfo(path).fileName(), QByteArray(), file.readAll() };
        if (file.error() != QFileDevice::NoError) {
            *error = QStringLiteral("cannot read the attachment %1: %2").arg(path, file.errorString());
            return QByteArray();
        }
        const QMimeType type = mimeDatabase.mimeTypeForFileNameAndData(path, attachment.data);
        attachment.contentType = type.name().toLatin1();
        if (type.inherits(QStringLiteral("text/plain")) && isUtf8Text(attachment.data))
            attachment.contentType += "; charset=utf-8";
        files << attachment;
    }

    const QByteArray id = QUuid::createUuid().toByteArray(QUuid::Id128);
    // "=_" cannot occur in Base64 text, so no body line can match a boundary.
    const QByteArray mixedBoundary = "=_mixed_" + id;
    const QByteArray relatedBoundary = "=_related_" + id;
    const QString domain = from.section(QLatin1Char('@'), 1);

    QByteArray mime;
    mime += "From: " + mailbox(senderName, from) + Crlf;
    mime += "To: " + to.join(QLatin1String(", ")).toLatin1() + Crlf;
    mime += "Subject: " + headerText(subject) + Crlf;
    mime += "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toLatin1() + Crlf;
    mime += "Message-ID: <" + id + '@' + domain.toLatin1() + '>' + Crlf;
    mime += "MIME-Version: 1.0\r\n";

    QString body = html;
    if (!body.trimmed().startsWith(QLatin1String("<html"), Qt::CaseInsensitive))
        body = QLatin1String("<html><body>") + body + QLatin1String("</body></html>");
    const QByteArray htmlPart = QByteArray("Content-Type: text/html; charset=utf-8\r\n"
                                           "Content-Transfer-Encoding: base64\r\n\r\n")
        + base64Lines(body.toUtf8());

    QByteArray bodyPart;
    if (inlineImage.isEmpty()) {
        bodyPart = htmlPart;
    } else {
        const QByteArray imageType = mimeDatabase.mimeTypeForData(inlineImage).name().toLatin1();
        bodyPart = "Content-Type: multipart/related; type=\"text/html\"; boundary=\"" + relatedBoundary + "\"\r\n\r\n";
        bodyPart += "--" + relatedBoundary + Crlf + htmlPart;
        bodyPart += "--" + relatedBoundary + Crlf;
        bodyPart += "Content-Type: " + imageType + Crlf;
        bodyPart += "Content-Transfer-Encoding: base64\r\nContent-ID: <image1>\r\nContent-Disposition: inline\r\n\r\n";
        bodyPart += base64Lines(inlineImage);
        bodyPart += "--" + relatedBoundary + "--\r\n";
    }

    if (files.isEmpty()) {
        mime += bodyPart;
        return mime;
    }
    mime += "Content-Type: multipart/mixed; boundary=\"" + mixedBoundary + "\"\r\n\r\n";
    mime += "--" + mixedBoundary + Crlf + bodyPart;
    for (const Attachment& attachment : qAsConst(files)) {
        mime += "--" + mixedBoundary + Crlf;
        mime += "Content-Type: " + attachment.contentType + "; " + nameParameter("name", attachment.name) + Crlf;
        mime += "Content-Transfer-Encoding: base64\r\n";
        mime += "Content-Disposition: attachment; " + nameParameter("filename", attachment.name) + "\r\n\r\n";
        mime += base64Lines(attachment.data);
    }
    mime += "--" + mixedBoundary + "--\r\n";
    return mime;
}
