// A button of a screen's bar: text in the accent, without a frame, dimmed while pressed. Its
// host anchors it `FormStyle.margin` from the bar's edge; `prominent` makes it bold, as the bar's
// confirming button.
import QtQuick
import QtQuick.Controls
import Orvane

AbstractButton {
    id: button
    property bool prominent: false
    // Drawn after the text (the menu's symbol); none by default.
    property Component symbol: null
    implicitWidth: content.implicitWidth
    implicitHeight: 44
    font.pixelSize: 17
    font.bold: prominent
    contentItem: Row {
        id: content
        spacing: 5
        opacity: button.down ? 0.35 : 1
        Label {
            text: button.text
            font: button.font
            color: button.enabled ? FormStyle.accent : FormStyle.disabled
            anchors.verticalCenter: parent.verticalCenter
        }
        Loader {
            sourceComponent: button.symbol
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: null
}
