// pluginserver: the host program of the report plug-in and its neighbours.

#include "BackupCommand.h"
#include "CheckCommand.h"
#include "ClientApiServer.h"
#include "ConsoleCommand.h"
#include "DemoRun.h"
#include "HostRuntime.h"
#include "IPluginObjectBase.h"
#include "ImportCountsCommand.h"
#include "NextRunsCommand.h"
#include "PastWindowCommand.h"
#include "PluginHost.h"
#include "PluginQuorvexCommon.h"
#include "PrivateDisplay.h"
#include "RequestCommand.h"
#include "ResendCommand.h"
#include "RunsCommand.h"
#include "ServiceManager.h"
#include "SignInCodes.h"
#include "UnixSignalWatcher.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <memory>

#include <unistd.h>

namespace {

// Printed to stdout for help, and to stderr after any usage error, which exits with status 2. The
// option descriptions here are the only user-facing list of what parseOptions accepts, so the two
// must be changed together by hand.
const char usageText[] = R"(Usage: pluginserver COMMAND [OPTIONS]

Hosts the report plug-in and the services it needs, on one data folder.

Commands:
  run                 Start the host and serve until SIGINT or SIGTERM.
  demo [--serve]      Start the host on a new data folder with the demo site,
                      seed a month of counts and heatmap samples, make three
                      reports at once, show what they delivered, and stop.
                      With --serve, end by printing the console's one-time
                      sign-in address and serve until SIGINT or SIGTERM.
  console             Print a one-time sign-in address of the web console of
                      the host serving the data folder (good once, for 10
                      minutes).
  request NAME [JSON | @FILE]
                      Send one request to the host serving the data folder and
                      print its replies as JSON. Exit status 0 when the last
                      reply's code is "0", 1 otherwise, 2 when no host answers.
  import-counts [--keep-unknown] FILE...
                      Import per-minute counter rows into the event database
                      (DIR/events.sqlite, or the PostgreSQL server of the
                      --site file's "eventDatabase"). CSV lines: camera id,
                      rule key,yyyy-MM-dd hh:mm (local time),value; an
                      optional header line. One transaction per file: a bad row stops that
                      file, reported as FILE:LINE, and nothing of it is kept.
                      A file with rows of a camera or rule key the site (the
                      demo site without --site) does not have is not kept
                      either; each such camera and rule key is named with its
                      row count. A row for a stored minute replaces it. Exit
                      status 1 if any file failed.
  runs [--subscription ID] [--failed]
                      The report runs recorded in the data folder, newest
                      first (at most 50): when, which subscription, what
                      started it, the data window, the outcome and the run id.
                      Reads DIR/runs.sqlite; no running host needed.
  runs show ID        One run whole: what was not made, its files (size,
                      SHA-256) and each target (export file, mail receiver)
                      with its result.
  resend ID           Send run ID's failed deliveries again from its kept
                      files: the export files not written, the mail to the
                      receivers it did not reach. Nothing is queried again;
                      the attempt is recorded with the run, which is printed.
                      Exit status 0 when every target took it, 1 otherwise,
                      2 when no host answers.
  report ID --day|--week|--month DATE
                      Run now the window subscription ID's daily, weekly or
                      monthly schedule reports for the day, week or month
                      holding DATE (yyyy-MM-dd), as its scheduled run did or
                      would have done; how a missed window is run later. The
                      run is recorded with the trigger "by hand" and printed.
                      Exit status 0 when it delivered, 1 otherwise, 2 when no
                      host answers.
  next-runs ID [--count N]
                      When each schedule of subscription ID runs next, with
                      the data window each run reports, as the running host's
                      task runner will run them.
  check               Try once, each within a time limit, every outside part
                      the host would use with the --site file: the site file,
                      the data folder (permissions, free space), the export
                      folder of each stored subscription, the SMTP server
                      (connects, TLS, signs in; sends nothing), the event
                      database (connects, schema version), each other station
                      (relay reachable, the secret's proof), the chart program
                      and the heatmap page. One line per check, with what to
                      do when it failed. Exit status 0 only when all passed.
  backup FILE         Write one archive of the data folder into FILE (readable
                      by its owner only: it holds the API token) while a host
                      may be serving it: the SQLite databases through SQLite's
                      online backup, the stored subscriptions, the kept files
                      of runs, the token; not logs/ nor public/. With --site,
                      an event database on PostgreSQL is named as left to its
                      own tools. The archive carries a SHA-256 checksum.
  restore FILE        Make the data folder --data DIR from the archive FILE.
                      The whole archive is checked first: a damaged one, or a
                      DIR that exists and is not empty, is refused before
                      anything is written.
  help                Show this text.

Options:
  --data DIR          The data folder: stored subscriptions (store/), logs
                      (logs/), public folders (public/), the client API's
                      address and token. run, request, resend, report,
                      next-runs: default ~/.local/share/pluginserver; demo: a
                      new folder under the temporary folder, or DIR if it is
                      new or empty.
  --port N            run, demo --serve: port of the client API and the console
                      (default 8642; 0 picks a free one). They listen on
                      127.0.0.1 unless the site file's "api" object says
                      otherwise (another address only with TLS).
  --serve             demo: leave the host serving, with its console.
  --reply-timeout S   run: seconds the client API waits for a request's final
                      reply before answering 504 (default 300).
  --subscription ID   runs: only the runs of this subscription.
  --failed            runs: only the runs that delivered nothing.
  --keep-unknown      import-counts: keep the rows of cameras and rule keys
                      the site does not have (for cameras it will have), still
                      naming them.
  --count N           next-runs: runs per schedule, 1 to 100 (default 5).
  --site FILE         run: the site file (this station, its counting areas,
                      the other stations); without it a one-station demo site.
                      import-counts: the site file whose "eventDatabase"
                      server takes the rows. check: the site file to try.
                      backup: names an event database server left out.
  -h, --help          Show this text.
  --version           Show the program's version.

Environment:
  PLUGINSERVER_STATION_SECRET
                 Secret shared by the site's stations (default: the site
                 file's secretFile); never logged or sent.
  PLUGINSERVER_API_TOKEN
                 Bearer token of the client API (default: made on first start
                 into DIR/api-token, readable by the owner only).
  PLUGINSERVER_SMTP_PASSWORD
                 Password of the site file's SMTP login (default: its
                 passwordFile); never logged.
  PLUGINSERVER_EVENTDB_PASSWORD
                 Password of the site file's event database server
                 (default: its passwordFile); never logged.
  KORBLOG_LEVEL  Highest log level written (default 3; 5 adds the Enter/Leave trace).
  KORBLOG_STDERR Set to 0 to keep the log off stderr (it still goes to DIR/logs).
  KORBLOG_ROTATE_BYTES  Size at which the log file is rotated (default 10 MB; 0 never).
  KORBLOG_ROTATE_FILES  Log files kept, the current one included (default 5).
  JOURNAL_STREAM Set by systemd when stderr is the journal: each stderr line
                 is then one entry with its level as the priority.
  NOTIFY_SOCKET  Set by systemd for a Type=notify unit: run says READY=1 once
                 it serves and STOPPING=1 when it stops.
  PUBLIC         Public folder of the reports (default DIR/public).
  DISPLAY        X display of the heatmap drawing pages. When unset, run and
                 demo start a private Xvfb and stop it when they end.
)";

QTextStream& out()
{
    // This is a function-local static, so it is built on the first call and shared afterwards.
    // Command output, usage text and the demo's story all go through this one stream and keep
    // their order. Qt::endl flushes it.
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err()
{
    // Same as out(), but for stderr. Errors, and the usage text after a bad argument, go here.
    static QTextStream stream(stderr);
    return stream;
}

// Everything parseOptions reads from the command line. main acts only when error is empty, and
// each command uses just the fields its own branch in main passes on.
struct Options
{
    // The first plain argument. When it is empty, main prints the usage to stderr and exits 2.
    QString command;
    // The arguments after the command, in order. parseOptions caps their count for each command.
    QStringList positional;
    // When empty, dataDirOf falls back to defaultDataDir(). demo makes a temporary folder instead,
    // and restore refuses to run without it.
    QString dataDir;
    // main makes this absolute, against the working directory, before passing it to run,
    // import-counts, check or backup.
    QString siteFile;
    // Only the runs command reads it.
    QString subscriptionId;
    // report: the schedule (as the run ledger names it) and the date whose window is run.
    QString pastSchedule;
    // Passed on as given; parseOptions does not check the yyyy-MM-dd form.
    QString pastDate;
    bool failedOnly = false;
    bool keepUnknown = false;
    bool serve = false;
    // Stays 0 when --count is absent, and next-runs receives that 0 unchanged. A parsed value is
    // always from 1 to MaxNextRunsCount.
    int count = 0;
    // A parsed value is from 0 to 65535. demo uses it only with --serve.
    int port = HostRuntime::DefaultApiPort;
    // When given, from 1 to 86400 seconds; otherwise 300.
    int replyTimeoutSeconds = 300;
    bool help = false;
    bool version = false;
    // The first parse error. parseOptions returns at once on most errors, so the later fields may
    // be left at their defaults.
    QString error;
};

// The value of a numeric option, or -1 when it is not a number in [minimum, maximum].
int numberOption(const QString& text, int minimum, int maximum)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    // Every minimum passed in is 0 or more, so -1 can never be a valid value. For example, "70000"
    // with 0 to 65535 gives -1, and so does "8x", because toInt fails on it.
    return ok && value >= minimum && value <= maximum ? value : -1;
}

// The options that take a text: where it goes, and what the error says is missing.
struct TextOption
{
    // Matched exactly. The "--name=value" form does not go through this table; only --data= has
    // its own branch in parseOptions.
    const char* name;
    // A pointer to member, so one branch of parseOptions can assign any of these fields through
    // options.*field.
    QString Options::*field;
    // Completes the error text; for example, "--site" with nothing after it gives "--site needs a
    // file".
    const char* needs;
};

// A linear search of the three-entry table. It returns a pointer into the static array, which
// stays valid for the program's life, or null when the argument takes no text.
const TextOption* textOption(const QString& argument)
{
    static const TextOption options[] = {
        { "--data", &Options::dataDir, "a folder" },
        { "--subscription", &Options::subscriptionId, "a subscription id" },
        { "--site", &Options::siteFile, "a file" },
    };
    for (const TextOption& option : options) {
        if (argument == QLatin1String(option.name))
            return &option;
    }
    return nullptr;
}

// Walks the arguments from index 1 in one pass, since index 0 is the program. An option with a
// value takes the next argument by advancing i. Most errors return at once with what was parsed so
// far. The positional checks after the loop set error without returning, so a later check can
// overwrite an earlier message. main calls this twice: first on raw argv to decide on a display,
// then on QCoreApplication::arguments().
Options parseOptions(const QStringList& arguments)
{
    Options options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Help and version only set flags and parsing goes on. A later bad option therefore still
        // produces an error, and main reports it before any help.
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            options.help = true;
        } else if (argument == QLatin1String("--version")) {
            options.version = true;
        } else if (const TextOption* option = textOption(argument)) {
            // The pre-increment moves i onto the value. When no argument is left, the error is set
            // and parsing stops.
            if (++i == arguments.size()) {
                options.error = QStringLiteral("%1 needs %2").arg(argument, QLatin1String(option->needs));
                return options;
            }
            // Assigns through the member pointer. When the option is repeated, the last value
            // wins.
            options.*(option->field) = arguments[i];
        } else if (argument == QLatin1String("--count")) {
            // ++i runs before the comparison, so a missing value gives -1, just as a number out of
            // range does, and both produce the same message.
            options.count = ++i < arguments.size()
                ? numberOption(arguments[i], 1, PluginQuorvexCommon::Request::MaxNextRunsCount)
                : -1;
            if (options.count < 0) {
                options.error = QStringLiteral("--count needs a number from 1 to %1")
                                    .arg(PluginQuorvexCommon::Request::MaxNextRunsCount);
                return options;
            }
        } else if (argument == QLatin1String("--day") || argument == QLatin1String("--week")
                   || argument == QLatin1String("--month")) {
            // Uses >= where the text-option branch uses ==. The effect is the same, because i was
            // at most size-1 before the increment.
            if (++i >= arguments.size()) {
                options.error = QStringLiteral("%1 needs a date as yyyy-MM-dd").arg(argument);
                return options;
            }
            // Turns the flag into the ledger's schedule name; for example, "--week D" gives
            // pastSchedule "weekly" and pastDate D. When more than one of these flags is given,
            // the last one wins.
            options.pastSchedule = argument == QLatin1String("--day")    ? QStringLiteral("daily")
                : argument == QLatin1String("--week")                   ? QStringLiteral("weekly")
                                                                         : QStringLiteral("monthly");
            options.pastDate = arguments[i];
        } else if (argument == QLatin1String("--failed")) {
            options.failedOnly = true;
        } else if (argument == QLatin1String("--keep-unknown")) {
            options.keepUnknown = true;
        } else if (argument == QLatin1String("--serve")) {
            options.serve = true;
        } else if (argument == QLatin1String("--port") || argument == QLatin1String("--reply-timeout")) {
            const bool isPort = argument == QLatin1String("--port");
            // The port must be 0 to 65535, and the reply timeout 1 to 86400 seconds. For example,
            // "--reply-timeout 0" is out of range and yields the timeout message.
            const int value = ++i < arguments.size() ? numberOption(arguments[i], isPort ? 0 : 1, isPort ? 65535 : 86400)
                                                     : -1;
            if (value < 0) {
                options.error = isPort ? QStringLiteral("--port needs a port number from 0 to 65535")
                                       : QStringLiteral("--reply-timeout needs a number of seconds from 1 to 86400");
                return options;
            }
            (isPort ? options.port : options.replyTimeoutSeconds) = value;
        } else if (argument.startsWith(QLatin1String("--data="))) {
            // mid(7) drops the seven characters of "--data=", so "--data=/srv/x" gives "/srv/x".
            options.dataDir = argument.mid(7);
        } else if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1 && options.positional.isEmpty()) {
            options.error = QStringLiteral("unknown option %1").arg(argument);
            return options;
        } else if (options.command.isEmpty()) {
            options.command = argument;
        } else {
            options.positional.append(argument);
        }
    }
    // Caps the positionals per command. request and runs take two (NAME and JSON, or "show ID").
    // next-runs, resend, report, backup and restore take one. import-counts takes any number,
    // since arguments.size() is more than can occur. Every other command takes none.
    int maxPositional = options.command == QLatin1String("request") || options.command == QLatin1String("runs") ? 2 : 0;
    if (options.command == QLatin1String("next-runs") || options.command == QLatin1String("resend")
        || options.command == QLatin1String("report") || options.command == QLatin1String("backup")
        || options.command == QLatin1String("restore"))
        maxPositional = 1;
    if (options.command == QLatin1String("import-counts"))
        maxPositional = int(arguments.size());
    // value(maxPositional) names the first argument over the cap; for example, "resend a b" gives
    // "unexpected argument b".
    if (options.positional.size() > maxPositional)
        options.error = QStringLiteral("unexpected argument %1").arg(options.positional.value(maxPositional));
    // runs accepts either nothing or exactly "show ID". This message replaces the one above; "runs
    // show" and "runs list" both end here.
    if (options.command == QLatin1String("runs") && !options.positional.isEmpty()
        && (options.positional[0] != QLatin1String("show") || options.positional.size() != 2))
        options.error = QStringLiteral("runs takes no argument but \"show ID\"");
    // help as a command acts like -h. Its cap of 0 still applies, so "help x" is an error.
    if (options.command == QLatin1String("help"))
        options.help = true;
    return options;
}

