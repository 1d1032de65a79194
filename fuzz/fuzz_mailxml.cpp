// Feeds arbitrary text to the reader of the plug-ins' mail requests (the SendMail XML): it reads
// or refuses with a reason, and what it reads is one mail with a sender and receivers.

#include "MailMessage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    MailMessage message;
    QString error;
    if (MailMessage::fromXml(xml, &message, &error)) {
        if (message.to.isEmpty())
            std::abort();
    } else if (error.isEmpty()) {
        std::abort();
    }
    return 0;
}
