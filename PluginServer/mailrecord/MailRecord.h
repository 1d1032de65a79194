#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// One mail as the host's services pass it on: what the mail service sends and what a run's
// record keeps of it for a re-send. Below both, so neither needs the other.
struct MailRecord
{
    QString senderName;
    QString from;
    QStringList to;
    QString subject;
    QString html;
    QByteArray inlineImage;
    // Paths of the files to attach; in a run's record, their names among the run's kept files.
    QStringList attachments;
};
