// The "camObj" bridge as the drawing page sees it: what it notifies, when it says "draw now",
// and which layer an answer belongs to.

#include "CameraProxyObject.h"

#include <QMetaMethod>
#include <QPair>
#include <QVector>
#include <QSignalSpy>
#include <QTest>

using HeatmapSnapshotGeneratorCommon::HeatmapType;

namespace {

// Carries the arguments of one RequestDrawing call, so data rows can hold whole requests and send
// can replay them.
struct Request
{
    int type = 0;
    int fovWidth = 0;
    int fovHeight = 0;
    QVariant project;
    QVariant translation;
    QVariant heatmapData;
    // Starts at 1 because openGlModeNames expects mode 1 ("angle") to raise no
    // qtOpenglTypeChanged, so a fresh Request does not look like a mode change.
    int openGlMode = 1;
};

// What the proxy holds before any request (the openGlMode of "angle").
Request initialRequest()
{
    // Uses empty containers rather than invalid QVariants to match the proxy's starting values; an
    // invalid QVariant would compare unequal and add "project" and "translation" to the expected
    // notifications.
    Request request;
    request.project = QVariantMap();
    request.translation = QVariantMap();
    request.heatmapData = QVariantList();
    return request;
}

// Builds count maps with x = 0, 10, 20, … and fixed y and dwell, so two calls with the same count
// give equal lists, which the equal-copies row relies on.
QVariantList samples(int count)
{
    QVariantList list;
    for (int i = 0; i < count; ++i)
        list.append(QVariantMap { { "x", 10 * i }, { "y", 20 }, { "dwellSeconds", 3 } });
    return list;
}

// The int type is cast straight to the enum, so rows can name layers by number; the result is
// whether the proxy accepted the request.
bool send(CameraProxyObject& proxy, const Request& request)
{
    return proxy.RequestDrawing(HeatmapType(request.type), request.fovWidth, request.fovHeight, request.project,
                                request.translation, request.heatmapData, request.openGlMode);
}

// Appends the names of the notify signals to names, in the order they are emitted.
void recordNotifies(CameraProxyObject& proxy, QStringList* names)
{
    using Notify = void (CameraProxyObject::*)();
    // The order of this table does not matter, because each lambda appends when its signal fires;
    // "everything-changes-in-order" expects qtOpenglType last even though it is fourth here.
    const QVector<QPair<QString, Notify>> notifies {
        { "mapType", &CameraProxyObject::mapTypeChanged },
        { "camFovW", &CameraProxyObject::camFovWChanged },
        { "camFovH", &CameraProxyObject::camFovHChanged },
        { "qtOpenglType", &CameraProxyObject::qtOpenglTypeChanged },
        { "project", &CameraProxyObject::projectChanged },
        { "translation", &CameraProxyObject::translationChanged },
        { "heatmapData", &CameraProxyObject::heatmapDataChanged },
    };
    for (const auto& notify : notifies) {
        const QString name = notify.first;
        // The proxy is the connection context, so these connections end when the proxy is
        // destroyed.
        QObject::connect(&proxy, notify.second, &proxy, [names, name] { names->append(name); });
    }
}

// drawingDone's type argument, registered by name only.
int layerType(const QVariant& argument)
{
    // The type is looked up by its registered name because that is all this test has; any other
    // argument type gives -1, so the comparison fails instead of reading the wrong kind of data.
    if (argument.userType() != QMetaType::type("HeatmapSnapshotGeneratorCommon::HeatmapType"))
        return -1;
    return int(*static_cast<const HeatmapType*>(argument.constData()));
}

} // namespace

// Lets QTest::addColumn<Request> and QFETCH store and return Request values in data rows.
Q_DECLARE_METATYPE(Request)

class tst_CameraProxyObject : public QObject
{
    Q_OBJECT

private slots:
    void bridgeMethodsByIndex();
    void refusedBeforePageIsReady();
    void notifiesOnlyChangedValues_data();
    void notifiesOnlyChangedValues();
    void openGlModeNames_data();
    void openGlModeNames();
    void answerBelongsToRequestedLayer();
};

