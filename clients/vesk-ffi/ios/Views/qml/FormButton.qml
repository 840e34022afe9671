// A button of a form: text in the accent, dimmed while pressed or disabled. A plain one is a whole
// row of its card, its text in line with the other rows'; a bordered one sits on a faint fill of
// the accent, as wide as its title.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane

Button {
    id: button
    property bool bordered: false
    Layout.fillWidth: !bordered
    flat: true
    topPadding: bordered ? 7 : 6
    bottomPadding: bordered ? 7 : 6
    leftPadding: bordered ? 14 : 0
    rightPadding: bordered ? 14 : 0
    contentItem: Label {
        text: button.text
        color: button.enabled ? FormStyle.accent : FormStyle.disabled
        opacity: button.down ? 0.35 : 1
        font.pixelSize: button.bordered ? 15 : 16
        horizontalAlignment: button.bordered ? Text.AlignHCenter : Text.AlignLeft
        elide: Text.ElideRight
    }
    background: Rectangle {
        visible: button.bordered
        radius: 8
        color: FormStyle.accentFill
    }
}
