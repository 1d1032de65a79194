#pragma once

// C ABI of the logging library (libKorbLogUtl). A module registers its name once, asks
// IsFiltered before each message (0: write it) and then writes it printf-style.
extern "C" {

typedef int (*KorbLogRegisterModuleFn)(void* handle, int kind, const char* moduleName, int* moduleId);
typedef int (*KorbLogIsFilteredFn)(void* handle, int moduleAndLevel, int reserved, const char* sourceFile, int line);
typedef void (*KorbLogWriteLogFn)(void* handle, const char* format, ...);

struct LogObject
{
    void* handle;
    KorbLogRegisterModuleFn RegisterModule;
    KorbLogIsFilteredFn IsFiltered;
    KorbLogWriteLogFn WriteLog;
};

typedef int (*LogTraceGetGlobalObjectFn)(int reserved, LogObject** object);

// The one exported entry; returns 0 and sets *object on success.
int LogTrace_GetGlobalObject(int reserved, LogObject** object);
}

// The module kind every plug-in module registers with.
#define KORB_LOG_MODULE_KIND 19
