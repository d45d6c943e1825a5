#pragma once

class QObject;
class QQmlContext;

// What the window description ui/main.qml expects from the program that loads it. Both calls
// must happen before "qrc:/ui/main.qml" is loaded; the resources ("/idle_state.png" and the
// other state icons) must be compiled into the executable that calls them.
namespace Ui {

// Makes QSystemTrayIcon creatable from QML (import "QSystemTrayIcon" 1.0) and lets the reason of
// its activated() signal reach QML as a number. Registering twice is harmless.
void registerQmlTypes();

// Sets the six root-context properties: "SyncManager" (not owned; must outlive the engine's use
// of it) and the five state icons "iconActive", "iconExit", "iconIdle", "iconPause",
// "iconPausing".
void setRootContext(QQmlContext* context, QObject* syncManager);

} // namespace Ui
