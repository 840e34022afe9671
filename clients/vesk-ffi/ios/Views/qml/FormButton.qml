// A button row of a form: tinted text, dimmed while disabled.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Button {
    id: button
    Layout.fillWidth: true
    flat: true
    padding: 6
    contentItem: Label {
        text: button.text
        color: button.enabled ? "#007aff" : "#b0b0b5"
        font.pixelSize: 16
        horizontalAlignment: Text.AlignLeft
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 6
        color: button.down ? "#e5e5ea" : "transparent"
    }
}
