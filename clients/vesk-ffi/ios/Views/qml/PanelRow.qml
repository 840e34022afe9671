// A row of the status panel: the label on the left, the value at the trailing edge.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RowLayout {
    id: row
    property string label: ""
    property string value: ""
    Layout.fillWidth: true
    spacing: 20
    Accessible.role: Accessible.StaticText
    Accessible.name: label + " " + value

    Label {
        text: row.label
        color: "#6d6d72"
        font.pixelSize: 14
        Layout.alignment: Qt.AlignTop
    }
    Label {
        text: row.value
        font.pixelSize: 14
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignRight
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
    }
}
