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

        // What a clinician needs at a glance: is the agent working, did the recordings reach the
        // cloud, what is still waiting, and how far the running file upload is.
        ColumnLayout {
            id: statusArea
            objectName: "statusArea"
            Layout.fillWidth: true
            Layout.margins: 3
            spacing: 2

            Label {
                objectName: "stateLabel"
                text: qsTr("Stato: ") + SyncManager.stateText
                font.bold: true
            }
            Label {
                objectName: "lastSuccessLabel"
                text: qsTr("Ultima sincronizzazione riuscita: ") + SyncManager.lastSuccessText
            }
            Label {
                objectName: "reasonLabel"
                visible: SyncManager.attention
                color: "#b71c1c"
                text: qsTr("Ultimo ciclo non completato: ") + SyncManager.failureReason
            }
            Label {
                objectName: "pendingLabel"
                text: qsTr("In attesa di invio: ") + SyncManager.pendingText
            }
            ColumnLayout {
                objectName: "uploadArea"
                visible: SyncManager.uploading
                Layout.fillWidth: true
                spacing: 2

                Label {
                    objectName: "uploadFileLabel"
                    text: qsTr("Caricamento di ") + SyncManager.uploadFile
                }
                Rectangle {
                    objectName: "uploadBar"
                    Layout.fillWidth: true
                    height: 12
                    color: "#e0e0e0"
                    border.color: "#9e9e9e"
                    Rectangle {
                        x: 1
                        y: 1
                        height: parent.height - 2
                        width: SyncManager.uploadTotal > 0
                               ? (parent.width - 2) * Math.min(1, SyncManager.uploadSent / SyncManager.uploadTotal)
                               : 0
                        color: "#2e7d32"
                    }
                }
                Label {
                    objectName: "uploadTextLabel"
                    text: SyncManager.uploadText
                }
            }
        }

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
        // The idle tooltip carries the status; keep it current while idle.
        function onStatusChanged() {
            if (application.status === "idle")
                systemTray.syncIdleToggled()
        }
        function onNotificationRequested(title, message) { systemTray.showMessage(title, message) }
    }

    QSystemTrayIcon {
        id: systemTray
        objectName: "systemTray"

        signal syncIdleToggled
        signal syncActiveToggled
        signal syncPausingToggled
        signal syncPauseToggled
        signal syncExitToggled

        // Idle after a cycle that did not complete shows the attention look; either way the
        // tooltip's further lines come from the manager.
        onSyncIdleToggled: {
            application.status = "idle"
            var details = SyncManager.statusDetails
            if (SyncManager.attention) {
                icon = iconAttention
                toolTip = application.name + " (" + qsTr("Sincronizzazione non completata") + ")"
            } else {
                icon = iconIdle
                toolTip = application.name + " (" + qsTr("Sincronizzato") + ")"
            }
            if (details)
                toolTip = toolTip + "\n" + details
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
            objectName: "syncNowItem"
            text: qsTr("Sincronizza ora")
            visible: application.status !== "exit"
            enabled: application.status === "idle"
            onTriggered: SyncManager.syncNow()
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
            objectName: "openLogItem"
            text: qsTr("Apri registro")
            visible: application.status !== "exit"
            // The folder of the activity log file, opened by the desktop's file manager.
            onTriggered: Qt.openUrlExternally(activityLogFolder)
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
