#pragma once

#include <QSize>
#include <QString>

#include <sys/types.h>

// A private X display with a system tray, for running the real agent (or this test's own window)
// in a test: Xvfb picks a free display number itself (-displayfd), so there is neither a race nor
// a fixed number to collide on, and trayer provides the notification area that a tray icon docks
// into. Both processes end with the object.
//
// It runs them with plain POSIX calls and needs no Qt application object, so a GUI test can start
// it before it creates its QApplication on the new display.
class VirtualDisplay {
public:
    struct Options {
        QSize screen{1024, 768};
        bool tray = true;                           // false: the test starts and stops a tray of its own
        QString trayAlign = QStringLiteral("left"); // the tray panel sits at the top, here
        int trayWidth = 200;
        int trayHeight = 40;
    };

    VirtualDisplay();
    explicit VirtualDisplay(const Options& options);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts Xvfb and (unless options.tray is false) the tray, and waits (at most 30 s) until the
    // tray has mapped its panel.
    // Returns false, with the reason in error(), when either cannot be started.
    bool start();
    void stop();

    QString display() const { return m_display; } // ":N"
    QString error() const { return m_error; }
    const Options& options() const { return m_options; }

private:
    bool startOnce();

    Options m_options;
    pid_t m_xvfb = -1;
    pid_t m_tray = -1;
    QString m_display;
    QString m_error;
};
