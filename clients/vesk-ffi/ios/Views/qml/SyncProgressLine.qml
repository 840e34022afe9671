// The progress line: the text on one line, an optional file count at its end, and a bar that
// shows only when a fraction is known.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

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
            color: "#6d6d72"
            font.pixelSize: 15
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Label {
            objectName: "progress-count"
            visible: line.fileCount !== ""
            text: line.fileCount
            color: "#6d6d72"
            font.pixelSize: 15
        }
    }
    ProgressBar {
        objectName: "progress-bar"
        Layout.fillWidth: true
        from: 0
        to: 1
        value: line.fraction < 0 ? 0 : line.fraction
        opacity: line.fraction < 0 ? 0 : 1
        Accessible.ignored: true
    }
}
