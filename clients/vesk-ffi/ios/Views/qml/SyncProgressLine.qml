// The progress line: the text on one line, an optional file count at its end, and a bar that
// shows only when a fraction is known.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane

ColumnLayout {
    id: line
    property string message: ""
    property string fileCount: ""      // empty: none
    property real fraction: -1         // negative: none
    Layout.fillWidth: true
    spacing: 4

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Label {
            objectName: "progress-message"
            text: line.message
            color: FormStyle.secondary
            font.pixelSize: 15
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Label {
            objectName: "progress-count"
            visible: line.fileCount !== ""
            text: line.fileCount
            color: FormStyle.secondary
            font.pixelSize: 15
        }
    }
    ProgressBar {
        id: bar
        objectName: "progress-bar"
        Layout.fillWidth: true
        from: 0
        to: 1
        value: line.fraction < 0 ? 0 : line.fraction
        opacity: line.fraction < 0 ? 0 : 1
        Accessible.ignored: true
        // A thin track with the accent's fill.
        background: Rectangle {
            implicitWidth: 200
            implicitHeight: 4
            radius: 2
            color: FormStyle.track
        }
        contentItem: Item {
            implicitHeight: 4
            Rectangle {
                objectName: "progress-fill"
                width: bar.visualPosition * parent.width
                height: parent.height
                radius: 2
                color: FormStyle.accent
            }
        }
    }
}
