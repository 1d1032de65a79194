// The logging library: modules register a name, ask whether a level is written, then write
// printf-style lines. Each line gets a timestamp, the module name and the level, and goes to
// stderr and to <KORBLOG_DIR>/<program>.log. KORBLOG_LEVEL is the highest level written
// (default 3; 5 adds the Enter/Leave trace). A line the file cannot take (a full disk) goes to
// stderr whatever KORBLOG_STDERR says, and the file notes how many did once it takes lines again.
//
// A flood of lines of one shape (the same text but for its numbers, from one module at one
// level) cannot fill the disk: past a few a minute they are counted, and the count is written
// once the minute is over. The file is rotated by size: <program>.log.1 ... .N-1 hold older lines
// (KORBLOG_ROTATE_BYTES, default 10 MB, 0 never rotates; KORBLOG_ROTATE_FILES, default 5).
//
// When stderr is the journal (a service of the service manager: JOURNAL_STREAM names the very
// stream stderr is), each stderr line starts with its level as the journal's priority prefix,
// without the time stamp the journal adds itself, and a message's own line breaks become spaces,
// so one entry stays one line.

#include "KorbLogApi.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kDefaultMaxLevel = 3;
constexpr long long kDefaultRotateBytes = 10LL * 1024 * 1024;
constexpr int kDefaultRotateFiles = 5;
// Lines of one shape written per minute before the rest are only counted.
constexpr int kLinesPerShapeAndMinute = 10;
constexpr time_t kShapeWindowSeconds = 60;
// Above this many shapes, those with nothing left to report are forgotten.
constexpr size_t kMaxShapes = 1000;
// The trace is asked for on purpose and is all alike: never held back.
constexpr int kTraceLevel = 5;

// The journal's priority of a level: 1 (unsupported requests) a warning, 2 an error, 3 information,
// the trace and anything finer debug output.
const char* journalPriority(int level)
{
    switch (level) {
    case 1:
        return SD_WARNING;
    case 2:
        return SD_ERR;
    case 3:
        return SD_INFO;
    default:
        return SD_DEBUG;
    }
}

// Whether stderr is the stream the service manager connected to the journal. JOURNAL_STREAM
// ("device:inode") is inherited by children whose stderr may go elsewhere, so it must name stderr.
bool stderrIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat status {};
    return ::fstat(STDERR_FILENO, &status) == 0 && status.st_dev == dev_t(device) && status.st_ino == ino_t(inode);
}

long long numberSetting(const char* name, long long fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 ? value : fallback;
}

// The message with every run of digits as one '#': addresses, ports and counts differ between
// lines of one kind.
std::string shapeOf(int module, int level, const std::string& message)
{
    std::string shape = std::to_string(module) + '.' + std::to_string(level) + ' ';
    shape.reserve(shape.size() + message.size());
    for (size_t i = 0; i < message.size(); ++i) {
        const bool digit = message[i] >= '0' && message[i] <= '9';
        if (!digit)
            shape += message[i];
        else if (i == 0 || message[i - 1] < '0' || message[i - 1] > '9')
            shape += '#';
    }
    return shape;
}

struct ShapeCount
{
    time_t windowStart = 0;
    int written = 0;
    long long held = 0;
    std::string prefixOfLast; // module and level of the last line held back
    int levelOfLast = 0;
    std::string lastHeld;
};

