/*
 * Turns a mail described in XML under a <SendMail> root into a MIME message. fromXml reads the
 * sender, recipients, subject, HTML content, an optional Base64 inline image and attachment paths,
 * checks the addresses, and only on success overwrites the caller's message. toMime then reads the
 * attachment files and writes the headers and body. Header text is kept to one line, folded near
 * 78 characters and sent as RFC 2047 encoded words when it is not plain ASCII. The HTML body is
 * Base64, wrapped in multipart/related when there is an image and in multipart/mixed when there
 * are attachments.
 */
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

// HTML elements that have no content or end tag, matched without regard to case.
bool isVoidElement(const QStringRef& name)
{
    static const char* const voids[] = { "area", "base", "br", "col", "embed", "hr", "img", "input",
                                         "link", "meta", "source", "track", "wbr" };
    for (const char* element : voids)
        if (name.compare(QLatin1String(element), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Escapes &, < and > everywhere, and the double quote only in attribute values, which readMarkup
// always writes between double quotes.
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
    // depth counts elements opened inside the content. An end tag met at depth zero is the
    // caller's own </MailContent>, so returning there leaves the reader just after it.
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
            // A void element is written self-closed and its end tag is dropped below: <br></br>
            // becomes "<br/>", while <td></td> keeps both tags.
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
        // The reader hands over text with its entities resolved, so it must be escaped again.
        // Comments and processing instructions fall to the default case and are dropped.
        case QXmlStreamReader::Characters:
            html += htmlEscaped(reader.text(), false);
            break;
        default:
            break;
        }
    }
    // Reached only when the input ends or breaks before the closing tag; fromXml's later error
    // check reports a broken document.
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
    // Tabs and line breaks become spaces too, so "a\r\nb" becomes "a  b".
    QString line = text;
    for (QChar& c : line)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    return line;
}

// Only printable ASCII counts; a tab or any character above 0x7e makes the text not plain.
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
    // Each line holds 76 Base64 characters and ends in CRLF, the last line included; the reserve
    // allows two bytes per full line plus two for a shorter last one. For example, 100 input bytes
    // encode to 136 characters, giving lines of 76 and 60.
    lines.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (int i = 0; i < encoded.size(); i += 76)
        lines += encoded.mid(i, 76) + Crlf;
    return lines;
}

// RFC 2047 encoded words, each under the 75-character limit and never splitting a character.
// A word ends after a space of the text where it can, so that a reader that keeps the space
// between two encoded words (as some do in names) shows the text's own words.
QList<QByteArray> encodedWords(const QString& text)
{
    // 42 bytes give 56 Base64 characters; with "=?UTF-8?B?" and "?=" a word is 68 long, and 77
    // with the 9 characters of "Subject: ".
    constexpr int kChunkBytes = 42; // 56 characters of Base64: with "Subject: " within 78
    QList<QByteArray> words;
    QByteArray chunk;
    int afterSpace = -1; // where the chunk may be cut: after its last space
    for (int i = 0; i < text.size(); ++i) {
        // A surrogate pair is taken as one character, so its UTF-8 bytes never straddle two words.
        const int length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray character = text.mid(i, length).toUtf8();
        i += length - 1;
        // When the next character would not fit, the chunk is cut after its last space if it has
        // one, and the rest starts the next word. For example, 50 ASCII bytes whose only space is
        // the 30th give words of 30 and 20 bytes.
        if (chunk.size() + character.size() > kChunkBytes) {
            const int cut = afterSpace > 0 ? afterSpace : chunk.size();
            words << "=?UTF-8?B?" + chunk.left(cut).toBase64() + "?=";
            chunk.remove(0, cut);
            afterSpace = -1;
        }
        chunk += character;
        if (character == " ")
            afterSpace = chunk.size();
    }
    if (!chunk.isEmpty())
        words << "=?UTF-8?B?" + chunk.toBase64() + "?=";
    return words;
}

