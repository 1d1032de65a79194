#include "KorbLogClient.h"

#include <QCoreApplication>
#include <QDir>

namespace {

// The library is found by name like any shared library; a host that ships it in lib/
// beside its executable is covered too. KORBLOG_LIBRARY names another library (tests).
bool loadLibrary(QLibrary& library)
{
    const QByteArray custom = qgetenv("KORBLOG_LIBRARY");
    library.setFileName(custom.isEmpty() ? QStringLiteral("KorbLogUtl") : QString::fromLocal8Bit(custom));
    if (library.load())
        return true;
    if (!custom.isEmpty() || !QCoreApplication::instance())
        return false;
    library.setFileName(QCoreApplication::applicationDirPath() + QStringLiteral("/lib/KorbLogUtl"));
    return library.load();
}

} // namespace

KorbLogClient::KorbLogClient(const char* moduleName)
{
    if (!loadLibrary(m_library))
        return;
    auto getObject = reinterpret_cast<LogTraceGetGlobalObjectFn>(m_library.resolve("LogTrace_GetGlobalObject"));
    LogObject* object = nullptr;
    if (!getObject || getObject(0, &object) != 0 || !object || !object->RegisterModule || !object->IsFiltered) {
        m_library.unload();
        return;
    }
    if (object->RegisterModule(object->handle, KORB_LOG_MODULE_KIND, moduleName, &m_moduleId) != 0) {
        m_library.unload();
        return;
    }
    m_object = object;
}

KorbLogClient::~KorbLogClient()
{
    m_object = nullptr;
    if (m_library.isLoaded())
        m_library.unload();
}

bool KorbLogClient::isEnabled(int level, const char* sourceFile, int line) const
{
    return m_object && m_object->IsFiltered(m_object->handle, m_moduleId * 256 + level, 0, sourceFile, line) == 0;
}
