// The app's window reports the scene phase to the controller, the first phase included:
// active -> foreground, background -> background, inactive -> nothing.
import QtQuick
import QtTest
import Orvane
import OrvaneTest

TestCase {
    id: test
    name: "Entry"
    when: windowShown
    visible: true

    Component {
        id: fakeSession
        QtObject {
            property var account: null
            property var folder: null
            property bool busy: false
            property bool syncing: false
            property string message: ""
            property var calls: []
            function foreground() { calls = calls.concat(["foreground"]) }
            function background() { calls = calls.concat(["background"]) }
        }
    }
    Component {
        id: windowComponent
        OrvanePhone { visible: false }
    }

    function test_phases() {
        Harness.setPhase(ScenePhase.Active)
        const session = fakeSession.createObject(test)
        const window = createTemporaryObject(windowComponent, test, { session: session })
        compare(session.calls, ["foreground"])
        Harness.setPhase(ScenePhase.Inactive)
        compare(session.calls, ["foreground"])
        Harness.setPhase(ScenePhase.Background)
        compare(session.calls, ["foreground", "background"])
        Harness.setPhase(ScenePhase.Active)
        compare(session.calls, ["foreground", "background", "foreground"])
        window.destroy()
        wait(0)

        Harness.setPhase(ScenePhase.Inactive)
        const quiet = fakeSession.createObject(test)
        createTemporaryObject(windowComponent, test, { session: quiet })
        compare(quiet.calls, [])
        Harness.setPhase(ScenePhase.Active)
    }
}
