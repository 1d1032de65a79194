/*
 * Turns names from clients into single, safe path components. withoutSeparators maps '/', '\\' and
 * the ASCII control characters to '_'. component builds on it: it cuts the result to a UTF-8 byte
 * budget on character boundaries, then replaces ".." and a leading dot.
 */
#include "SafeNames.h"

namespace SafeNames {

QString withoutSeparators(const QString& name)
{
    QString text = name;
    for (QChar& c : text) {
        const ushort u = c.unicode();
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || u < 0x20 || u == 0x7f)
            c = QLatin1Char('_');
    }
    return text;
}

QString component(const QString& name, int maxUtf8Bytes)
{
    QString text = withoutSeparators(name);
    if (maxUtf8Bytes > 0) {
        int bytes = 0;
        int end = 0;
        while (end < text.size()) {
            // A high surrogate and the unit after it are measured together, so a character outside
            // the BMP, such as a 4-byte emoji, is kept or dropped whole.
            const int length = text.at(end).isHighSurrogate() && end + 1 < text.size() ? 2 : 1;
            const int size = text.midRef(end, length).toUtf8().size();
            if (bytes + size > maxUtf8Bytes)
                break;
            bytes += size;
            end += length;
        }
        text.truncate(end);
    }
    // No "..", and no leading dot: such a folder is hidden from listings.
    text.replace(QLatin1String(".."), QLatin1String("__"));
    if (text.startsWith(QLatin1Char('.')))
        text[0] = QLatin1Char('_');
    // Empty input, or a budget smaller than the first character, ends here as "_".
    return text.isEmpty() ? QStringLiteral("_") : text;
}

} // namespace SafeNames
