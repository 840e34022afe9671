// One group of a form: an optional header, the rows on a rounded card, an optional footer.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: section
    property string header: ""
    property string footer: ""
    default property alias rows: card.data
    Layout.fillWidth: true
    spacing: 6

    Label {
        visible: section.header !== ""
        text: section.header
        color: "#6d6d72"
        font.pixelSize: 13
        leftPadding: 16
    }
    Rectangle {
        Layout.fillWidth: true
        radius: 10
        color: "white"
        implicitHeight: card.implicitHeight + 16
        ColumnLayout {
            id: card
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8; leftMargin: 16; rightMargin: 16 }
            spacing: 8
        }
    }
    Label {
        visible: section.footer !== ""
        text: section.footer
        color: "#6d6d72"
        font.pixelSize: 12
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        leftPadding: 16
        rightPadding: 16
    }
}
