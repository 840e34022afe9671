// The status panel of the bound folder: progress, the last success, this launch's traffic, and the
// collapsible diagnostics with the button that copies their summary.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane

ColumnLayout {
    id: panel
    // The binding's state directory and whether a round runs.
    required property string binding
    required property bool syncing
    // View-owned: the diagnostics group is open; its summary was copied since it opened.
    property bool expanded: false
    property bool copied: false
    readonly property alias state: activity
    Layout.fillWidth: true
    spacing: 10

    onExpandedChanged: if (!expanded) copied = false

    ActivityPanelState {
        id: activity
        binding: panel.binding
        syncing: panel.syncing
        active: ScenePhase.active
    }

    SyncProgressLine {
        message: activity.progress
        fileCount: activity.fileCount
        fraction: activity.fraction
    }
    PanelRow { objectName: "last-success"; label: "上次成功同步"; value: activity.lastSuccess }
    PanelRow { objectName: "uploaded"; label: "本次启动上传"; value: activity.uploaded }
    PanelRow { objectName: "downloaded"; label: "本次启动下载"; value: activity.downloaded }

    AbstractButton {
        id: disclosure
        objectName: "diagnostics-toggle"
        Layout.fillWidth: true
        implicitHeight: 30
        onClicked: panel.expanded = !panel.expanded
        contentItem: RowLayout {
            Label { text: "诊断详情"; font.pixelSize: 15 }
            Item { Layout.fillWidth: true }
            Label { text: panel.expanded ? "⌄" : "›"; color: FormStyle.accent; font.pixelSize: 18 }
        }
    }
    ColumnLayout {
        objectName: "diagnostics"
        visible: panel.expanded
        Layout.fillWidth: true
        Layout.topMargin: 8
        spacing: 9
        Repeater {
            objectName: "diagnostic-rows"
            model: activity.diagnostics
            delegate: PanelRow { label: modelData.label; value: modelData.value }
        }
        Label {
            text: "统计当前文件夹经过网络层的文件正文，包含重试时重传的字节。目录请求、连接开销和本地复用不计入。"
            color: FormStyle.secondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    FormButton {
        objectName: "copy-diagnostics"
        bordered: true
        visible: panel.expanded
        text: panel.copied ? "已复制诊断摘要" : "复制诊断摘要"
        onClicked: {
            activity.copySummary()
            panel.copied = true
        }
    }
}
