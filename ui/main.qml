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
    // The activity log as the window shows it, one array element per line. While the window is
    // hidden only these lines are kept (laying out text nobody sees, and even joining it into one
    // text per entry, cost most of an idle agent's time); the log area takes them over when the
    // window is shown, and follows them entry by entry while it is visible. logText() gives the
    // whole text.
    property var logLines: ["Registro delle attività...", "", ""]
    property int logLineCount: 3
    property bool logAreaCurrent: true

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

    // Adds one entry (a new line, as the log area's append does) and keeps the log to about
    // lines_max lines by cutting whole lines from its head. The cut ends before the newline of its
    // last line, so the remaining text starts with an empty line, which the next cut does not
    // count (as a search for newlines starting at position 1 would not). A visible log area makes
    // the same two edits.
    function appendLog(entry) {
        var added = entry.split("\n")
        for (var a = 0; a < added.length; ++a)
            logLines.push(added[a])
        var n = logLines.length
        var index = 0
        if (n > lines_max) {
            lines_toRemove = n - lines_max
            // The line whose newline ends the cut, and that newline's position in the text.
            var last = logLines[0] === "" ? lines_toRemove : lines_toRemove - 1
            for (var l = 0; l <= last; ++l)
                index += logLines[l].length
            index += last
            logLines.splice(0, last + 1, "")
        }
        logLineCount = logLines.length
        if (application.visible && logAreaCurrent) {
            data.append(entry)
            if (index > 0)
                data.remove(0, index)
        } else {
            logAreaCurrent = false
            showLog()
        }
    }

    function logText() {
        return logLines.join("\n")
    }

    // Puts the whole log into the log area when it is out of date and the window is visible.
    function showLog() {
        if (!application.visible || logAreaCurrent)
            return
        data.text = logText()
        logAreaCurrent = true
    }

    onVisibleChanged: showLog()

    function toggleWindow() {
        if (application.visibility === Window.Hidden)
            application.show()
        else
            application.hide()
    }

    Connections {
        target: SyncManager
        function onLogUpdate(text) { application.appendLog(text) }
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
