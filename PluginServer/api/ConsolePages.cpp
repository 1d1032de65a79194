/*
 * Reads the console's files into memory once and answers lookups by request path from that map
 * alone. load walks the folder and its subfolders and keeps only files whose suffix typeOf knows,
 * keyed by their path relative to the folder. It fails when index.html is missing. find maps "/"
 * to index.html and strips the leading slash from any other path.
 */
#include "ConsolePages.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

// Only kinds the console is made of; another file in the folder is not served.
QByteArray typeOf(const QString& fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("js"))
        return "text/javascript; charset=utf-8";
    if (suffix == QLatin1String("css"))
        return "text/css; charset=utf-8";
    if (suffix == QLatin1String("svg"))
        return "image/svg+xml";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("ico"))
        return "image/x-icon";
    // An empty type tells load to skip the file without opening it.
    return QByteArray();
}

} // namespace

bool ConsolePages::load(const QString& folder, QString* error)
{
    m_pages.clear();
    const QDir root(folder);
    if (!root.exists()) {
        *error = QStringLiteral("the console's folder %1 does not exist").arg(folder);
        return false;
    }
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QByteArray type = typeOf(path);
        if (type.isEmpty())
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        m_pages.insert(root.relativeFilePath(path), Page { file.readAll(), type });
    }
    // Without index.html the set is emptied, so count() is 0 and the console endpoint answers that
    // the console is not installed.
    if (!m_pages.contains(QStringLiteral("index.html"))) {
        *error = QStringLiteral("the console's folder %1 has no index.html").arg(folder);
        m_pages.clear();
        return false;
    }
    return true;
}

const ConsolePages::Page* ConsolePages::find(const QString& path) const
{
    // For example, /js/app.js looks up js/app.js; a path with no entry gives null.
    const QString name = path == QLatin1String("/") ? QStringLiteral("index.html") : path.mid(1);
    const auto it = m_pages.constFind(name);
    return it == m_pages.cend() ? nullptr : &it.value();
}
