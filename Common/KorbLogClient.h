#pragma once

#include "KorbLogApi.h"

#include <QLibrary>

// One source module's connection to the logging library. The library is loaded by name at
// construction and released at destruction; when the library, its export or its object is
// missing, every call is a no-op.
class KorbLogClient
{
public:
    explicit KorbLogClient(const char* moduleName);
    ~KorbLogClient();
    Q_DISABLE_COPY(KorbLogClient)

    bool isAvailable() const { return m_object != nullptr; }
    bool isEnabled(int level, const char* sourceFile, int line) const;

    template <typename... Args>
    void write(const char* format, Args... args) const
    {
        if (m_object && m_object->WriteLog)
            m_object->WriteLog(m_object->handle, format, args...);
    }

private:
    QLibrary m_library;
    LogObject* m_object = nullptr;
    int m_moduleId = 0;
};

// Writes one printf-style line at a level through a module's client; the arguments are only
// evaluated when the level is written.
#define KORB_LOG(client, level, ...)                                       \
    do {                                                                   \
        const KorbLogClient& korbLogClient_ = (client);                    \
        if (korbLogClient_.isEnabled((level), __FILE__, __LINE__))         \
            korbLogClient_.write(__VA_ARGS__);                             \
    } while (false)

// Log levels in use.
enum KorbLogLevel { LogUnsupported = 1, LogError = 2, LogInfo = 3, LogTrace = 5 };