// The page calls and connects by these names; the index is the channel's method id.
void tst_CameraProxyObject::bridgeMethodsByIndex()
{
    // The whole list is compared at once, so adding, removing or reordering any of the class's own
    // signals, slots or invokables fails here; methodOffset skips the methods inherited from
    // QObject.
    const QStringList expected {
        "mapTypeChanged()", "camFovWChanged()", "camFovHChanged()", "qtOpenglTypeChanged()", "projectChanged()",
        "translationChanged()", "heatmapDataChanged()", "webChannelReady()",
        "drawingDone(HeatmapSnapshotGeneratorCommon::HeatmapType,QByteArray)", "infoChanged()", "clearPainter()",
        "setWebChannelReady()", "drawingStarted()", "heatmapPainted(qlonglong,QVariant,QByteArray)",
    };
    const QMetaObject& meta = CameraProxyObject::staticMetaObject;
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        methods.append(QString::fromLatin1(meta.method(i).methodSignature()));
    QCOMPARE(methods, expected);

    QStringList properties;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        // Every property must be read-only, so the only way to change a value is RequestDrawing;
        // the property name is the failure message.
        QVERIFY2(!property.isWritable(), property.name());
        properties.append(QStringLiteral("%1:%2").arg(property.name(), property.notifySignal().name()));
    }
    QCOMPARE(properties, (QStringList { "mapType:mapTypeChanged", "camFovW:camFovWChanged", "camFovH:camFovHChanged",
                                        "qtOpenglType:qtOpenglTypeChanged", "project:projectChanged",
                                        "translation:translationChanged", "heatmapData:heatmapDataChanged" }));
}

void tst_CameraProxyObject::refusedBeforePageIsReady()
{
    CameraProxyObject proxy(nullptr);
    QStringList notified;
    recordNotifies(proxy, &notified);
    QSignalSpy info(&proxy, &CameraProxyObject::infoChanged);
    QSignalSpy ready(&proxy, &CameraProxyObject::webChannelReady);

    Request request = initialRequest();
    request.type = 2;
    request.heatmapData = samples(3);
    // Refused before setWebChannelReady: nothing is notified and mapType stays 0, so the values of
    // a refused request are not stored.
    QVERIFY(!send(proxy, request));
    QVERIFY(notified.isEmpty());
    QCOMPARE(proxy.mapType(), 0);

    proxy.setWebChannelReady();
    QCOMPARE(ready.count(), 1);
    QVERIFY(send(proxy, request));
    // Only type (0 to 2) and heatmapData (empty to 3 samples) differ from the starting values, so
    // only those two notify.
    QCOMPARE(notified, (QStringList { "mapType", "heatmapData" }));
    // infoChanged is not emitted during send, so QTRY keeps the event loop running until it
    // arrives.
    QTRY_COMPARE(info.count(), 1);
}

void tst_CameraProxyObject::notifiesOnlyChangedValues_data()
{
    QTest::addColumn<Request>("first");
    QTest::addColumn<Request>("second");
    QTest::addColumn<QStringList>("notified");

    const Request base = [] {
        Request request = initialRequest();
        request.fovWidth = 640;
        request.fovHeight = 480;
        request.project = QVariantMap { { "floor", 1 } };
        request.translation = QVariantMap { { "dx", 4.5 } };
        request.heatmapData = samples(5);
        return request;
    }();

    // An identical repeat notifies nothing, but it still counts toward the three infoChanged
    // signals.
    QTest::newRow("same-values") << base << base << QStringList();
    Request nextLayer = base;
    nextLayer.type = 1;
    QTest::newRow("next-layer") << base << nextLayer << QStringList { "mapType" };
    Request equalCopies = base;
    equalCopies.project = QVariantMap { { "floor", 1 } };
    equalCopies.heatmapData = samples(5);
    // Newly built but equal maps and lists notify nothing, so change detection compares values,
    // not identity.
    QTest::newRow("equal-copies-of-the-data") << base << equalCopies << QStringList();
    Request otherCamera = base;
    otherCamera.type = 3;
    otherCamera.fovWidth = 1920;
    otherCamera.fovHeight = 1080;
    otherCamera.project = QVariantMap();
    otherCamera.translation = QVariantMap { { "dx", 0 } };
    otherCamera.heatmapData = samples(6);
    otherCamera.openGlMode = 0;
    // Mode 0 becomes "desktop", which differs from the starting "angle", so qtOpenglType also
    // notifies, after heatmapData.
    QTest::newRow("everything-changes-in-order")
        << base << otherCamera
        << QStringList { "mapType", "camFovW", "camFovH", "project", "translation", "heatmapData", "qtOpenglType" };
    // Type stays 0 and mode stays 1, so mapType and qtOpenglType are absent from the expected
    // list.
    QTest::newRow("first-request-from-initial-values")
        << initialRequest() << base << QStringList { "camFovW", "camFovH", "project", "translation", "heatmapData" };
}

