// The logging library: modules register a name, ask whether a level is written, then write
// printf-style lines. Each line gets a timestamp, the module name and the level, and goes to
// stderr and to <KORBLOG_DIR>/<program>.log. KORBLOG_LEVEL is the highest level written
// (default 3; 5 adds the Enter/Leave trace).

#include "KorbLogApi.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

namespace {

constexpr int kDefaultMaxLevel = 3;

struct Logger
{
    std::mutex mutex;
    std::vector<std::string> modules; // module id = index + 1
    int maxLevel = kDefaultMaxLevel;
    bool toStderr = true;
    FILE* file = nullptr;

    Logger()
    {
        if (const char* level = std::getenv("KORBLOG_LEVEL")) {
            char* end = nullptr;
            const long value = std::strtol(level, &end, 10);
            if (end != level && *end == '\0')
                maxLevel = int(value);
        }
        if (const char* quiet = std::getenv("KORBLOG_STDERR"))
            toStderr = std::strcmp(quiet, "0") != 0;
        if (const char* dir = std::getenv("KORBLOG_DIR"); dir && *dir) {
            ::mkdir(dir, 0700);
            std::string path = std::string(dir) + "/" + program_invocation_short_name + ".log";
            file = std::fopen(path.c_str(), "a");
            if (!file)
                std::fprintf(stderr, "KorbLogUtl: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        }
    }
    ~Logger()
    {
        if (file)
            std::fclose(file);
    }
};

Logger& logger()
{
    static Logger instance;
    return instance;
}

// IsFiltered says which module and level the next WriteLog on this thread belongs to.
thread_local int t_pendingModule = 0;
thread_local int t_pendingLevel = 0;

int registerModule(void* handle, int /*kind*/, const char* moduleName, int* moduleId)
{
    if (!handle || !moduleName || !moduleId)
        return -1;
    Logger& log = *static_cast<Logger*>(handle);
    std::lock_guard<std::mutex> lock(log.mutex);
    for (size_t i = 0; i < log.modules.size(); ++i) {
        if (log.modules[i] == moduleName) {
            *moduleId = int(i + 1);
            return 0;
        }
    }
    log.modules.emplace_back(moduleName);
    *moduleId = int(log.modules.size());
    return 0;
}

int isFiltered(void* handle, int moduleAndLevel, int /*reserved*/, const char* /*sourceFile*/, int /*line*/)
{
    if (!handle)
        return 1;
    const Logger& log = *static_cast<Logger*>(handle);
    const int level = moduleAndLevel % 256;
    if (level < 1 || level > log.maxLevel)
        return 1;
    t_pendingModule = moduleAndLevel / 256;
    t_pendingLevel = level;
    return 0;
}

void writeLog(void* handle, const char* format, ...)
{
    if (!handle || !format)
        return;
    Logger& log = *static_cast<Logger*>(handle);

    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(&message[0], message.size() + 1, format, args);
    va_end(args);

    timeval now {};
    gettimeofday(&now, nullptr);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::lock_guard<std::mutex> lock(log.mutex);
    const int module = t_pendingModule;
    const char* moduleName = module >= 1 && size_t(module) <= log.modules.size() ? log.modules[module - 1].c_str() : "-";
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%s.%03ld [%s] L%d ", stamp, long(now.tv_usec / 1000), moduleName,
                  t_pendingLevel);
    t_pendingModule = 0;
    t_pendingLevel = 0;
    if (log.toStderr)
        std::fprintf(stderr, "%s%s\n", prefix, message.c_str());
    if (log.file) {
        std::fprintf(log.file, "%s%s\n", prefix, message.c_str());
        std::fflush(log.file);
    }
}

LogObject& globalObject()
{
    static LogObject object { &logger(), registerModule, isFiltered, writeLog };
    return object;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int LogTrace_GetGlobalObject(int /*reserved*/, LogObject** object)
{
    if (!object)
        return -1;
    *object = &globalObject();
    return 0;
}
