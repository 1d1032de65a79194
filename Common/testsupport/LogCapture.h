#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

// Sends a test process's log into a temporary folder and reads back what was written. The
// logging library reads its settings once, when the process first logs: start() belongs in
// initTestCase, before anything logs. A test that links a module which logs while the program
// starts (the plug-in's modules register their log modules then) puts
// LOG_CAPTURE_FROM_PROGRAM_START in its source, and start() then reads that capture.
class LogCapture
{
public:
    bool start(const QByteArray& level = "3")
    {
        if (!earlyDir().isEmpty())
            return true;
        if (!m_dir.isValid())
            return false;
        qunsetenv("KORBLOG_LIBRARY");
        qputenv("KORBLOG_DIR", QFile::encodeName(m_dir.path()));
        qputenv("KORBLOG_LEVEL", level);
        return true;
    }

    QString text() const
    {
        QString text;
        const QDir dir(earlyDir().isEmpty() ? m_dir.path() : earlyDir());
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromLocal8Bit(file.readAll());
        }
        return text;
    }

    // Runs before the program's static initialisers; removes its folder at exit.
    static void startAtProgramStart()
    {
        static char dir[] = "/tmp/logcapture-XXXXXX";
        if (!mkdtemp(dir))
            return;
        earlyDir() = QString::fromLocal8Bit(dir);
        unsetenv("KORBLOG_LIBRARY");
        setenv("KORBLOG_DIR", dir, 1);
        setenv("KORBLOG_LEVEL", "3", 1);
        std::atexit([] { QDir(earlyDir()).removeRecursively(); });
    }

private:
    static QString& earlyDir()
    {
        static QString dir;
        return dir;
    }

    QTemporaryDir m_dir;
};

#define LOG_CAPTURE_FROM_PROGRAM_START                                                                                 \
    __attribute__((constructor(101))) static void logCaptureFromProgramStart()                                        \
    {                                                                                                                  \
        LogCapture::startAtProgramStart();                                                                             \
    }
