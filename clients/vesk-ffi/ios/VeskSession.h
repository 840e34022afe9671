// The app's one controller: the signed-in account, the bound folder, the running round and every
// watcher, and the few values the screens show.
//
// `VeskSession` lives on the main thread and every member is read and written there. Blocking work
// (the channel lookup at sign-in, folder binding, the release of held files, rounds) runs on
// thread pools (user-initiated work on one, utility work at a lowered priority on another) and
// its result comes back to the main thread as a queued call. The keychain is used from the main
// thread, which runs the event loop its calls wait in.
//
// Published to QML (module "Orvane", type `VeskSession`, a singleton that is `shared()`):
//   account  the signed-in account as {server, username, channel} (never the password); null when
//            signed out
//   folder   the bound folder as {key, name, documentName?, server, user, channel, identity, state
//            (its engine state directory)}; null when none is bound
//   busy     a sign-in, folder choice, re-selection or sign-out is under way
//   syncing  a round is running
//   message  the one text shown to the user; empty = nothing to show
// Every assignment to one of them emits its change signal, even when the value stays the same.
//
// Operations never fail: failures become `message` (fixed texts, one per kind of failure); the
// engine's own words go only to the log ("FolderSync", with the detail private); a keychain
// failure is logged with the keychain's own words ("Keychain"). While `busy`,
// `login`, `choose`, `reselect` and `logout` return at once; they report their end through `busy`.
//
// Rounds. `requestSync` runs one round at a time; a request during a round is remembered once and
// served when the round ends, if the app is still active and not signing out. Triggers: the app
// becoming active or leaving the foreground, a folder change (debounced), the round timer while
// active, a new cursor on the service's change feed, a change to a file an editor still holds
// after the last round (the open-edits watch), the background processing task, and a newly bound
// folder. Leaving the foreground holds background time until the round ends; the end of that
// time, or of the processing task's, cancels the round.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ChangeFeed.h"
#include "FolderAccess.h"
#include "FolderPresenter.h"
#include "Platform/BackgroundTasks.h"
#include "SessionTimings.h"
#include "SyncActivity.h"

class QQmlEngine;
class QJSEngine;

namespace orvane {

// What the controller works with; `standard` gives the app's own.
struct SessionServices {
    AppContainer container;
    std::shared_ptr<SecretStore> secrets;
    // The account's personal channel (blocks).
    std::function<Outcome<std::string>(const std::string& server, const std::string& user, const std::string& password)>
        personalChannel;
    // A new engine job for one round or one release of held files.
    std::function<std::shared_ptr<FolderJob>()> makeJob;
    std::shared_ptr<BackgroundTaskScheduler> scheduler;
    std::shared_ptr<BackgroundTime> backgroundTime;
    SessionTimings timings;

