#pragma once

class QObject;
class QQmlContext;
class QString;

// What the window description ui/main.qml expects from the program that loads it. Both calls
// must happen before "qrc:/ui/main.qml" is loaded; the resources ("/idle_state.png" and the
// other state icons) must be compiled into the executable that calls them.
namespace Ui {

// Makes QSystemTrayIcon creatable from QML (import "QSystemTrayIcon" 1.0) and lets the reason of
// its activated() signal reach QML as a number. Registering twice is harmless.
void registerQmlTypes();

// Sets the seven root-context properties: "SyncManager" (not owned; must outlive the engine's use
// of it), the five state icons "iconActive", "iconExit", "iconIdle", "iconPause", "iconPausing"
// and "iconAttention", the idle look after a cycle that did not complete.
void setRootContext(QQmlContext* context, QObject* syncManager);

// Sets "activityLogFolder", the folder "Apri registro" opens (as a file URL).
void setActivityLogFolder(QQmlContext* context, const QString& folder);

} // namespace Ui
