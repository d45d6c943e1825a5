#pragma once

#include <QProcess>
#include <QString>
#include <memory>

// A private X display with a system tray, for running the real agent in a test: Xvfb picks a free
// display number itself (-displayfd), and trayer provides the notification area that the agent's
// tray icon docks into. Both processes end with the object.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts Xvfb and the tray and waits (at most 20 s) until the tray has mapped its window.
    // Returns false, with the reason in error(), when either cannot be started.
    bool start();
    void stop();

    QString display() const { return m_display; } // ":N"
    QString error() const { return m_error; }

    // Runs an X client (xdotool, import, ...) on this display and returns its standard output;
    // *ok tells whether it ran and exited with 0.
    QByteArray runClient(const QString& program, const QStringList& args, bool* ok = nullptr,
                         int timeoutMs = 20000) const;

private:
    std::unique_ptr<QProcess> m_xvfb;
    std::unique_ptr<QProcess> m_tray;
    QString m_display;
    QString m_error;
};
