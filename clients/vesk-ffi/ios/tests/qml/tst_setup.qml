// The setup screen's control table against a scripted controller: what shows in each state,
// the identifiers, the enable rules, the sign-in step and the sheets.
import QtQuick
import QtQuick.Controls
import QtTest
import Orvane
import OrvaneTest

TestCase {
    id: test
    name: "Setup"
    when: windowShown
    visible: true
    width: 400
    height: 820

    // A controller with the published state of the real one; its operations are recorded and
    // finish when the test says so.
    Component {
        id: fakeSession
        QtObject {
            property var account: null
            property var folder: null
            property bool busy: false
            property bool syncing: false
            property string message: ""
            property var calls: []
            function record(c) { calls = calls.concat([c]) }
            function login(user, password) { record(["login", user, password]); busy = true }
            function choose(url) { record(["choose", url ? url.toString() : null]) }
            function reselect() { record(["reselect"]) }
            function logout() { record(["logout"]) }
            function foreground() { record(["foreground"]) }
            function background() { record(["background"]) }
            // Ends a sign-in.
            function signedIn(ok) {
                if (ok)
                    account = { server: "http://127.0.0.1:1", username: "alice", channel: "42" }
                else
                    message = "登录失败，请检查账号、密码和网络后重试。"
                busy = false
            }
        }
    }
    Component {
        id: screenComponent
        PhoneSetupView { width: 400; height: 820 }
    }

    function make(state) {
        // The controller outlives the screen (it is the app's for the whole run).
        const session = fakeSession.createObject(test, state || {})
        const screen = createTemporaryObject(screenComponent, test, { session: session })
        return { session: session, screen: screen }
    }
    function shown(item) {
        if (!item.visible) return false
        for (let p = item.parent; p; p = p.parent)
            if (!p.visible) return false
        return true
    }
    function find(screen, name) {
        const item = findChild(screen, name)
        verify(item, "no " + name)
        return item
    }
    function withText(root, text) {
        for (let i = 0; i < root.children.length; ++i) {
            const c = root.children[i]
            if (c.text === text)
                return c
            const found = withText(c, text)
            if (found)
                return found
        }
        return null
    }
    function bound(extra) {
        const folder = { key: "6F1C0E4A-0000-4000-8000-000000000001", name: "同步-alice", documentName: "同步-alice",
                         state: Harness.stateDirectory() }
        for (const k in extra)
            folder[k] = extra[k]
        return { account: { username: "alice" }, folder: folder }
    }

    function test_signed_out() {
        const t = make()
        const user = find(t.screen, "username")
        const password = find(t.screen, "password")
        const login = find(t.screen, "login")
        verify(shown(user) && shown(password) && shown(login))
        compare(login.text, "登录")
        compare(user.placeholderText, "用户名")
        compare(password.placeholderText, "密码")
        compare(password.echoMode, TextInput.Password)
        verify(!shown(find(t.screen, "recommended-folder")))
        verify(!shown(find(t.screen, "bound-folder")))
        verify(!shown(find(t.screen, "error")))

        const table = [
            ["", "pw", false], ["   ", "pw", false], ["\n\t ", "pw", false], ["alice", "", false],
            ["alice", "   ", true], [" alice ", "pw", true],
        ]
        for (const [u, p, enabled] of table) {
            t.screen.user = u
            t.screen.password = p
            compare(login.enabled, enabled, JSON.stringify([u, p]))
        }
        // Return in a field submits nothing.
        password.forceActiveFocus()
        keyClick(Qt.Key_Return)
        user.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(t.session.calls.length, 0)
    }

    function test_sign_in_clears_the_password_only_on_success() {
        const t = make()
        t.screen.user = " alice "
        t.screen.password = " secret "
        const login = find(t.screen, "login")
        mouseClick(login)
        compare(t.session.calls, [["login", " alice ", " secret "]])
        verify(!login.enabled)                         // busy
        t.session.signedIn(false)
        compare(t.screen.user, " alice ")
        compare(t.screen.password, " secret ")
        verify(shown(find(t.screen, "error")))
        compare(find(t.screen, "error").text, "登录失败，请检查账号、密码和网络后重试。")

        t.session.message = ""
        mouseClick(login)
        t.session.signedIn(true)
        compare(t.screen.password, "")
        compare(t.screen.user, " alice ")
        verify(!shown(find(t.screen, "login")))
        verify(shown(find(t.screen, "recommended-folder")))
    }

    function test_folder_choice() {
        const t = make({ account: { username: "alice" } })
        const recommended = find(t.screen, "recommended-folder")
        const choose = find(t.screen, "choose-folder")
        compare(recommended.text, "使用「我的 iPhone」里的Orvane文件夹")
        compare(choose.text, "选择其他本地文件夹")
        verify(withText(t.screen, "首次同步请选择空文件夹。之后可以直接在系统「文件」里使用。"))
        t.session.busy = true
        verify(!recommended.enabled || !recommended.parent.enabled)
        mouseClick(recommended)
        compare(t.session.calls.length, 0)
        t.session.busy = false
        mouseClick(recommended)
        compare(t.session.calls, [["choose", null]])

        // The picker: a pick closes it first, then binds; a cancel changes nothing.
        mouseClick(choose)
        verify(t.screen.picking)
        const picker = findChild(t.screen, "folder-picker")
        picker.cancelled()
        verify(!t.screen.picking)
        compare(t.session.calls.length, 1)
        mouseClick(choose)
        picker.pickedFolders([])
        verify(!t.screen.picking)
        compare(t.session.calls.length, 1)
        mouseClick(choose)
        picker.pickedFolders(["file:///tmp/elsewhere"])
        verify(!t.screen.picking)
        compare(t.session.calls[1], ["choose", "file:///tmp/elsewhere"])
    }

    function test_picker_speaks_the_device_language() {
        const t = make({ account: { username: "alice" } })
        mouseClick(find(t.screen, "choose-folder"))
        // Qt's own dialog: its buttons come from Qt's translations of the locale's language.
        const overlay = t.screen.Overlay.overlay
        tryVerify(function() { const open = withText(overlay, "打开"); return open && shown(open) })
        verify(shown(withText(overlay, "取消")))
        t.screen.picking = false
        tryVerify(function() { const open = withText(overlay, "打开"); return !open || !shown(open) })
    }

    function test_long_form_shows_a_scroll_indicator() {
        const t = make(bound({}))
        t.screen.height = 560        // the open diagnostics of a fresh panel need more
        const indicator = find(t.screen, "form-indicator")
        compare(indicator.policy, ScrollBar.AlwaysOff)
        mouseClick(find(t.screen, "diagnostics-toggle"))
        tryCompare(indicator, "policy", ScrollBar.AlwaysOn)
        verify(shown(indicator))
    }

    function test_footer_breaks_near_its_middle() {
        const t = make(bound({}))
        const footer = withText(t.screen, "在「文件」→「浏览」→「我的 iPhone」→「Orvane」中打开。")
        compare(footer.lineCount, 2)
        // Its lines are of about equal length: neither is near the whole width, so the last
        // word is never left alone on the second.
        verify(footer.contentWidth < 0.75 * footer.room, footer.contentWidth + " of " + footer.room)
    }

    function test_bound_states_and_messages() {
        const t = make(bound({}))
        const status = find(t.screen, "sync-status")
        verify(shown(find(t.screen, "bound-folder")))
        compare(find(t.screen, "bound-folder").text, "同步-alice")
        verify(withText(t.screen, "在「文件」→「浏览」→「我的 iPhone」→「Orvane」中打开。"))
        compare(status.text, "等待下次同步")
        t.session.syncing = true
        compare(status.text, "正在同步")
        t.session.message = "同步暂未完成，网络恢复后会重试。"
        compare(status.text, "正在同步")
        t.session.syncing = false
        compare(status.text, "同步需要处理")
        compare(find(t.screen, "error").text, "同步暂未完成，网络恢复后会重试。")
        verify(!shown(withText(t.screen, "重新选择文件夹")))
        t.session.message = "同步文件夹已移走或无法访问。请恢复原位置或重新选择文件夹。"
        const again = withText(t.screen, "重新选择文件夹")
        verify(shown(again))
        mouseClick(again)
        compare(t.session.calls, [["reselect"]])
        // The same text without a folder offers no re-selection.
        t.session.folder = null
        verify(!shown(again))
        verify(shown(find(t.screen, "error")))

        const elsewhere = make(bound({ documentName: undefined }))
        verify(withText(elsewhere.screen, "在系统「文件」中打开所选文件夹。"))
    }

    function test_new_binding_gets_a_fresh_panel() {
        const t = make(bound({}))
        let toggle = findChild(t.screen, "diagnostics-toggle")
        mouseClick(toggle)
        verify(shown(find(t.screen, "copy-diagnostics")))
        // The same binding published again keeps the panel.
        t.session.folder = bound({}).folder
        verify(shown(find(t.screen, "copy-diagnostics")))
        t.session.folder = bound({ key: "6F1C0E4A-0000-4000-8000-000000000002" }).folder
        tryVerify(function() { const c = findChild(t.screen, "copy-diagnostics"); return c && !shown(c) })
    }

    function menuItem(screen, text) {
        const menu = find(screen, "more-menu")
        for (let i = 0; i < menu.count; ++i)
            if (menu.itemAt(i).text === text)
                return menu.itemAt(i)
        return null
    }

    function test_menu() {
        const t = make()
        mouseClick(find(t.screen, "more"))
        verify(menuItem(t.screen, "关于Orvane").visible)
        verify(menuItem(t.screen, "查看模拟器版更新").visible)
        compare(find(t.screen, "more-menu").count, 2)
        verify(!menuItem(t.screen, "退出登录"))
        find(t.screen, "more-menu").close()

        const signed = make({ account: { username: "alice" } })
        mouseClick(find(signed.screen, "more"))
        tryVerify(function() { return find(signed.screen, "more-menu").opened })
        const out = menuItem(signed.screen, "退出登录")
        compare(out.objectName, "logout")
        verify(out.visible)
        compare(out.text, "退出登录")
        signed.session.busy = true
        verify(!out.enabled)
        signed.session.busy = false
        mouseClick(out)
        compare(signed.session.calls, [["logout"]])
    }

    function test_sign_out_and_in_again_changes_the_menu() {
        const t = make({ account: { username: "alice" } })
        const menu = find(t.screen, "more-menu")
        compare(menu.count, 3)
        t.session.account = null
        compare(menu.count, 2)
        verify(!menuItem(t.screen, "退出登录"))
        tryVerify(function() { return !findChild(t.screen, "logout") })
        mouseClick(find(t.screen, "more"))
        tryVerify(function() { return menu.opened })
        compare(menu.count, 2)
        menu.close()

        t.session.account = { username: "bob" }
        compare(menu.count, 3)
        mouseClick(find(t.screen, "more"))
        tryVerify(function() { return menu.opened })
        const out = menuItem(t.screen, "退出登录")
        // The menu lays the new item out below the other two before its next frame.
        tryVerify(function() { return out.y > menuItem(t.screen, "查看模拟器版更新").y })
        mouseClick(out)
        compare(t.session.calls, [["logout"]])
    }

    // On a first run Documents does not exist yet: the picker still starts there.
    function test_the_picker_starts_in_documents() {
        const documents = Harness.freshAppHome() + "/Documents"
        const t = make({ account: { username: "alice" } })
        const picker = find(t.screen, "folder-picker")
        let dialog = null
        for (let i = 0; i < picker.data.length; ++i)
            if (picker.data[i].currentFolder !== undefined)
                dialog = picker.data[i]
        verify(dialog, "no folder dialog")
        compare(dialog.currentFolder.toString(), "file://" + documents)
        verify(Harness.isDirectory(documents))
    }

    function test_both_menu_items_open_the_about_sheet() {
        const t = make()
        for (const label of ["关于Orvane", "查看模拟器版更新"]) {
            mouseClick(find(t.screen, "more"))
            tryVerify(function() { return find(t.screen, "more-menu").opened })
            mouseClick(menuItem(t.screen, label))
            verify(t.screen.showingAbout)
            tryVerify(function() { return findChild(t.screen, "about-check") !== null })
            t.screen.showingAbout = false
            tryVerify(function() { return findChild(t.screen, "about-check") === null })
        }
    }
}
