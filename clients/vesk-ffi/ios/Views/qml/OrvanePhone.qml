// The app's one window: the setup screen over the session controller, and the scene-phase
// observer, which also reports the first phase.
import QtQuick
import QtQuick.Controls
import Orvane

ApplicationWindow {
    id: window
    required property QtObject session
    width: 400
    height: 820
    visible: true
    title: "Orvane"
    color: FormStyle.screen

    PhoneSetupView {
        anchors.fill: parent
        session: window.session
    }

    function reportPhase() {
        if (ScenePhase.phase === ScenePhase.Background)
            session.background()
        else if (ScenePhase.phase === ScenePhase.Active)
            session.foreground()
    }
    Connections {
        target: ScenePhase
        function onPhaseChanged() { window.reportPhase() }
    }
    Component.onCompleted: reportPhase()
}
