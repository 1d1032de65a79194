#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// Sends a test process's log into a temporary folder and reads back what was written. The
// logging library reads its settings once, when the process first logs: start() belongs in
// initTestCase, before anything logs.
class LogCapture
{
public:
    bool start(const QByteArray& level = "3")
    {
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
        const QDir dir(m_dir.path());
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromLocal8Bit(file.readAll());
        }
        return text;
    }

private:
    QTemporaryDir m_dir;
};
