// The plug-in loader: which libraries of a folder it accepts, and the lifecycle it gives them.

#include "FrameworkTools.h"
#include "PluginHost.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_PluginHost : public QObject
{
    Q_OBJECT

private slots:
    void acceptsOnlyPluginsOfThisHost();
    void recordsEachLibraryByReason_data();
    void recordsEachLibraryByReason();
};

namespace {

// Copies the libraries into a new folder under dir, a file of text for each empty path.
QString pluginFolder(const QTemporaryDir& dir, const QStringList& libraries)
{
    const QString folder = dir.path() + "/plugins";
    QDir().mkpath(folder);
    int index = 0;
    // A library path keeps its file name without its first three characters. For example, index 0
    // and "libgood.so" give "lib0-good.so", and an empty path gives "lib0-broken.so".
    for (const QString& library : libraries) {
        // Numbered names keep the folder's order the table's order.
        const QString target = QString("%1/lib%2-%3").arg(folder).arg(index++).arg(
            library.isEmpty() ? QString("broken.so") : QFileInfo(library).fileName().mid(3));
        // Any failed write or copy returns an empty string, which the caller checks before
        // loading.
        if (library.isEmpty()) {
            QFile file(target);
            if (!file.open(QIODevice::WriteOnly) || file.write("not an ELF file") < 0)
                return QString();
        } else if (!QFile::copy(library, target)) {
            return QString();
        }
    }
    return folder;
}

} // namespace

void tst_PluginHost::acceptsOnlyPluginsOfThisHost()
{
    QTemporaryDir dir;
    const QString pluginDir = dir.path() + "/plugins";
    QDir().mkpath(pluginDir);
    // The three fixture libraries come from paths given as macros; each is copied under its own
    // file name.
    for (const char* path : { GOOD_PLUGIN, WRONG_IID_PLUGIN, NO_ID_PLUGIN })
        QVERIFY(QFile::copy(path, pluginDir + '/' + QFileInfo(path).fileName()));
    // A file that is no library must be passed over without stopping the load of the others.
    QFile notALibrary(pluginDir + "/libbroken.so");
    QVERIFY(notALibrary.open(QIODevice::WriteOnly));
    notALibrary.write("not an ELF file");
    notALibrary.close();

    const QString notes = dir.path() + "/notes";
    // The notes file read back at the end is named through this variable; the fixture plug-ins
    // write their lifecycle lines there.
    qputenv("FIXTURE_PLUGIN_LOG", notes.toLocal8Bit());
    FrameworkTools tools;
    {
        PluginHost host(&tools);
        // loadFolder returns the number of plug-ins accepted: one of the four files.
        QCOMPARE(host.loadFolder(pluginDir), 1);
        QCOMPARE(host.plugins().size(), 1);
        QCOMPARE(host.plugins().front().pluginId, QString("FIXTURE0000000000000000000000GOOD"));
        QCOMPARE(host.plugins().front().className, QString("GoodPlugin"));
        QVERIFY(host.plugins().front().started);
        QVERIFY(host.plugin("FIXTURE0000000000000000000000GOOD"));
        // The refused wrong-interface library must not be reachable by its id.
        QVERIFY(!host.plugin("FIXTURE000000000000000000000WRONG"));
    }
    QFile file(notes);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Only the accepted plug-in was created, started, and destroyed when the host went.
    QCOMPARE(file.readAll(), QByteArray("GoodPlugin started\nGoodPlugin destroyed\n"));
}

// Only the last library's record is checked. In "same-id-twice" the first copy starts and the
// second is refused for its duplicate id.
void tst_PluginHost::recordsEachLibraryByReason_data()
{
    QTest::addColumn<QStringList>("libraries"); // copied in this order; "" is a file that is no library
    QTest::addColumn<int>("state");             // of the last library's record
    QTest::addColumn<QString>("error");         // a part of its error

    QTest::newRow("started") << QStringList { GOOD_PLUGIN } << int(PluginHost::LoadRecord::Started) << "";
    QTest::newRow("not-a-library") << QStringList { "" } << int(PluginHost::LoadRecord::Refused) << "not a plug-in";
    QTest::newRow("other-interface") << QStringList { WRONG_IID_PLUGIN } << int(PluginHost::LoadRecord::Refused)
                                     << "interface id";
    QTest::newRow("no-plugin-id") << QStringList { NO_ID_PLUGIN } << int(PluginHost::LoadRecord::Refused)
                                  << "no PluginID";
    QTest::newRow("same-id-twice") << QStringList { GOOD_PLUGIN, GOOD_PLUGIN } << int(PluginHost::LoadRecord::Refused)
                                   << "already loaded";
}

void tst_PluginHost::recordsEachLibraryByReason()
{
    QFETCH(QStringList, libraries);
    QFETCH(int, state);
    QFETCH(QString, error);

    QTemporaryDir dir;
    const QString folder = pluginFolder(dir, libraries);
    QVERIFY(!folder.isEmpty());
    qputenv("FIXTURE_PLUGIN_LOG", (dir.path() + "/notes").toLocal8Bit());
    FrameworkTools tools;
    PluginHost host(&tools);
    host.loadFolder(folder);

    // There is one record per file in the folder, refused ones included.
    QCOMPARE(int(host.loadRecords().size()), libraries.size());
    const PluginHost::LoadRecord& last = host.loadRecords().back();
    // The last record must belong to the last file in name order, which holds only if loadFolder
    // goes through the files in that order.
    QCOMPARE(QFileInfo(last.filePath).fileName(), QDir(folder).entryList(QDir::Files, QDir::Name).last());
    QCOMPARE(int(last.state), state);
    // An empty expected error means the record must carry no error at all.
    if (error.isEmpty())
        QVERIFY2(last.error.isEmpty(), qPrintable(last.error));
    else
        QVERIFY2(last.error.contains(error), qPrintable(last.error));
}

QTEST_GUILESS_MAIN(tst_PluginHost)
#include "tst_pluginhost.moc"