struct Logger
{
    std::mutex mutex;
    std::vector<std::string> modules; // module id = index + 1
    int maxLevel = kDefaultMaxLevel;
    bool toStderr = true;
    bool toJournal = false; // stderr is the journal: priority prefixes, no time stamps
    int fd = -1;
    std::string filePath;
    // Lines that could not go into the file (a full disk) go to stderr; counted for the note
    // the file gets once it takes lines again.
    long long linesNotInFile = 0;
    std::string whyNotInFile;
    long long rotateBytes = kDefaultRotateBytes;
    int rotateFiles = kDefaultRotateFiles;
    std::unordered_map<std::string, ShapeCount> shapes;
    time_t nextReport = 0; // when the first count of lines held back is due; 0: none is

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
        toJournal = stderrIsJournal();
        rotateBytes = numberSetting("KORBLOG_ROTATE_BYTES", kDefaultRotateBytes);
        rotateFiles = int(std::max(1LL, std::min(100LL, numberSetting("KORBLOG_ROTATE_FILES", kDefaultRotateFiles))));
        if (const char* dir = std::getenv("KORBLOG_DIR"); dir && *dir) {
            ::mkdir(dir, 0700);
            filePath = std::string(dir) + "/" + program_invocation_short_name + ".log";
            openFile(false);
        }
    }
    ~Logger()
    {
        std::lock_guard<std::mutex> lock(mutex);
        reportHeld(0, true);
        if (fd >= 0)
            ::close(fd);
    }

    void openFile(bool truncate)
    {
        fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0666);
        if (fd < 0)
            std::fprintf(stderr, "%sKorbLogUtl: cannot open %s: %s\n", toJournal ? SD_ERR : "", filePath.c_str(),
                         std::strerror(errno));
    }

    // Appends one whole line to the file, or nothing of it: a line cut short by a full disk is
    // taken back unless another writer appended meanwhile.
    bool appendLine(const std::string& line)
    {
        struct stat before {};
        if (fd < 0 || ::fstat(fd, &before) != 0) {
            whyNotInFile = fd < 0 ? "it cannot be opened" : std::strerror(errno);
            return false;
        }
        size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                whyNotInFile = std::strerror(n < 0 ? errno : ENOSPC);
                struct stat after {};
                if (written > 0 && ::fstat(fd, &after) == 0 && after.st_size == before.st_size + off_t(written))
                    (void)::ftruncate(fd, before.st_size);
                return false;
            }
            written += size_t(n);
        }
        return true;
    }

    long long fileSize() const
    {
        struct stat status {};
        return fd >= 0 && ::fstat(fd, &status) == 0 ? status.st_size : 0;
    }

    // Under the mutex.
    void emit(const timeval& at, int level, const std::string& prefix, const std::string& message)
    {
        tm local {};
        localtime_r(&at.tv_sec, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        const long milliseconds = long(at.tv_usec / 1000);
        char head[64];
        std::snprintf(head, sizeof head, "%s.%03ld ", stamp, milliseconds);
        const std::string line = head + prefix + message + "\n";
        if (toStderr)
            writeStderr(line, level, prefix, message);
        if (filePath.empty())
            return;
        if (linesNotInFile > 0 && appendLine(std::string(head) + "[KorbLogUtl] L2 " + std::to_string(linesNotInFile)
                                             + " lines could not be written to this file (" + whyNotInFile
                                             + ") and went to standard error\n"))
            linesNotInFile = 0;
        if (linesNotInFile > 0 || !appendLine(line)) {
            // Never lost: the line goes to stderr, with the reason at the first one of a run of them.
            if (linesNotInFile++ == 0)
                std::fprintf(stderr, "%sKorbLogUtl: cannot write %s (%s); its lines go to standard error\n",
                             toJournal ? SD_ERR : "", filePath.c_str(), whyNotInFile.c_str());
            if (!toStderr)
                writeStderr(line, level, prefix, message);
            return;
        }
        if (rotateBytes > 0 && fileSize() >= rotateBytes)
            rotate();
    }

    // The line as the terminal or a file shows it, or as one journal entry of its priority.
    void writeStderr(const std::string& line, int level, const std::string& prefix, const std::string& message) const
    {
        if (!toJournal) {
            std::fputs(line.c_str(), stderr);
            return;
        }
        std::string entry = std::string(journalPriority(level)) + prefix + message;
        std::replace_if(entry.begin(), entry.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        entry += '\n';
        std::fputs(entry.c_str(), stderr);
    }

    // program.log becomes program.log.1, .1 becomes .2, and so on; the oldest goes.
    void rotate()
    {
        ::close(fd);
        fd = -1;
        const auto numbered = [this](int n) { return n == 0 ? filePath : filePath + "." + std::to_string(n); };
        std::remove(numbered(rotateFiles - 1).c_str());
        for (int n = rotateFiles - 2; n >= 0; --n)
            std::rename(numbered(n).c_str(), numbered(n + 1).c_str());
        openFile(rotateFiles <= 1);
    }

    // Writes the counts of lines held back in minutes that are over (all of them at the end).
    void reportHeld(time_t now, bool all)
    {
        if (!all && (nextReport == 0 || now < nextReport))
            return;
        nextReport = 0;
        for (auto& entry : shapes) {
            ShapeCount& count = entry.second;
            if (count.held == 0)
                continue;
            if (!all && now - count.windowStart < kShapeWindowSeconds) {
                dueAt(count.windowStart + kShapeWindowSeconds);
                continue;
            }
            timeval tv {};
            gettimeofday(&tv, nullptr);
            tm windowLocal {};
            localtime_r(&count.windowStart, &windowLocal);
            char windowStamp[16];
            std::strftime(windowStamp, sizeof windowStamp, "%H:%M:%S", &windowLocal);
            emit(tv, count.levelOfLast, count.prefixOfLast,
                 std::to_string(count.held) + " more lines like this one were left out in the minute from "
                     + windowStamp + ": " + count.lastHeld);
            count.held = 0;
            count.lastHeld.clear();
        }
    }

    void dueAt(time_t when) { nextReport = nextReport == 0 ? when : std::min(nextReport, when); }

    // Whether a line of this shape may be written now; counts it otherwise.
    bool admit(time_t now, int module, int level, const std::string& prefix, const std::string& message)
    {
        if (level >= kTraceLevel)
            return true;
        const std::string shape = shapeOf(module, level, message);
        auto known = shapes.find(shape);
        if (known == shapes.end()) {
            if (shapes.size() >= kMaxShapes) {
                // Forget the shapes whose minute is over and that have nothing to report.
                for (auto it = shapes.begin(); it != shapes.end();)
                    it = now - it->second.windowStart >= kShapeWindowSeconds && it->second.held == 0 ? shapes.erase(it)
                                                                                                     : std::next(it);
                if (shapes.size() >= kMaxShapes)
                    return true; // too many kinds at once to keep count of: written
            }
            known = shapes.emplace(shape, ShapeCount()).first;
        }
        ShapeCount& count = known->second;
        if (now - count.windowStart >= kShapeWindowSeconds) {
            count.windowStart = now;
            count.written = 0;
        }
        if (count.written < kLinesPerShapeAndMinute) {
            ++count.written;
            return true;
        }
        if (count.held++ == 0)
            dueAt(count.windowStart + kShapeWindowSeconds);
        count.prefixOfLast = prefix;
        count.levelOfLast = level;
        count.lastHeld = message;
        return false;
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

    std::lock_guard<std::mutex> lock(log.mutex);
    const int module = t_pendingModule;
    const int level = t_pendingLevel;
    t_pendingModule = 0;
    t_pendingLevel = 0;
    const char* moduleName = module >= 1 && size_t(module) <= log.modules.size() ? log.modules[module - 1].c_str() : "-";
    const std::string prefix = std::string("[") + moduleName + "] L" + std::to_string(level) + " ";
    log.reportHeld(now.tv_sec, false);
    if (log.admit(now.tv_sec, module, level, prefix, message))
        log.emit(now, level, prefix, message);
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
