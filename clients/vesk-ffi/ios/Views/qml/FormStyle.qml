// The screens' one look: the accent of buttons, symbols and bars, the dimmed and the failure
// texts, the backgrounds, and the margins that keep content and bar buttons off the window's edges.
pragma Singleton
import QtQuick

QtObject {
    readonly property color accent: "#007aff"
    // A bordered button's fill: the accent, faint.
    readonly property color accentFill: Qt.rgba(0, 0.478, 1, 0.12)
    readonly property color disabled: "#b0b0b5"
    readonly property color secondary: "#6d6d72"
    readonly property color failure: "#ff3b30"
    readonly property color screen: "#f2f2f7"
    readonly property color card: "white"
    readonly property color bar: "#f7f7f7"
    readonly property color separator: "#c6c6c8"
    // A progress bar's track.
    readonly property color track: "#e5e5ea"
    // From the window's edges to the cards, and from a card's edges to its rows.
    readonly property int margin: 16
}