// Where a header line is folded when it can be; no line may pass 998 characters.
constexpr int kFoldAt = 78;
// A plain word longer than this is sent as encoded words instead, which keeps every line under 998
// characters.
constexpr int kLongestWord = 900;

// "Name: token token ...", the tokens separated by one space, folded before a token that would
// take the line past 78 characters. A token is never split.
QByteArray foldedHeader(const QByteArray& name, const QList<QByteArray>& tokens)
{
    // Each token is written after one space. After a fold that space opens the continuation line,
    // which is how a folded header line is marked.
    QByteArray header = name + ':';
    int lineLength = header.size();
    bool first = true;
    for (const QByteArray& token : tokens) {
        // A folded line must hold more than white space.
        if (!first && !token.isEmpty() && lineLength + 1 + token.size() > kFoldAt) {
            // For example, "Subject:" and a first token of 60 make a line of 69; a next token of
            // 10 would reach 80, so it starts a new line of 11.
            header += Crlf;
            lineLength = 0;
        }
        header += ' ' + token;
        lineLength += 1 + token.size();
        first = false;
    }
    return header + Crlf;
}

// Plain words stay readable and fold at their spaces; other text, or a word too long for a
// line, goes as encoded words.
bool needsEncodedWords(const QString& line)
{
    if (!isPlainAscii(line))
        return true;
    // One over-long word makes the whole line go as encoded words.
    for (const QStringRef& word : line.splitRef(QLatin1Char(' ')))
        if (word.size() > kLongestWord)
            return true;
    return false;
}

// Unstructured text such as the subject.
QList<QByteArray> textTokens(const QString& text)
{
    const QString line = singleLine(text);
    // Plain text keeps its own words as tokens, so it folds at its spaces. Doubled spaces give
    // empty tokens, which never cause a fold.
    return needsEncodedWords(line) ? encodedWords(line) : line.toLatin1().split(' ');
}

QList<QByteArray> mailboxTokens(const QString& name, const QString& address)
{
    const QString displayName = singleLine(name).trimmed();
    const QByteArray angleAddress = '<' + singleLine(address).toLatin1() + '>';
    // Without a display name the address goes alone, without angle brackets.
    if (displayName.isEmpty())
        return { singleLine(address).toLatin1() };
    QList<QByteArray> tokens = textTokens(displayName);
    // Encoded words may not sit inside a quoted string, so only a plain name is quoted. For
    // example, Ann "Bee" Co is written as "Ann \"Bee\" Co" followed by the angle address.
    if (!needsEncodedWords(displayName)) {
        // A quoted string, which may fold at its spaces.
        for (QByteArray& word : tokens)
            word.replace('\\', "\\\\").replace('"', "\\\"");
        tokens.first().prepend('"');
        tokens.last().append('"');
    }
    return tokens << angleAddress;
}

QList<QByteArray> addressListTokens(const QStringList& addresses)
{
    QList<QByteArray> tokens;
    // Each address but the last carries a trailing comma, so a fold can only fall between
    // addresses.
    for (int i = 0; i < addresses.size(); ++i)
        tokens << singleLine(addresses[i]).toLatin1() + (i + 1 < addresses.size() ? "," : "");
    return tokens;
}

// A file name parameter: quoted when plain, else in the RFC 2231 form.
QByteArray nameParameter(const char* parameter, const QString& name)
{
    // For example, a"b.pdf becomes filename="a\"b.pdf", and ü.pdf becomes
    // filename*=UTF-8''%C3%BC.pdf. A name with a tab is not plain, so it takes the second form.
    if (isPlainAscii(name)) {
        QString quoted = name;
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        return QByteArray(parameter) + "=\"" + quoted.toLatin1() + '"';
    }
    return QByteArray(parameter) + "*=UTF-8''" + name.toUtf8().toPercentEncoding();
}

bool isUtf8Text(const QByteArray& data)
{
    // invalidChars counts input the UTF-8 decoder could not read; zero means the data passed as
    // UTF-8.
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(data.constData(), data.size(), &state);
    return state.invalidChars == 0;
}

} // namespace

