#pragma once

#include "MailRecord.h"

#include <QByteArray>
#include <QString>

// One mail of a "SendMail" tunnel request: read from the mail XML a plug-in writes, and
// written out as a MIME message (HTML body, the inline image as cid:image1, attachments).
class MailMessage : public MailRecord
{
public:
    // Refuses a document that is not well-formed, lacks a valid sender or recipient, or
    // carries an image that is not Base64.
    static bool fromXml(const QString& xml, MailMessage* message, QString* error);

    // The whole message with CRLF line ends. The attachments are read now, so the mail carries
    // the files as they are at sending time; empty with an error when one cannot be read.
    QByteArray toMime(QString* error) const;

    // A bare address as SMTP takes it (no display name, no angle brackets).
    static bool isValidAddress(const QString& address);
};
