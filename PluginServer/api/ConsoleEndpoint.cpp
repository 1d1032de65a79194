/*
 * Answers a console page request from the loaded ConsolePages with the page's own type, the
 * console's content security policy and no-cache, or with a plain-text 404.
 */
#include "ClientApiServer.h"

#include <httplib.h>

// The console's files; anything else is answered 404 without looking at the disk.
void ClientApiServer::handlePage(const httplib::Request& request, httplib::Response& response)
{
    const ConsolePages::Page* page = m_console.find(QString::fromStdString(request.path));
    if (!page) {
        response.status = 404;
        response.set_content(m_console.count() == 0 ? "the console is not installed with this host\n"
                                                    : "no such page of the console\n",
                             "text/plain; charset=utf-8");
        return;
    }
    // httplib keeps headers as a multimap, so a policy set earlier is removed first; otherwise two
    // policies would go out.
    response.headers.erase("Content-Security-Policy");
    response.set_header("Content-Security-Policy", ConsolePages::ContentSecurityPolicy);
    response.set_header("Cache-Control", "no-cache");
    response.set_content(page->content.constData(), size_t(page->content.size()), page->type.constData());
}
