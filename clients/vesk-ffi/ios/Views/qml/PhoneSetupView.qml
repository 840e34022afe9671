// The app's one screen: sign-in, the choice of the folder, or the bound folder with its status
// panel; the controller's message below; the menu "更多" with the about sheet and sign-out.
// Everything shown comes from the session controller; only the fields and the two sheet flags
// are the screen's own, and they start empty at every launch.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane

Page {
    id: screen
    // The session controller: account, folder, busy, syncing, message; login, choose,
    // reselect, logout.
    required property QtObject session
    // View-local state.
    property alias user: usernameField.text
    property alias password: passwordField.text
    property bool picking: false
    property bool showingAbout: false

    readonly property bool signedIn: session.account !== null && session.account !== undefined
    readonly property bool bound: signedIn && session.folder !== null && session.folder !== undefined
    readonly property string folderKey: bound ? session.folder.key : ""
    property bool signingIn: false

    background: Rectangle { color: FormStyle.screen }

    function signIn() {
        signingIn = true
        session.login(user, password)
        finishSignIn()
    }
    // A sign-in that ended with an account clears the password; the user name stays.
    function finishSignIn() {
        if (!signingIn || session.busy)
            return
        signingIn = false
        if (signedIn)
            password = ""
    }
    Connections {
        target: screen.session
        function onBusyChanged() { screen.finishSignIn() }
    }

    header: ToolBar {
        background: Rectangle {
            color: FormStyle.bar
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: FormStyle.separator }
        }
        implicitHeight: 48
        Label {
            anchors.centerIn: parent
            text: "Orvane"
            font.pixelSize: 17
            font.bold: true
        }
        BarButton {
            id: more
            objectName: "more"
            anchors.right: parent.right
            anchors.rightMargin: FormStyle.margin
            anchors.verticalCenter: parent.verticalCenter
            text: "更多"
            Accessible.name: "更多"
            // The ellipsis in a circle.
            symbol: Component {
                Rectangle {
                    width: 20
                    height: 20
                    radius: 10
                    color: "transparent"
                    border.color: FormStyle.accent
                    border.width: 1.5
                    Row {
                        anchors.centerIn: parent
                        spacing: 2.5
                        Repeater {
                            model: 3
                            Rectangle { width: 2.5; height: 2.5; radius: 1.25; color: FormStyle.accent }
                        }
                    }
                }
            }
            onClicked: menu.open()
            Menu {
                id: menu
                objectName: "more-menu"
                y: more.height
                x: more.width - width
                MenuItem { text: "关于Orvane"; onTriggered: screen.showingAbout = true }
                MenuItem { text: "查看模拟器版更新"; onTriggered: screen.showingAbout = true }
                // "退出登录" only while signed in. (The instantiator is switched on and off: a model
                // going from 1 to 0 makes it create the item again right after removing it.)
                Instantiator {
                    model: 1
                    active: screen.signedIn
                    delegate: MenuItem {
                        objectName: "logout"
                        text: "退出登录"
                        enabled: !screen.session.busy
                        onTriggered: screen.session.logout()
                    }
                    onObjectAdded: (index, item) => menu.addItem(item)
                    onObjectRemoved: (index, item) => menu.removeItem(item)
                }
            }
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: form.implicitHeight + 2 * FormStyle.margin
        clip: true
        // A thin indicator at the right edge whenever the form is taller than the window.
        ScrollBar.vertical: ScrollBar {
            objectName: "form-indicator"
            interactive: false
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: form
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: FormStyle.margin }
            spacing: 24

            FormSection {
                header: "登录"
                visible: !screen.signedIn
                FormField {
                    id: usernameField
                    objectName: "username"
                    placeholderText: "用户名"
                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLatin
                }
                FormField {
                    id: passwordField
                    objectName: "password"
                    placeholderText: "密码"
                    echoMode: TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                }
                FormButton {
                    objectName: "login"
                    text: "登录"
                    enabled: screen.user.trim() !== "" && screen.password !== "" && !screen.session.busy
                    onClicked: screen.signIn()
                }
            }

            FormSection {
                header: "选择同步文件夹"
                footer: "首次同步请选择空文件夹。之后可以直接在系统「文件」里使用。"
                visible: screen.signedIn && !screen.bound
                enabled: !screen.session.busy
                FormButton {
                    objectName: "recommended-folder"
                    text: "使用「我的 iPhone」里的Orvane文件夹"
                    onClicked: screen.session.choose()
                }
                FormButton {
                    objectName: "choose-folder"
                    text: "选择其他本地文件夹"
                    onClicked: screen.picking = true
                }
            }

            FormSection {
                header: "同步文件夹"
                visible: screen.bound
                footer: screen.bound && screen.session.folder.documentName
                        ? "在「文件」→「浏览」→「我的 iPhone」→「Orvane」中打开。"
                        : "在系统「文件」中打开所选文件夹。"
                RowLayout {
                    spacing: 10
                    Accessible.role: Accessible.StaticText
                    Accessible.name: folderName.text
                    // The folder symbol.
                    Item {
                        implicitWidth: 24
                        implicitHeight: 18
                        Rectangle { x: 0; y: 0; width: 10; height: 5; radius: 2; color: FormStyle.accent }
                        Rectangle { x: 0; y: 3; width: 24; height: 15; radius: 3; color: FormStyle.accent }
                    }
                    Label {
                        id: folderName
                        objectName: "bound-folder"
                        text: screen.bound ? screen.session.folder.name : ""
                        font.pixelSize: 16
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                }
                Label {
                    objectName: "sync-status"
                    color: FormStyle.secondary
                    font.pixelSize: 15
                    text: screen.session.syncing ? "正在同步"
                          : screen.session.message !== "" ? "同步需要处理" : "等待下次同步"
                }
            }

            FormSection {
                header: "同步状态"
                visible: screen.bound
                // A new binding gets a fresh panel; the same binding keeps its panel.
                Loader {
                    id: panelLoader
                    Layout.fillWidth: true
                    active: screen.folderKey !== ""
                    sourceComponent: SyncActivityPanel {
                        binding: screen.bound ? screen.session.folder.state : ""
                        syncing: screen.session.syncing
                    }
                }
                Connections {
                    target: screen
                    function onFolderKeyChanged() {
                        panelLoader.active = false
                        panelLoader.active = Qt.binding(function() { return screen.folderKey !== "" })
                    }
                }
            }

            FormSection {
                visible: screen.session.message !== ""
                Label {
                    objectName: "error"
                    text: screen.session.message
                    color: FormStyle.failure
                    font.pixelSize: 15
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                FormButton {
                    text: "重新选择文件夹"
                    visible: screen.bound && screen.session.message.indexOf("重新选择") >= 0
                    onClicked: screen.session.reselect()
                }
            }
        }
    }

    // The folder picker sheet.
    LocalFolderPicker {
        id: picker
        objectName: "folder-picker"
        shown: screen.picking
        completion: function(url) {
            screen.picking = false
            if (url)
                screen.session.choose(url)
        }
    }

    // The about sheet; each opening starts afresh.
    Popup {
        id: aboutSheet
        parent: Overlay.overlay
        x: 0
        y: 16
        width: parent ? parent.width : 0
        height: parent ? parent.height - 16 : 0
        modal: true
        padding: 0
        visible: screen.showingAbout
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: screen.showingAbout = false
        background: Rectangle { color: FormStyle.screen; radius: 12 }
        Loader {
            anchors.fill: parent
            active: screen.showingAbout
            sourceComponent: PhoneAboutView {
                openUpdates: function() { App.openUrl(App.downloads) }
                onDismiss: screen.showingAbout = false
            }
        }
    }
}
