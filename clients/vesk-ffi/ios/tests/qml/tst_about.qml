// The about sheet: the version label, and the update check against the test service's download
// page over HTTPS under the app's default host.
import QtQuick
import QtTest
import Orvane
import OrvaneTest

TestCase {
    id: test
    name: "About"
    when: windowShown
    visible: true
    width: 400
    height: 700

    Component {
        id: aboutComponent
        PhoneAboutView {
            width: 400
            height: 700
            property int opens: 0
            openUpdates: function() { opens += 1 }
        }
    }

    function buttonWithText(root, text) {
        for (let i = 0; i < root.children.length; ++i) {
            const c = root.children[i]
            if (c.text === text && c.clicked !== undefined)
                return c
            const found = buttonWithText(c, text)
            if (found)
                return found
        }
        return null
    }

    function checkOnce(about) {
        const button = findChild(about, "about-check")
        mouseClick(button)
        compare(button.text, "正在检查更新…")
        verify(!button.enabled)
        tryVerify(function() { return !about.checking }, 20000)
        compare(button.text, "检查更新")
        verify(button.enabled)
        return findChild(about, "about-result")
    }

    function test_fresh() {
        const about = createTemporaryObject(aboutComponent, test)
        compare(findChild(about, "about-version").text, App.installedLabel)
        verify(App.installedLabel.startsWith("版本 "))
        compare(findChild(about, "about-check").text, "检查更新")
        verify(!findChild(about, "about-result").visible)
        verify(!buttonWithText(about, "打开模拟器版下载页").visible)
        verify(!buttonWithText(about, "打开官网下载页").visible)
    }

    function test_available_current_unavailable() {
        verify(Harness.setRelease("1.4.0+27"))
        const about = createTemporaryObject(aboutComponent, test)
        let result = checkOnce(about)
        verify(result.visible)
        compare(result.text, "发现新版本 1.4.0")
        const simulator = buttonWithText(about, "打开模拟器版下载页")
        verify(simulator.visible)
        verify(!buttonWithText(about, "打开官网下载页").visible)
        mouseClick(simulator)
        compare(about.opens, 1)

        // The installed build (the app's own, at least 1) is the site's or higher.
        verify(Harness.setRelease("0.0.1+1"))
        result = checkOnce(about)
        compare(result.text, "已是最新版本")
        verify(!simulator.visible)
        verify(!buttonWithText(about, "打开官网下载页").visible)

        verify(Harness.setRelease(""))
        result = checkOnce(about)
        compare(result.text, "暂时无法检查更新。请检查网络后重试。")
        const website = buttonWithText(about, "打开官网下载页")
        verify(website.visible)
        mouseClick(website)
        compare(about.opens, 2)
    }

    function test_previous_result_stays_while_checking_again() {
        verify(Harness.setRelease("1.4.0+27"))
        const about = createTemporaryObject(aboutComponent, test)
        const result = checkOnce(about)
        mouseClick(findChild(about, "about-check"))
        verify(about.checking)
        verify(result.visible)
        compare(result.text, "发现新版本 1.4.0")
        tryVerify(function() { return !about.checking }, 20000)
    }
}