void printPlugins(const PluginHost& host)
{
    // One line per plug-in the host found, with its path relative to the working directory. A
    // plug-in that failed to start is only reported here, not treated as an error.
    for (const PluginHost::Plugin& plugin : host.plugins()) {
        out() << "loaded " << plugin.className << " (" << plugin.pluginId << ") from "
              << QDir::current().relativeFilePath(plugin.filePath) << ": "
              << (plugin.started ? "started" : "failed to start") << Qt::endl;
    }
}

// Prepares the process and starts a host with settings; null, with the reason printed, when it
// cannot start.
std::unique_ptr<HostRuntime> startHost(const HostRuntime::Settings& settings)
{
    // Runs before the HostRuntime is constructed, so whatever it prepares from the data folder and
    // install root is in place for the constructor and for start().
    HostRuntime::prepareEnvironment(settings.dataDir, settings.installRoot);
    auto host = std::make_unique<HostRuntime>(settings);
    QString error;
    // On failure, the reason is printed and the new host is destroyed as this function returns
    // null.
    if (!host->start(&error)) {
        err() << "pluginserver: " << error << Qt::endl;
        return nullptr;
    }
    // Printed only after a successful start.
    printPlugins(host->plugins());
    return host;
}

QString defaultDataDir()
{
    // GenericDataLocation is ~/.local/share on Linux, which gives ~/.local/share/pluginserver.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/pluginserver");
}

