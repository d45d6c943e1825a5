/*
 * Shows the agent's window and tells the manager that no tray exists when the desktop has none at
 * construction, then polls every PollIntervalMs until one appears; on that poll the timer stops, a
 * visible tray icon found under the first QML root object is hidden and shown again, and the
 * manager is told the tray is available. When a tray exists at construction, the timer never
 * starts and nothing else happens.
 */
#include "app/TrayFallback.h"

#include "sync/SyncManager.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>

TrayFallback::TrayFallback(QQmlApplicationEngine* engine, Sync::SyncManager* manager)
    : QObject(engine), m_engine(engine), m_manager(manager) {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return;
    const QList<QObject*> roots = engine->rootObjects();
    if (auto* window = qobject_cast<QQuickWindow*>(roots.value(0)))
        window->show();
    m_manager->trayAvailabilityChanged(false);
    m_poll.setInterval(PollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &TrayFallback::poll);
    m_poll.start();
}

void TrayFallback::poll() {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_poll.stop();
    // The icon was shown into no tray at start; showing it again docks it in the new one.
    const QList<QObject*> roots = m_engine->rootObjects();
    // Only the first root object is searched, and an icon that is hidden stays hidden.
    if (auto* tray = roots.isEmpty() ? nullptr : roots.first()->findChild<QSystemTrayIcon*>()) {
        if (tray->isVisible()) {
            tray->hide();
            tray->show();
        }
    }
    m_manager->trayAvailabilityChanged(true);
}
