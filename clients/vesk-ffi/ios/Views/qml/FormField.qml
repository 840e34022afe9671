// A text field of a form: a row of its card without a frame, over a hairline that takes the
// accent while the field has the focus.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane

TextField {
    id: field
    Layout.fillWidth: true
    font.pixelSize: 16
    leftPadding: 0
    rightPadding: 0
    background: Item {
        implicitHeight: 40
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: field.activeFocus ? 2 : 1
            color: field.activeFocus ? FormStyle.accent : FormStyle.separator
        }
    }
}