// The folder --data names, or the default one; absolute.
QString dataDirOf(const Options& options)
{
    // absolutePath resolves a relative --data against the working directory at this moment. It
    // does not check that the folder exists.
    return QDir(options.dataDir.isEmpty() ? defaultDataDir() : options.dataDir).absolutePath();
}

// Serves until SIGINT or SIGTERM.
void serveUntilStopped()
{
    // Lives on this stack frame, so the signal connection lasts exactly as long as the event loop
    // below.
    UnixSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, qApp, [](int signalNumber) {
        out() << "signal " << signalNumber << ": stopping" << Qt::endl;
        // Tells the service manager first, then quits the loop. exec returns, and the caller stops
        // the host.
        ServiceManager::notifyStopping();
        QCoreApplication::quit();
    });
    // Blocks until quit(); its return value is not used.
    QApplication::exec();
}

// Serves one data folder. It builds the settings from the options, starts the host, prints where
// it listens, announces readiness and runs until a signal. It returns 1 only when the host does
// not start.
int runHost(const Options& options)
{
    HostRuntime::Settings settings;
    settings.dataDir = dataDirOf(options);
    // Helpers are located from the executable's folder, not from the working directory.
    settings.installRoot = QCoreApplication::applicationDirPath();
    settings.apiPort = options.port;
    settings.replyTimeoutSeconds = options.replyTimeoutSeconds;
    if (!options.siteFile.isEmpty())
        settings.siteFile = QFileInfo(options.siteFile).absoluteFilePath();
    const std::unique_ptr<HostRuntime> started = startHost(settings);
    if (!started)
        return 1;
    HostRuntime& host = *started;
    // The client API and the console share this base address: requests go under /api/v1/requests,
    // and the console is served at its root.
    const QString apiUrl = host.api()->address().url();
    out() << "client API on " << apiUrl << "/api/v1/requests" << Qt::endl;
    out() << "console on " << apiUrl << "/ (sign in with: pluginserver console --data " << settings.dataDir << ")"
          << Qt::endl;
    // A relay port of 0 means this station does not listen for other stations, and the line is
    // skipped.
    if (host.relayPort() != 0)
        out() << "station \"" << host.site().stationName << "\" listens for stations on port " << host.relayPort()
              << Qt::endl;
    out() << "serving data folder " << settings.dataDir << "; stop with Ctrl+C" << Qt::endl;
    // Readiness is announced only after start() succeeded and the addresses were printed.
    ServiceManager::notifyReady(QStringLiteral("serving %1 on %2").arg(settings.dataDir, apiUrl));
    serveUntilStopped();
    // Stops the host while it is still alive; the unique_ptr destroys it when the function
    // returns.
    host.stop();
    return 0;
}

