// A row of the status panel: the label on the left in the dimmed style, the value at the trailing
// edge (wrapping there when long), the two on one text baseline and at least 12 apart; read as
// one element.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane

RowLayout {
    id: row
    property string label: ""
    property string value: ""
    Layout.fillWidth: true
    spacing: 12
    Accessible.role: Accessible.StaticText
    Accessible.name: label + " " + value

    Label {
        objectName: "row-label"
        text: row.label
        color: FormStyle.secondary
        font.pixelSize: 14
        Layout.alignment: Qt.AlignBaseline
    }
    Label {
        objectName: "row-value"
        text: row.value
        font.pixelSize: 14
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignRight
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignBaseline
    }
}