bool MailMessage::isValidAddress(const QString& address)
{
    // The local part allows dots and the usual atom characters, and the domain must begin and end
    // with a letter or digit. Quoted local parts, bracketed addresses and anything over 254
    // characters are refused.
    static const QRegularExpression pattern(QStringLiteral(
        "^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    return address.size() <= 254 && pattern.match(address).hasMatch();
}

bool MailMessage::fromXml(const QString& xml, MailMessage* message, QString* error)
{
    // Fields go into a local copy, so the caller's message is left as it was on any error.
    MailMessage read;
    QXmlStreamReader reader(xml);
    // A parse error or a root other than <SendMail> is refused before any field is read.
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("SendMail")) {
        *error = reader.hasError() ? QStringLiteral("the mail XML is not well-formed: %1").arg(reader.errorString())
                                   : QStringLiteral("the mail XML has no <SendMail> element");
        return false;
    }
    QString toList;
    QSet<QString> seen;
    while (reader.readNextStartElement()) {
        const QString name = reader.name().toString();
        // Only <AttachedFile> may repeat, so two <Subject> elements fail.
        if (name != QLatin1String("AttachedFile") && seen.contains(name)) {
            *error = QStringLiteral("the mail XML has more than one <%1>").arg(name);
            return false;
        }
        // Unknown names are recorded too, so repeating one of them fails as well.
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
            // readMarkup returns at </MailContent>, so the loop carries on with the next sibling.
            read.html = readMarkup(reader);
        } else if (name == QLatin1String("InlineBase64Image")) {
            const QByteArray text = reader.readElementText().trimmed().toLatin1();
            // Decoding aborts on a character outside Base64 instead of skipping it, and an empty
            // result is refused as well.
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
            // Unknown elements are skipped together with all their content.
            reader.skipCurrentElement();
        }
    }
    // The loop stops at </SendMail>; reading on to the end makes the reader flag errors after it,
    // such as a second top-level element.
    while (!reader.atEnd() && !reader.hasError())
        reader.readNext();
    if (reader.hasError()) {
        *error = QStringLiteral("the mail XML is not well-formed: %1 (line %2, column %3)")
                     .arg(reader.errorString())
                     .arg(reader.lineNumber())
                     .arg(reader.columnNumber());
        return false;
    }

    // Addresses are checked only after the whole document has parsed, so a malformed document
    // reports the parse error first.
    if (!isValidAddress(read.from)) {
        *error = QStringLiteral("the sender address \"%1\" is not a mail address").arg(read.from);
        return false;
    }
    read.to = splitAddresses(toList);
    if (read.to.isEmpty()) {
        *error = QStringLiteral("the mail has no recipient");
        return false;
    }
    // The first invalid recipient ends the check and is named in the error.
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
    // Every file is read before any output is built. A missing or unreadable attachment returns an
    // empty array with the error set.
    QList<Attachment> files;
    const QMimeDatabase mimeDatabase;
    for (const QString& path : attachments) {
        QFile file(path);
        // A folder or a missing path is refused here, and the error says "no such file" only when
        // nothing exists at the path.
        if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the attachment %1: %2")
                         .arg(path, QFileInfo::exists(path) ? file.errorString() : QStringLiteral("no such file"));
            return QByteArray();
        }
        Attachment attachment { QFileInfo(path).fileName(), QByteArray(), file.readAll() };
        // The file's error state is checked after readAll, which can stop early on a read error.
        if (file.error() != QFileDevice::NoError) {
            *error = QStringLiteral("cannot read the attachment %1: %2").arg(path, file.errorString());
            return QByteArray();
        }
        // The type is guessed from both the file name and the content.
        const QMimeType type = mimeDatabase.mimeTypeForFileNameAndData(path, attachment.data);
        attachment.contentType = type.name().toLatin1();
        // A charset is named only for text the UTF-8 check accepts; a text file in another
        // encoding gets none.
        if (type.inherits(QStringLiteral("text/plain")) && isUtf8Text(attachment.data))
            attachment.contentType += "; charset=utf-8";
        files << attachment;
    }

    // The UUID's 32 hex digits give the boundaries and the Message-ID one shared value.
    const QByteArray id = QUuid::createUuid().toByteArray(QUuid::Id128);
    // "=_" cannot occur in Base64 text, so no body line can match a boundary.
    const QByteArray mixedBoundary = "=_mixed_" + id;
    const QByteArray relatedBoundary = "=_related_" + id;
    // The Message-ID's domain is the part of the sender after the '@', and is empty if there is
    // none.
    const QString domain = from.section(QLatin1Char('@'), 1);

    QByteArray mime;
    mime += foldedHeader("From", mailboxTokens(senderName, from));
    mime += foldedHeader("To", addressListTokens(to));
    mime += foldedHeader("Subject", textTokens(subject));
    // Local time in RFC 2822 form, with its offset.
    mime += "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toLatin1() + Crlf;
    mime += "Message-ID: <" + id + '@' + domain.toLatin1() + '>' + Crlf;
    mime += "MIME-Version: 1.0\r\n";

    QString body = html;
    // Content that does not begin with an <html> tag, leading white space aside, is wrapped in
    // html and body elements.
    if (!body.trimmed().startsWith(QLatin1String("<html"), Qt::CaseInsensitive))
        body = QLatin1String("<html><body>") + body + QLatin1String("</body></html>");
    const QByteArray htmlPart = QByteArray("Content-Type: text/html; charset=utf-8\r\n"
                                           "Content-Transfer-Encoding: base64\r\n\r\n")
        + base64Lines(body.toUtf8());

    QByteArray bodyPart;
    // An image makes the body multipart/related: the HTML first, then the image with Content-ID
    // image1, which the HTML can refer to as cid:image1.
    if (inlineImage.isEmpty()) {
        bodyPart = htmlPart;
    } else {
        // The image has no file name, so its type is guessed from its data alone.
        const QByteArray imageType = mimeDatabase.mimeTypeForData(inlineImage).name().toLatin1();
        bodyPart = "Content-Type: multipart/related; type=\"text/html\"; boundary=\"" + relatedBoundary + "\"\r\n\r\n";
        bodyPart += "--" + relatedBoundary + Crlf + htmlPart;
        bodyPart += "--" + relatedBoundary + Crlf;
        bodyPart += "Content-Type: " + imageType + Crlf;
        bodyPart += "Content-Transfer-Encoding: base64\r\nContent-ID: <image1>\r\nContent-Disposition: inline\r\n\r\n";
        bodyPart += base64Lines(inlineImage);
        bodyPart += "--" + relatedBoundary + "--\r\n";
    }

    // Without attachments the body part's own headers follow the mail headers directly.
    if (files.isEmpty()) {
        mime += bodyPart;
        return mime;
    }
    // With attachments the body becomes the first part of multipart/mixed. Each file follows with
    // its name given both as the content type's name and as the disposition's filename.
    mime += "Content-Type: multipart/mixed; boundary=\"" + mixedBoundary + "\"\r\n\r\n";
    mime += "--" + mixedBoundary + Crlf + bodyPart;
    for (const Attachment& attachment : qAsConst(files)) {
        mime += "--" + mixedBoundary + Crlf;
        mime += "Content-Type: " + attachment.contentType + "; " + nameParameter("name", attachment.name) + Crlf;
        mime += "Content-Transfer-Encoding: base64\r\n";
        mime += "Content-Disposition: attachment; " + nameParameter("filename", attachment.name) + "\r\n\r\n";
        mime += base64Lines(attachment.data);
    }
    // The closing delimiter, with its trailing "--", ends the mixed part.
    mime += "--" + mixedBoundary + "--\r\n";
    return mime;
}