// dataDir is taken by value because it is rewritten here. Returns 0 when every demo report was
// delivered. Returns 1 when the host or report plug-in fails to start or a delivery failed, and 2
// when the given folder already has content.
int runDemo(QString dataDir, bool serve, int port)
{
    if (dataDir.isEmpty()) {
        // The XXXXXX is replaced by a unique suffix, so each demo gets its own folder.
        QTemporaryDir fresh(QDir::tempPath() + QStringLiteral("/pluginserver-demo-XXXXXX"));
        if (!fresh.isValid()) {
            err() << "pluginserver: cannot create a data folder: " << fresh.errorString() << Qt::endl;
            return 1;
        }
        // Keeps the folder after fresh goes out of scope, so the follow-up commands printed below
        // can still use it.
        fresh.setAutoRemove(false);
        dataDir = fresh.path();
    } else if (QDir(dataDir).exists() && !QDir(dataDir).isEmpty()) {
        err() << "pluginserver: demo needs a new or empty data folder; " << dataDir << " is not empty" << Qt::endl;
        return 2;
    }
    // Made absolute so the printed follow-up commands work from any working directory.
    dataDir = QDir(dataDir).absolutePath();
    out() << "demo data folder: " << dataDir << Qt::endl;
    // The demo tells its own story; the log goes to its file unless asked for on stderr.
    if (qEnvironmentVariableIsEmpty("KORBLOG_STDERR"))
        qputenv("KORBLOG_STDERR", "0");

    HostRuntime::Settings settings;
    settings.dataDir = dataDir;
    settings.installRoot = QCoreApplication::applicationDirPath();
    // -1 when not serving; host.api() is used below only when serving, at the given port, 0
    // included.
    settings.apiPort = serve ? port : -1;
    const std::unique_ptr<HostRuntime> started = startHost(settings);
    if (!started)
        return 1;
    HostRuntime& host = *started;
    // An immediately invoked lambda that looks up the report plug-in by its id. A plug-in that is
    // absent and one that did not start both give false.
    const bool reportPluginStarted = [&host] {
        for (const PluginHost::Plugin& plugin : host.plugins().plugins())
            if (plugin.pluginId == QLatin1String(PluginQuorvexCommon::PluginId))
                return plugin.started;
        return false;
    }();
    if (!reportPluginStarted) {
        err() << "pluginserver: the report plug-in did not start; see " << dataDir << "/logs/pluginserver.log"
              << Qt::endl;
        return 1;
    }
    // DemoRun gets the shared streams, so its lines and the ones printed here come out in order.
    const bool delivered = DemoRun(host, out(), err()).run();
    // Without --serve, the host is stopped before the ledger is printed. The listing reads the
    // data folder directly, as the runs command does without a host.
    if (!serve)
        host.stop();
    // What each run delivered, as the ledger kept it.
    out() << "the run ledger (pluginserver runs --data " << dataDir << "):" << Qt::endl;
    // An empty positional list, no subscription filter and failedOnly false give the same listing
    // as "pluginserver runs". Its exit status is ignored; the demo's result is delivered.
    runRunsCommand(dataDir, {}, QString(), false, out(), err());
    out() << (delivered ? "demo finished: every report was delivered" : "demo finished with failures") << Qt::endl;
    if (serve) {
        // LifetimeSeconds / 60 gives whole minutes; for example, 600 seconds prints 10.
        out() << "the console of the demo (this address signs in once, within "
              << SignInCodes::LifetimeSeconds / 60 << " minutes; a new one: pluginserver console --data " << dataDir
              << "):" << Qt::endl
              << consoleSignInAddress(host.api()->address().url(), host.api()->issueSignInCode()) << Qt::endl
              << "serving data folder " << dataDir << "; stop with Ctrl+C" << Qt::endl;
        serveUntilStopped();
        host.stop();
    } else {
        out() << "to look at it in the web console: pluginserver run --data " << dataDir
              << ", then pluginserver console --data " << dataDir << " (or run the demo with --serve)" << Qt::endl;
    }
    return delivered ? 0 : 1;
}

