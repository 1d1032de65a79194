#pragma once

#include "SiteConfig.h"

#include <QTextStream>

// The site of a command's optional --site file (the demo site without one); false, with the
// reason printed to err, when the file does not load.
inline bool loadCommandSite(const QString& siteFile, SiteConfig* site, QTextStream& err)
{
    QString error;
    if (SiteConfig::loadOrDemo(siteFile, site, &error))
        return true;
    err << "pluginserver: " << error << Qt::endl;
    return false;
}
