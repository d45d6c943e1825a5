import QtQuick 2.5
import QtQuick.Controls 1.4
import QtQuick.Window 2.0
import QtQuick.Layouts 1.1
import QSystemTrayIcon 1.0

// The agent's face: a tray icon that follows the run state of the SyncManager context object,
// its menu, and a log window that is only ever hidden, never closed.
ApplicationWindow {
    id: application
    objectName: "application"

    property string name: qsTr("TAVO Sync - Versione 1.0.0")
    // The window's own view of the run state; the menu entries follow it.
    property string status: "idle"
    property int lines_max: 200
    property int lines_toRemove: 0

    visible: false
    width: 640
    height: 480
    title: name

    // Closing would leave the agent without a way back to its log; the tray keeps it running.
    onClosing: function (close) {
        close.accepted = false
        application.hide()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 3
        spacing: 3

        TextArea {
            id: data
            objectName: "data"
            Layout.fillWidth: true
            Layout.fillHeight: true
            readOnly: true
            // Entries carry server texts: they must never be taken for markup. Without wrapping
            // every displayed line is one line of the text, which the trimming relies on.
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.NoWrap
            text: "Registro delle attività...\n\n"
        }
    }

    // Keeps the log area to about lines_max lines by cutting whole lines from its head. The cut
    // keeps the newline it stops at, so the remaining text starts with an empty line, which the
    // next cut skips because its search starts at position 1.
    function trimLog() {
        var n = data.lineCount
        if (n <= lines_max)
            return
        lines_toRemove = n - lines_max
        var count = 0
        var index = 0
        var text = data.text
        for (var i = 0; i < n && count < lines_toRemove; ++i) {
            index = text.indexOf("\n", index + 1)
            if (index >= 0)
                ++count
        }
        if (index > 0)
            data.remove(0, index)
    }

    function toggleWindow() {
        if (application.visibility === Window.Hidden)
            application.show()
        else
            application.hide()
    }

    Connections {
        target: SyncManager
        function onLogUpdate(text) {
            data.append(text)
            application.trimLog()
        }
        function onActiveUpdate() { systemTray.syncActiveToggled() }
        function onIdleUpdate() { systemTray.syncIdleToggled() }
        function onPausingUpdate() { systemTray.syncPausingToggled() }
        function onPauseUpdate() { systemTray.syncPauseToggled() }
        function onExitUpdate() { systemTray.syncExitToggled() }
    }

    QSystemTrayIcon {
        id: systemTray
        objectName: "systemTray"

        signal syncIdleToggled
        signal syncActiveToggled
        signal syncPausingToggled
        signal syncPauseToggled
        signal syncExitToggled

        onSyncIdleToggled: {
            application.status = "idle"
            icon = iconIdle
            toolTip = application.name + " (" + qsTr("Sincronizzato") + ")"
        }
        onSyncActiveToggled: {
            application.status = "active"
            icon = iconActive
            toolTip = application.name + " (" + qsTr("Sincronizzazione in corso") + ")"
        }
        onSyncPausingToggled: {
            application.status = "pausing"
            icon = iconPausing
            toolTip = application.name + " (" + qsTr("In Pausing") + ")"
        }
        onSyncPauseToggled: {
            application.status = "pause"
            icon = iconPause
            toolTip = application.name + " (" + qsTr("In Pausa") + ")"
        }
        onSyncExitToggled: {
            application.status = "exit"
            icon = iconExit
            toolTip = application.name + " (" + qsTr("In Uscita") + ")"
        }

        // reason is a QSystemTrayIcon::ActivationReason; 1 is the context-menu request.
        onActivated: {
            if (reason === 1)
                trayMenu.popup()
            else
                application.toggleWindow()
        }

        Component.onCompleted: {
            syncIdleToggled()
            show()
        }
    }

    Menu {
        id: trayMenu
        objectName: "trayMenu"

        MenuItem {
            objectName: "resumeItem"
            text: qsTr("Riprendi sincronizzazione")
            visible: application.status === "pause" || application.status === "pausing"
            onTriggered: {
                systemTray.syncActiveToggled()
                SyncManager.ActiveSync()
            }
        }
        MenuItem {
            objectName: "pauseItem"
            text: qsTr("Pausa sincronizzazione")
            visible: application.status === "active" || application.status === "idle"
            onTriggered: {
                systemTray.syncPausingToggled()
                SyncManager.PauseSync()
            }
        }
        MenuItem {
            objectName: "showItem"
            text: qsTr("Massimizza")
            onTriggered: {
                application.showNormal()
                application.raise()
            }
        }
        MenuItem {
            objectName: "quitItem"
            text: qsTr("Esci")
            onTriggered: {
                systemTray.syncExitToggled()
                systemTray.hide()
                SyncManager.ExitSync()
                Qt.quit()
            }
        }
    }
}
