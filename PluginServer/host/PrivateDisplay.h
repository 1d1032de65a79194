#pragma once

#include <QString>

// An X server of the host's own (Xvfb) for a machine without a display: the browser pages that
// draw heatmaps cannot be made off-screen. It runs in a process group of its own, so a Ctrl+C
// meant for the host does not take the display away under it, and it stops with this object,
// or with the host if the host dies first.
class PrivateDisplay
{
public:
    explicit PrivateDisplay(const QString& program = QStringLiteral("Xvfb"));
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Starts the server on a free display number and points DISPLAY at it. Must come before
    // the QApplication, which connects to the display when it is made.
    bool start(QString* error, int timeoutMs = 15000);
    // The QApplication must be gone by then: Qt ends a process whose display goes away.
    void stop();

    bool isRunning() const { return m_pid > 0; }
    QString display() const { return m_display; }
    qint64 processId() const { return m_pid; }

private:
    QString failure(const QString& what) const;
    // Why the server gave no display number; reaps it when it has already ended.
    QString startFailure(const QString& executable, const QByteArray& answer, bool closed, int timeoutMs);
    void closeLog();

    QString m_program;
    qint64 m_pid = 0;
    QString m_display;
    int m_logFd = -1; // the server's own output, for the message when it fails to start
};
