// Local plug-in communication: a call reaches the invokable method of the plug-in with that id,
// at once, and anything that would not match the method is refused without calling it.

#include "LocalPluginCommunication.h"

#include <QtTest>

namespace {

// Plug-in object the lookup hands out. Its invokable methods cover a QVariant return built from
// the object name, mixed int and qint64 arguments, and a void method that keeps its argument.
class Target : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE QVariant describe(const QString& what) const
    {
        return QStringLiteral("%1 of %2").arg(what, objectName());
    }
    // int(b) narrows the 64-bit argument; with a = 2 and b = 40 the sum is 42.
    Q_INVOKABLE int add(int a, qint64 b) { return a + int(b); }
    Q_INVOKABLE void remember(const QVariantMap& value) { remembered = value; }

    QVariantMap remembered;
};

} // namespace

class tst_LocalPluginCommunication : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void callsTheMethodOfThatPlugin();
    void refusesWhatDoesNotMatch_data();
    void refusesWhatDoesNotMatch();

private:
    Target m_first;
    Target m_second;
    // The lookup maps "FIRST" to m_first, "SECOND" to m_second and any other id to null, which the
    // communication must treat as a plug-in that is not loaded.
    LocalPluginCommunication m_communication { [this](const QString& id) -> QObject* {
        return id == QLatin1String("FIRST") ? &m_first : id == QLatin1String("SECOND") ? &m_second : nullptr;
    } };
};

// Runs before each test function, so the names describe() reports and the remembered map start out
// the same in every row.
void tst_LocalPluginCommunication::init()
{
    m_first.setObjectName("first");
    m_second.setObjectName("second");
    m_first.remembered.clear();
}

void tst_LocalPluginCommunication::callsTheMethodOfThatPlugin()
{
    const QString what = "areas";
    QVariant described;
    // The call goes to m_second, so objectName() gives "second" and the result is "areas of
    // second".
    QVERIFY(m_communication.InvokePluginMethod("SECOND", "describe", Q_RETURN_ARG(QVariant, described),
                                               { Q_ARG(QString, what) }));
    QCOMPARE(described, QVariant("areas of second"));

    int sum = 0;
    const int a = 2;
    const qint64 b = 40;
    QVERIFY(m_communication.InvokePluginMethod("FIRST", "add", Q_RETURN_ARG(int, sum),
                                               { Q_ARG(int, a), Q_ARG(qint64, b) }));
    QCOMPARE(sum, 42);

    // A return value nobody wants may be left out.
    const QVariantMap value { { "k", 1 } };
    QVERIFY(m_communication.InvokePluginMethod("FIRST", "remember", QGenericReturnArgument(),
                                               { Q_ARG(QVariantMap, value) }));
    QCOMPARE(m_first.remembered, value);
}

// Each row changes one thing from a call that would succeed: the plug-in id, the method name, the
// argument type, the return type, or the name left out.
void tst_LocalPluginCommunication::refusesWhatDoesNotMatch_data()
{
    QTest::addColumn<QString>("pluginId");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("wantsText");     // return value asked for as QString instead of QVariant
    QTest::addColumn<bool>("passesNumber");  // argument passed as int instead of QString

    QTest::newRow("plug-in-not-loaded") << "THIRD" << QByteArray("describe") << false << false;
    QTest::newRow("method-missing") << "FIRST" << QByteArray("describeAll") << false << false;
    QTest::newRow("argument-type-differs") << "FIRST" << QByteArray("describe") << false << true;
    QTest::newRow("return-type-differs") << "FIRST" << QByteArray("describe") << true << false;
    QTest::newRow("no-method-name") << "FIRST" << QByteArray() << false << false;
}

void tst_LocalPluginCommunication::refusesWhatDoesNotMatch()
{
    QFETCH(QString, pluginId);
    QFETCH(QByteArray, method);
    QFETCH(bool, wantsText);
    QFETCH(bool, passesNumber);

    const QString text = "areas";
    const int number = 7;
    QVariant variant = "untouched";
    QString string = "untouched";
    // Q_RETURN_ARG and Q_ARG hold pointers to these locals, so both variables must outlive the
    // call.
    const QGenericReturnArgument ret =
        wantsText ? QGenericReturnArgument(Q_RETURN_ARG(QString, string)) : Q_RETURN_ARG(QVariant, variant);
    const QGenericArgument argument = passesNumber ? QGenericArgument(Q_ARG(int, number)) : Q_ARG(QString, text);
    // An empty method name is passed as a null pointer, not as an empty string.
    QVERIFY(!m_communication.InvokePluginMethod(pluginId, method.isEmpty() ? nullptr : method.constData(), ret,
                                                { argument }));
    // Neither return target may be written when the call is refused.
    QCOMPARE(variant, QVariant("untouched"));
    QCOMPARE(string, QString("untouched"));
}

QTEST_GUILESS_MAIN(tst_LocalPluginCommunication)
#include "tst_localplugincommunication.moc"
