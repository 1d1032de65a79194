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
};

void tst_PluginHost::acceptsOnlyPluginsOfThisHost()
{
    QTemporaryDir dir;
    const QString pluginDir = dir.path() + "/plugins";
    QDir().mkpath(pluginDir);
    for (const char* path : { GOOD_PLUGIN, WRONG_IID_PLUGIN, NO_ID_PLUGIN })
        QVERIFY(QFile::copy(path, pluginDir + '/' + QFileInfo(path).fileName()));
    QFile notALibrary(pluginDir + "/libbroken.so");
    QVERIFY(notALibrary.open(QIODevice::WriteOnly));
    notALibrary.write("not an ELF file");
    notALibrary.close();

    const QString notes = dir.path() + "/notes";
    qputenv("FIXTURE_PLUGIN_LOG", notes.toLocal8Bit());
    FrameworkTools tools;
    {
        PluginHost host(&tools);
        QCOMPARE(host.loadFolder(pluginDir), 1);
        QCOMPARE(host.plugins().size(), 1);
        QCOMPARE(host.plugins().first().pluginId, QString("FIXTURE0000000000000000000000GOOD"));
        QCOMPARE(host.plugins().first().className, QString("GoodPlugin"));
        QVERIFY(host.plugins().first().started);
        QVERIFY(host.plugin("FIXTURE0000000000000000000000GOOD"));
        QVERIFY(!host.plugin("FIXTURE000000000000000000000WRONG"));
    }
    QFile file(notes);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Only the accepted plug-in was created, started, and destroyed when the host went.
    QCOMPARE(file.readAll(), QByteArray("GoodPlugin started\nGoodPlugin destroyed\n"));
}

QTEST_GUILESS_MAIN(tst_PluginHost)
#include "tst_pluginhost.moc"
