// A row of the status panel: the label on the left, the value at the trailing edge.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RowLayout {
    property string label: ""
    property string value: ""
    Layout.fillWidth: true
    spacing: 12
    Accessible.role: Accessible.StaticText
    Accessible.name: label + " " + value

    Label {
        text: parent.label
        color: "#6d6d72"
        font.pixelSize: 14
        Layout.alignment: Qt.AlignTop
    }
    Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
    Label {
        text: parent.value
        font.pixelSize: 14
        font.features: { "tnum": 1 }
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignRight
        Layout.maximumWidth: parent.width * 0.62
        Layout.alignment: Qt.AlignTop
    }
}
