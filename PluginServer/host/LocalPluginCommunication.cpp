/*
 * Calls a named invokable method of another loaded plug-in on the calling thread: the object comes
 * from the lookup function given at construction, a signature is built from the argument type
 * names and matched in the object's meta-object, and the call goes through QMetaMethod::invoke.
 * Each refusal or failure is logged with HOST_LOG and returns false.
 */
#include "LocalPluginCommunication.h"

#include "HostLog.h"

#include <QMetaMethod>
#include <QObject>

namespace {

// QMetaMethod::invoke takes at most ten arguments.
constexpr int MaxArguments = 10;

} // namespace

LocalPluginCommunication::LocalPluginCommunication(PluginLookup lookup)
    : m_lookup(std::move(lookup))
{
}

bool LocalPluginCommunication::InvokePluginMethod(const QString& pluginId, const char* method,
                                                  QGenericReturnArgument ret, QList<QGenericArgument> args)
{
    static const char func[] = "LocalPluginCommunication::InvokePluginMethod";
    const QByteArray id = pluginId.toLocal8Bit();
    // These are checked before any lookup, so a bad request never reaches a plug-in.
    if (!method || !*method || args.size() > MaxArguments) {
        HOST_LOG(LogError, "%s, refused a call of plug-in %s: no method name or more than %d arguments", func,
                 id.constData(), MaxArguments);
        return false;
    }
    // An empty lookup function is treated like an unknown id.
    QObject* object = m_lookup ? m_lookup(pluginId) : nullptr;
    if (!object) {
        HOST_LOG(LogError, "%s, no plug-in %s is loaded (method %s)", func, id.constData(), method);
        return false;
    }

    // Looked up here rather than left to QMetaObject::invokeMethod so that a missing method is
    // logged like every other host failure instead of as a Qt warning.
    QByteArray signature = QByteArray(method) + '(';
    // For method "report" with a QString and an int argument the signature becomes
    // "report(QString,int)"; normalizing it makes equivalent spellings match the meta-object's
    // entries.
    for (int i = 0; i < args.size(); ++i) {
        if (i > 0)
            signature += ',';
        signature += args[i].name();
    }
    signature += ')';
    const QMetaObject* metaObject = object->metaObject();
    const int index = metaObject->indexOfMethod(QMetaObject::normalizedSignature(signature.constData()));
    if (index < 0) {
        HOST_LOG(LogError, "%s, plug-in %s has no method %s", func, id.constData(), signature.constData());
        return false;
    }

    // Default arguments, which carry no name, fill the slots past args.size() in invoke's fixed
    // list of ten.
    QGenericArgument arguments[MaxArguments];
    for (int i = 0; i < args.size(); ++i)
        arguments[i] = args[i];
    // DirectConnection runs the method at once on the caller's thread, whichever thread owns the
    // plug-in object; ret receives the return value.
    const bool invoked = metaObject->method(index).invoke(
        object, Qt::DirectConnection, ret, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
        arguments[5], arguments[6], arguments[7], arguments[8], arguments[9]);
    if (!invoked)
        HOST_LOG(LogError, "%s, cannot call %s of plug-in %s: it does not return %s", func, signature.constData(),
                 id.constData(), ret.name() ? ret.name() : "nothing");
    return invoked;
}