// run and demo draw heatmaps in browser pages, which cannot be made off-screen: without a
// display they bring their own. A QT_QPA_PLATFORM other than xcb is the caller's choice.
void provideDisplay(const Options& options, PrivateDisplay& display)
{
    // Only a run or demo command that parsed without error draws heatmaps. Help or a parse error
    // skips this, because main will only print and exit.
    const bool drawsHeatmaps = options.error.isEmpty() && !options.help
        && (options.command == QLatin1String("run") || options.command == QLatin1String("demo"));
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // Leaves things alone for other commands, when DISPLAY is already set, or when the caller
    // chose a platform other than xcb.
    if (!drawsHeatmaps || !qEnvironmentVariableIsEmpty("DISPLAY") || !(platform.isEmpty() || platform == "xcb"))
        return;
    QString error;
    if (display.start(&error)) {
        // Because the platform is now set, main below does not switch to offscreen, which it does
        // only when QT_QPA_PLATFORM is unset.
        qputenv("QT_QPA_PLATFORM", "xcb");
        out() << "private X display " << display.display() << " (Xvfb process " << display.processId() << ")"
              << Qt::endl;
        return;
    }
    // Not fatal: both variables are still unset, so main then picks offscreen and the program goes
    // on.
    err() << "pluginserver: " << error
          << "; going on off-screen: heatmap snapshots cannot be drawn, counting reports still work" << Qt::endl;
}

} // namespace

