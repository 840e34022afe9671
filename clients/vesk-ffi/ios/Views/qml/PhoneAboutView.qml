// The about sheet: the app's name and version, and the check for a newer build on the service's
// download page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane

Page {
    id: about
    objectName: "about-sheet"
    // Opens the client-download page outside the app.
    property var openUpdates: function() {}
    // Asks the host to close the sheet.
    signal dismiss()
    // View-local: a check was asked for and has not finished; the outcome of the last one
    // ({outcome, version}), null until one finished.
    property bool checking: false
    property var result: null

    background: Rectangle { color: FormStyle.screen }

    // The check runs while `checking` holds; a change of the flag, or the sheet going away,
    // drops a running check without a trace.
    onCheckingChanged: {
        task.cancel()
        if (checking)
            task.start()
    }
    UpdateCheckTask {
        id: task
        onFinished: (outcome, version) => {
            about.result = { outcome: outcome, version: version }
            about.checking = false
        }
    }

    header: ToolBar {
        implicitHeight: 48
        background: Rectangle {
            color: FormStyle.bar
            radius: 12
            // Square lower corners and the bar's edge: only the sheet's top is rounded.
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 12; color: FormStyle.bar }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: FormStyle.separator }
        }
        Label {
            anchors.centerIn: parent
            text: "关于Orvane"
            font.pixelSize: 15
            font.bold: true
        }
        BarButton {
            anchors.right: parent.right
            anchors.rightMargin: FormStyle.margin
            anchors.verticalCenter: parent.verticalCenter
            text: "完成"
            prominent: true
            onClicked: about.dismiss()
        }
    }

    ColumnLayout {
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: FormStyle.margin }
        spacing: 24

        FormSection {
            Label { text: "Orvane"; font.pixelSize: 17; font.bold: true }
            Label { objectName: "about-version"; text: App.installedLabel; font.pixelSize: 15 }
        }
        FormSection {
            FormButton {
                objectName: "about-check"
                text: about.checking ? "正在检查更新…" : "检查更新"
                enabled: !about.checking
                onClicked: about.checking = true
            }
            Label {
                objectName: "about-result"
                visible: about.result !== null
                font.pixelSize: 15
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                text: {
                    if (about.result === null) return ""
                    if (about.result.outcome === UpdateCheckTask.Available) return "发现新版本 " + about.result.version
                    if (about.result.outcome === UpdateCheckTask.Current) return "已是最新版本"
                    return "暂时无法检查更新。请检查网络后重试。"
                }
            }
            FormButton {
                visible: about.result !== null && about.result.outcome === UpdateCheckTask.Available
                text: "打开模拟器版下载页"
                onClicked: about.openUpdates()
            }
            FormButton {
                visible: about.result !== null && about.result.outcome === UpdateCheckTask.Unavailable
                text: "打开官网下载页"
                onClicked: about.openUpdates()
            }
        }
    }
}
