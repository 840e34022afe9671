// One group of a form: an optional header, the rows on a rounded card, an optional footer.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane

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
        color: FormStyle.secondary
        font.pixelSize: 13
        leftPadding: FormStyle.margin
    }
    Rectangle {
        Layout.fillWidth: true
        radius: 10
        color: FormStyle.card
        implicitHeight: card.implicitHeight + 16
        ColumnLayout {
            id: card
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8; leftMargin: FormStyle.margin; rightMargin: FormStyle.margin }
            spacing: 8
        }
    }
    Label {
        id: footer
        objectName: "footer"
        visible: section.footer !== ""
        text: section.footer
        color: FormStyle.secondary
        font.pixelSize: 12
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        leftPadding: FormStyle.margin
        rightPadding: FormStyle.margin
        // Lines of about equal length: a footer that needs two lines breaks near its middle
        // instead of leaving its last word alone on the second line.
        readonly property real room: width - leftPadding - rightPadding
        TextMetrics { id: oneLine; font: footer.font; text: footer.text }
        onLineLaidOut: (line) => {
            // The width as it is now (a layout may run before `room` follows a new width).
            const space = width - leftPadding - rightPadding
            const lines = Math.ceil(oneLine.advanceWidth / space)
            if (lines > 1)
                line.width = Math.min(space, oneLine.advanceWidth / lines + 2 * font.pixelSize)
        }
    }
}