// The order matters: first the display, then the environment before the QApplication, then the
// real parse and dispatch by command. Usage errors exit with 2; each command returns its own
// status.
int main(int argc, char* argv[])
{
    // Before the QApplication, which connects to the display; declared first, so the display
    // outlives the application.
    PrivateDisplay privateDisplay;
    {
        // QCoreApplication::arguments() is not available before the QApplication exists, so argv
        // is converted by hand here. Errors from this early parse are reported by the second
        // parse.
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        // The parsed options are thrown away; only the display decision uses them.
        provideDisplay(parseOptions(arguments), privateDisplay);
    }
    // Qt wants a private runtime folder, for the host and for the programs it starts; a
    // service started without a login session has none.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        // Named after the effective uid, so each user gets a folder of their own; for example, uid
        // 1000 gives pluginserver-runtime-1000 under the temporary folder.
        const QString runtimeDir = QDir::tempPath() + QStringLiteral("/pluginserver-runtime-") + QString::number(geteuid());
        // Owner-only permissions. The variable is set only when both creating and restricting the
        // folder succeed; otherwise it stays unset.
        if (QDir().mkpath(runtimeDir)
            && QFile::setPermissions(runtimeDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir));
    }
    // The browser's sandbox refuses to run as root.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // A server has no screen; drawing happens off-screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must be set before the QApplication is constructed, which Qt requires for shared OpenGL
    // contexts, as its web engine uses them.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pluginserver"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PLUGINSERVER_VERSION));

    // Parsed again from the application's argument list; this is the parse whose errors and fields
    // are used.
    const Options options = parseOptions(QCoreApplication::arguments());
    if (!options.error.isEmpty()) {
        // The error comes first, then the usage, all on stderr.
        err() << "pluginserver: " << options.error << "\n\n" << usageText;
        return 2;
    }
    // --version wins over help and over any command; for example, "run --version" prints the
    // version and does not serve.
    if (options.version) {
        out() << "pluginserver " << QCoreApplication::applicationVersion() << Qt::endl;
        return 0;
    }
    // With --help or the help command, the usage goes to stdout and the exit status is 0. With no
    // command at all, it goes to stderr and the status is 2.
    if (options.help || options.command.isEmpty()) {
        (options.help ? out() : err()) << usageText;
        return options.help ? 0 : 2;
    }
    if (options.command == QLatin1String("run"))
        return runHost(options);
    if (options.command == QLatin1String("demo"))
        return runDemo(options.dataDir, options.serve, options.port);
    if (options.command == QLatin1String("console"))
        return runConsoleCommand(dataDirOf(options), out(), err());
    if (options.command == QLatin1String("import-counts")) {
        // A relative site path is resolved here, against the working directory; an empty one stays
        // empty.
        const QString siteFile = options.siteFile.isEmpty() ? QString() : QFileInfo(options.siteFile).absoluteFilePath();
        return runImportCounts(dataDirOf(options), siteFile, options.positional, out(), err(), options.keepUnknown,
                               STDERR_FILENO);
    }
    if (options.command == QLatin1String("request")) {
        if (options.positional.isEmpty()) {
            err() << "pluginserver: request needs a request name\n\n" << usageText;
            return 2;
        }
        // value(1) is empty when no JSON or @FILE was given.
        return runRequestCommand(dataDirOf(options), options.positional[0], options.positional.value(1), out(), err());
    }
    if (options.command == QLatin1String("runs"))
        return runRunsCommand(dataDirOf(options), options.positional, options.subscriptionId, options.failedOnly, out(),
                              err());
    if (options.command == QLatin1String("resend")) {
        if (options.positional.isEmpty()) {
            err() << "pluginserver: resend needs a run id\n\n" << usageText;
            return 2;
        }
        return runResendCommand(dataDirOf(options), options.positional[0], out(), err());
    }
    if (options.command == QLatin1String("report")) {
        // An empty pastSchedule means none of --day, --week or --month was given.
        if (options.positional.isEmpty() || options.pastSchedule.isEmpty()) {
            err() << "pluginserver: report needs a subscription id and --day, --week or --month DATE\n\n" << usageText;
            return 2;
        }
        return runPastWindowCommand(dataDirOf(options), options.positional[0], options.pastSchedule, options.pastDate,
                                    out(), err());
    }
    if (options.command == QLatin1String("check")) {
        const QString siteFile = options.siteFile.isEmpty() ? QString() : QFileInfo(options.siteFile).absoluteFilePath();
        // check writes all its lines to stdout and gets the executable's folder as well.
        return runCheck(dataDirOf(options), siteFile, QCoreApplication::applicationDirPath(), out());
    }
    if (options.command == QLatin1String("backup") || options.command == QLatin1String("restore")) {
        // restore needs an explicit --data, so the default data folder is never restored into.
        // backup accepts the default.
        if (options.positional.isEmpty() || (options.command == QLatin1String("restore") && options.dataDir.isEmpty())) {
            err() << "pluginserver: " << options.command << " needs an archive file"
                  << (options.command == QLatin1String("restore") ? " and --data DIR" : "") << "\n\n" << usageText;
            return 2;
        }
        // The argument order differs between the two: restore takes the archive and then the
        // folder, backup the folder and then the archive.
        if (options.command == QLatin1String("restore"))
            return runRestore(options.positional[0], dataDirOf(options), out(), err(), STDERR_FILENO);
        const QString siteFile = options.siteFile.isEmpty() ? QString() : QFileInfo(options.siteFile).absoluteFilePath();
        return runBackup(dataDirOf(options), options.positional[0], siteFile, out(), err(), STDERR_FILENO);
    }
    if (options.command == QLatin1String("next-runs")) {
        if (options.positional.isEmpty()) {
            err() << "pluginserver: next-runs needs a subscription id\n\n" << usageText;
            return 2;
        }
        // options.count is 0 when --count was absent.
        return runNextRunsCommand(dataDirOf(options), options.positional[0], options.count, out(), err());
    }
    // Any other word given as a command ends here, even when its options parsed.
    err() << "pluginserver: unknown command " << options.command << "\n\n" << usageText;
    return 2;
}
