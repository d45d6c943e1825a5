#pragma once

#include <QObject>
#include <QTimer>

class QQmlApplicationEngine;

namespace Sync {
class SyncManager;
}

// Keeps the agent reachable on a desktop without a system tray. When no tray is there at start it
// shows the window (the only way left to see the agent), has the manager log why, and watches
// for a tray to appear; once one does, the tray icon is shown in it and the manager logs that too.
// Create it after the window description has been loaded; it is a child of the engine.
class TrayFallback : public QObject {
    Q_OBJECT
public:
    // How often the desktop is asked again for a tray while there is none.
    static constexpr int PollIntervalMs = 1000;

    TrayFallback(QQmlApplicationEngine* engine, Sync::SyncManager* manager);

private:
    void poll();

    QQmlApplicationEngine* m_engine;
    Sync::SyncManager* m_manager;
    QTimer m_poll;
};
