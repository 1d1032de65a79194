// pluginserver: the host program of the report plug-in and its neighbours.

#include "HostRuntime.h"
#include "IPluginObjectBase.h"
#include "PluginQuorvexCommon.h"
#include "UnixSignalWatcher.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

// Printed to stdout for help, and to stderr after any usage error.
const char usageText[] = R"(Usage: pluginserver COMMAND [OPTIONS]

Hosts the report plug-in and the services it needs, on one data folder.

Commands:
  run    Start the host and serve until SIGINT or SIGTERM.
  demo   Start the host on a new data folder, show what it loaded, and stop.
  help   Show this text.

Options:
  --data DIR   The data folder: stored subscriptions (store/), logs (logs/),
               public folders (public/). run: default ~/.local/share/pluginserver;
               demo: a new folder under the temporary folder, or DIR if it is empty.
  -h, --help   Show this text.

Environment:
  KORBLOG_LEVEL  Highest log level written (default 3; 5 adds the Enter/Leave trace).
  KORBLOG_STDERR Set to 0 to keep the log off stderr (it still goes to DIR/logs).
  PUBLIC         Public folder of the reports (default DIR/public).
)";

// One stream per process, so output from every caller shares a single buffer and Qt::endl flushes
// it.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

// error is set at the first bad argument, and parsing stops there.
struct Options
{
    QString command;
    QString dataDir;
    bool help = false;
    QString error;
};

// arguments[0] is the program, so parsing starts at 1. When --data is given more than once, the
// last one wins.
Options parseOptions(const QStringList& arguments)
{
    Options options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            options.help = true;
        } else if (argument == QLatin1String("--data")) {
            // A trailing "--data" with no value is an error, not an empty folder.
            if (++i == arguments.size()) {
                options.error = QStringLiteral("--data needs a folder");
                return options;
            }
            options.dataDir = arguments[i];
        } else if (argument.startsWith(QLatin1String("--data="))) {
            // This skips the 7 characters of "--data=", so "--data=/tmp/x" gives "/tmp/x".
            options.dataDir = argument.mid(7);
        } else if (argument.startsWith(QLatin1Char('-'))) {
            options.error = QStringLiteral("unknown option %1").arg(argument);
            return options;
        } else if (options.command.isEmpty()) {
            options.command = argument;
        } else {
            options.error = QStringLiteral("unexpected argument %1").arg(argument);
            return options;
        }
    }
    if (options.command == QLatin1String("help"))
        options.help = true;
    return options;
}

// Paths are shown relative to the working folder, which prepareEnvironment has set to the install
// root.
void printPlugins(const PluginHost& host)
{
    for (const PluginHost::Plugin& plugin : host.plugins()) {
        out() << "loaded " << plugin.className << " (" << plugin.pluginId << ") from "
              << QDir::current().relativeFilePath(plugin.filePath) << ": "
              << (plugin.started ? "started" : "failed to start") << Qt::endl;
    }
}

int runHost(const QString& dataDir)
{
    // This must come before anything logs, and before start, which reads PUBLIC.
    HostRuntime::prepareEnvironment(dataDir, QCoreApplication::applicationDirPath());
    HostRuntime host(dataDir, QCoreApplication::applicationDirPath());
    QString error;
    if (!host.start(&error)) {
        err() << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    printPlugins(host.plugins());
    out() << "serving data folder " << dataDir << "; stop with Ctrl+C" << Qt::endl;

    UnixSignalWatcher signals;
    // The lambda only asks the event loop to quit, so the actual shutdown runs after exec returns.
    QObject::connect(&signals, &UnixSignalWatcher::terminationRequested, qApp, [](int signalNumber) {
        out() << "signal " << signalNumber << ": stopping" << Qt::endl;
        QCoreApplication::quit();
    });
    QApplication::exec();
    // stop is called here, while QApplication still exists, rather than being left to the
    // destructor.
    host.stop();
    return 0;
}

int runDemo(QString dataDir)
{
    if (dataDir.isEmpty()) {
        // The trailing XXXXXX is replaced with a unique suffix.
        QTemporaryDir fresh(QDir::tempPath() + QStringLiteral("/pluginserver-demo-XXXXXX"));
        if (!fresh.isValid()) {
            err() << "pluginserver: cannot create a data folder: " << fresh.errorString() << Qt::endl;
            return 1;
        }
        // The folder outlives the demo so its logs and store can be inspected afterwards.
        fresh.setAutoRemove(false);
        dataDir = fresh.path();
    } else if (QDir(dataDir).exists() && !QDir(dataDir).isEmpty()) {
        err() << "pluginserver: demo needs a new or empty data folder; " << dataDir << " is not empty" << Qt::endl;
        return 2;
    }
    dataDir = QDir(dataDir).absolutePath();
    out() << "demo data folder: " << dataDir << Qt::endl;

    HostRuntime::prepareEnvironment(dataDir, QCoreApplication::applicationDirPath());
    HostRuntime host(dataDir, QCoreApplication::applicationDirPath());
    QString error;
    if (!host.start(&error)) {
        err() << "pluginserver: " << error << Qt::endl;
        return 1;
    }
    printPlugins(host.plugins());
    // Let whatever the plug-ins queued at start-up run once before stopping.
    QCoreApplication::processEvents();
    // The report plug-in is found by its id. If it is missing or did not start, the demo fails.
    const bool reportPluginStarted = [&host] {
        for (const PluginHost::Plugin& plugin : host.plugins())
            if (plugin.pluginId == QLatin1String(PluginQuorvexCommon::PluginId))
                return plugin.started;
        return false;
    }();
    host.stop();
    out() << "stopped; the report plug-in " << (reportPluginStarted ? "ran" : "did not start") << Qt::endl;
    return reportPluginStarted ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // A server has no screen; drawing happens off-screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // This attribute only takes effect when it is set before the QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pluginserver"));

    const Options options = parseOptions(QCoreApplication::arguments());
    if (!options.error.isEmpty()) {
        err() << "pluginserver: " << options.error << "\n\n" << usageText;
        return 2;
    }
    // With no command, the usage text goes to stderr and the exit code is 2. An explicit help
    // request goes to stdout and exits with 0.
    if (options.help || options.command.isEmpty()) {
        (options.help ? out() : err()) << usageText;
        return options.help ? 0 : 2;
    }
    if (options.command == QLatin1String("run")) {
        // The default is ~/.local/share/pluginserver on a typical Linux setup.
        const QString dataDir = options.dataDir.isEmpty()
            ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/pluginserver")
            : options.dataDir;
        // The path is made absolute before prepareEnvironment changes the working folder, so a
        // relative --data still means the folder the user gave.
        return runHost(QDir(dataDir).absolutePath());
    }
    if (options.command == QLatin1String("demo"))
        return runDemo(options.dataDir);
    // Exit code 2 marks usage errors throughout, and 1 marks a host that failed to start.
    err() << "pluginserver: unknown command " << options.command << "\n\n" << usageText;
    return 2;
}
