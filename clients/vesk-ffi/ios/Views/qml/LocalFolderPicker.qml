// The folder picker sheet: the system's folder dialog, starting in the app's Documents folder,
// handing back the folder itself (nothing is copied). `completion` receives the chosen folder's
// URL, or null when nothing was chosen; the picker neither checks nor opens the folder.
import QtQuick
import QtQuick.Dialogs
import Orvane

Item {
    id: picker
    property var completion: function(url) {}
    property bool shown: false

    onShownChanged: shown ? dialog.open() : dialog.close()

    // The dialog's two reports.
    function pickedFolders(urls) { completion(urls.length > 0 ? urls[0] : null) }
    function cancelled() { completion(null) }

    FolderDialog {
        id: dialog
        currentFolder: App.documents
        onAccepted: picker.pickedFolders(selectedFolder.toString() !== "" ? [selectedFolder] : [])
        onRejected: picker.cancelled()
    }
}