void tst_CameraProxyObject::notifiesOnlyChangedValues()
{
    QFETCH(Request, first);
    QFETCH(Request, second);
    QFETCH(QStringList, notified);

    CameraProxyObject proxy(nullptr);
    proxy.setWebChannelReady();
    QSignalSpy info(&proxy, &CameraProxyObject::infoChanged);
    // The starting values are sent first, so the first row value is applied on top of a state that
    // has already accepted one request.
    QVERIFY(send(proxy, initialRequest()));
    QVERIFY(send(proxy, first));
    QStringList recorded;
    // The recorder is attached only after first, so just the notifications caused by second are
    // compared.
    recordNotifies(proxy, &recorded);
    QVERIFY(send(proxy, second));
    QCOMPARE(recorded, notified);

    // The getters must hold second's values whether or not a notification fired, for example in
    // the same-values row.
    QCOMPARE(proxy.mapType(), second.type);
    QCOMPARE(proxy.camFovW(), second.fovWidth);
    QCOMPARE(proxy.camFovH(), second.fovHeight);
    QCOMPARE(proxy.project(), second.project);
    QCOMPARE(proxy.translation(), second.translation);
    QCOMPARE(proxy.heatmapData(), second.heatmapData);
    // "Draw now" comes later from the event loop, once per request.
    QCOMPARE(info.count(), 0);
    // Three accepted sends (starting values, first, second) give three signals, even when a send
    // changed nothing.
    QTRY_COMPARE(info.count(), 3);
}

void tst_CameraProxyObject::openGlModeNames_data()
{
    QTest::addColumn<int>("openGlMode");
    QTest::addColumn<QString>("name");
    QTest::newRow("0-desktop") << 0 << "desktop";
    QTest::newRow("1-angle") << 1 << "angle";
    QTest::newRow("2-software") << 2 << "software";
    QTest::newRow("3-angle") << 3 << "angle";
    // Mode 0 gives "desktop" and mode 2 gives "software"; any other value, here 3 and -1, gives
    // "angle".
    QTest::newRow("negative-angle") << -1 << "angle";
}

void tst_CameraProxyObject::openGlModeNames()
{
    QFETCH(int, openGlMode);
    QFETCH(QString, name);

    CameraProxyObject proxy(nullptr);
    proxy.setWebChannelReady();
    QSignalSpy changed(&proxy, &CameraProxyObject::qtOpenglTypeChanged);
    Request request = initialRequest();
    request.openGlMode = openGlMode;
    QVERIFY(send(proxy, request));
    QCOMPARE(proxy.qtOpenglType(), name);
    // "angle" is the starting name, so only modes mapped to another name emit the change signal,
    // once.
    QCOMPARE(changed.count(), name == QLatin1String("angle") ? 0 : 1);
}

void tst_CameraProxyObject::answerBelongsToRequestedLayer()
{
    CameraProxyObject proxy(nullptr);
    proxy.setWebChannelReady();
    QSignalSpy done(&proxy, &CameraProxyObject::drawingDone);
    Request request = initialRequest();
    request.type = 2;
    QVERIFY(send(proxy, request));

    const QByteArray url = "data:image/png;base64,iVBORw0KGgo=";
    // The page's id and map are arbitrary; the answer's layer type must still come from the
    // request (type 2), not from the map's "layer" field.
    proxy.heatmapPainted(17, QVariantMap { { "layer", 0 } }, url);
    // Checked with no waiting, so drawingDone is emitted inside heatmapPainted.
    QCOMPARE(done.count(), 1);
    QCOMPARE(layerType(done.at(0).at(0)), int(HeatmapSnapshotGeneratorCommon::DurationOfStay));
    QCOMPARE(done.at(0).at(1).toByteArray(), url);
}

// Runs without a GUI application, since this test draws no pixmaps.
QTEST_GUILESS_MAIN(tst_CameraProxyObject)
#include "tst_cameraproxyobject.moc"
