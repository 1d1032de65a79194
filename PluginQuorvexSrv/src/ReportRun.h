#pragma once

#include "RequestSenderInfo.h"

#include <QDateTime>
#include <QString>

// The report run in progress: what it reports and whom it answers (empty for scheduled runs).
struct ReportRun
{
    QString configId;
    QDateTime start;
    QDateTime end;
    ResponseCallback callback;
};