    // The keychain, the engine through its bindings, the scheduler in the container's Application
    // Support directory, and these timings.
    static SessionServices standard(const AppContainer& container, const SessionTimings& timings = {});
};

class VeskSession : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariant account READ accountValue NOTIFY accountChanged)
    Q_PROPERTY(QVariant folder READ folderValue NOTIFY folderChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
    Q_PROPERTY(QString message READ messageText NOTIFY messageChanged)

public:
    // Creation: fixes the activity session, exports it as ORV_ACTIVITY_SESSION and restores the
    // account and the binding. A stored account is kept only when its server is this launch's
    // `endpoint()`; any other is signed out (held files released, the keychain item and the
    // binding deleted, the background request cancelled) without ever being published.
    explicit VeskSession(SessionServices services, QObject* parent = nullptr);
    ~VeskSession() override;

    // The app's one controller, made on first use with the standard services of the current
    // container, unless one was installed before.
    static VeskSession& shared();
    // Makes `session` the shared one (the app's launch code and tests; before the first `shared()`).
    static void install(std::unique_ptr<VeskSession> session);
    // The QML singleton: the shared controller, owned by C++.
    static VeskSession* create(QQmlEngine*, QJSEngine*);

    // The task identifier of the background processing task: the bundle identifier + ".folder-sync".
    static std::string processingTaskIdentifier();
    // The name of the background time held after leaving the foreground.
    static constexpr const char* backgroundTimeName = "完成文件夹同步";
    // The server address for sign-in: the build's default server, unless acceptance mode
    // (ORV_IOS_ACCEPTANCE = "1") names a loopback test server in ORV_IOS_TEST_SERVER, exactly
    // "http://127.0.0.1:<port>". A stored account of any other server is signed out at restore.
    static std::string endpoint();
    // The text shown for an error.
    static std::string description(const AppError& error);

    // Published state.
    const std::optional<PhoneAccount>& account() const { return account_; }
    const std::optional<PhoneFolder>& folder() const { return folder_; }
    bool busy() const { return busy_; }
    bool syncing() const { return syncing_; }
    const std::string& message() const { return message_; }
    QVariant accountValue() const;
    QVariant folderValue() const;
    QString messageText() const { return QString::fromStdString(message_); }

    // Inner state, for the app entry and tests.
    bool active() const { return active_; }
    bool watching() const { return timer_.isActive(); }
    bool roundRunning() const { return running_; }
    const FolderPresenter* presenter() const { return presenter_.get(); }
    const std::shared_ptr<ProcessingTask>& backgroundRun() const { return backgroundRun_; }
    const SessionServices& services() const { return services_; }

    // Sign-in with the user name (trimmed) and the password (as typed).
    Q_INVOKABLE void login(const QString& user, const QString& password);
    // Binds the folder the picker handed out, with its security scope, or the account's default
    // folder for an empty URL.
    Q_INVOKABLE void choose(const QUrl& folder = QUrl());
    void choose(std::optional<std::filesystem::path> folder);
    // Gives up the binding (the account stays signed in).
    Q_INVOKABLE void reselect();
    // Signs out: deletes the keychain item and the binding, cancels the background request.
    Q_INVOKABLE void logout();

    // The scene became active / went to the background.
    Q_INVOKABLE void foreground();
    Q_INVOKABLE void background();
    // A background processing task was launched for the app.
    void performScheduled(std::shared_ptr<ProcessingTask> task);
    // Asks for a round.
    Q_INVOKABLE void requestSync();
    // A change in the folder was reported (debounced).
    void localChange();
    // Registers `performScheduled` as the handler of the processing task with the scheduler.
    bool registerBackgroundTask();

signals:
    void accountChanged();
    void folderChanged();
    void busyChanged();
    void syncingChanged();
    void messageChanged();
    // A round ended (after its end was handled); `success` is its outcome.
    void roundEnded(bool success);

private:
    void restore();
    void setAccount(std::optional<PhoneAccount> account);
    void setFolder(std::optional<PhoneFolder> folder);
    void setBusy(bool busy);
    void setSyncing(bool syncing);
    void setMessage(std::string message);

    void startWatching();
    void stopWatching();
    void scheduleBackground();
    void endBackgroundTime();
    void endRound(const PhoneFolder& synced, const Done& outcome);
    // Cancels the running round and calls `then` once it has ended (at once when none runs).
    void stopRound(std::function<void()> then);
    // Releases the files that editors still hold in `folder` for `account` (nothing without both).
    void releaseEditors(std::optional<PhoneAccount> account, std::optional<PhoneFolder> folder,
                        std::function<void(Done)> then);
    // The common start of re-selection and sign-out: busy and signing out, no watching, the round
    // cancelled and ended, held files released; then `then` with the release's outcome, after
    // which busy and signing out end.
    void leaveBinding(std::function<void(Done released)> then);
    // The end of a sign-out once held files are released: the keychain item, then the account and
    // the binding, then the background request.
    void finishSignOut(const Done& released);
    // Signs out a stored account that this launch does not use, without publishing it.
    void signOutStored(PhoneAccount account, std::optional<PhoneFolder> folder);
    void logKeychainFailure(const AppError& error);

    enum class Priority { userInitiated, utility };
    // Runs `work` on a pool thread and `then` with its result on the main thread (dropped when the
    // controller is gone by then).
    template <typename Work, typename Then>
    void detached(Priority priority, Work work, Then then);

    SessionServices services_;
    PhoneVault vault_;

    std::optional<PhoneAccount> account_;
    std::optional<PhoneFolder> folder_;
    bool busy_ = false;
    bool syncing_ = false;
    std::string message_;

    bool active_ = false;
    bool signout_ = false;
    bool queued_ = false;
    bool running_ = false;                        // a round's task is out
    std::vector<std::function<void()>> roundWaiters_;
    std::shared_ptr<FolderJob> job_;
    QTimer timer_;
    std::unique_ptr<ChangeFeed> remote_;
    QTimer edits_;
    std::unique_ptr<OpenEditsWatch> heldEditorWatch_;
    std::unique_ptr<FolderPresenter> presenter_;
    BackgroundTime::Identifier grace_ = BackgroundTime::invalid;
    std::shared_ptr<ProcessingTask> backgroundRun_;

    QThreadPool userPool_;
    QThreadPool utilityPool_;
};

}  // namespace orvane
