#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The web console's files, read once from the install tree's console/ folder. Requests are
// answered from this set only: a path that is not one of its names reaches no file at all.
class ConsolePages
{
public:
    // What the pages may load: their own scripts, styles and pictures, the API of their own
    // origin, and pictures the page makes from downloaded files (blob:). Nothing inline, no frames.
    static constexpr const char* ContentSecurityPolicy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
        "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

    struct Page
    {
        QByteArray content;
        QByteArray type;
    };

    // Reads every file below folder; false, with the reason, when the folder cannot be read.
    bool load(const QString& folder, QString* error);
    // "/" is index.html; null for any other path that is not a file of the console.
    const Page* find(const QString& path) const;
    int count() const { return int(m_pages.size()); }

private:
    QHash<QString, Page> m_pages; // by path below the folder, "js/app.js"
};
