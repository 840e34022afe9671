/*
 * Restores a stored account with its folder binding, then keeps the bound folder synchronised
 * through rounds on a worker pool. Timers, the change feed, folder reports and app phases all end
 * in requestSync, which starts a round or notes that one more is wanted; endRound publishes the
 * outcome, serves that note and finishes any background task. Blocking work goes through detached,
 * whose continuation returns to the controller's thread, so the flags need no lock. Sign-out and
 * re-selection share leaveBinding, which first ends the round and holds off new ones with
 * signout_.
 */
#include "VeskSession.h"

#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJSEngine>
#include <QPointer>
#include <QVariantMap>

#include "BuildSettings.h"
#include "EngineFolderJob.h"
#include "Platform/AppLog.h"
#include "Platform/FolderScope.h"
#include "ServerEndpoint.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

const char* const UNLOCK_TEXT = "暂时无法读取账号或文件夹授权，请解锁 iPhone 后重试。";
const char* const LOGIN_FAILED = "登录失败，请检查账号、密码和网络后重试。";
const char* const FOLDER_NOT_SAVED = "无法保存文件夹设置，请重试。";
const char* const SIGNOUT_FAILED = "未能清除登录记录，请重试。";

std::unique_ptr<VeskSession>& sharedSlot() {
    static std::unique_ptr<VeskSession> session;
    // The shared controller goes while the application object still exists (its timers, pools
    // and watchers need it), not among the static objects after it.
    static const bool cleared = [] {
        // The initializer runs once, on the first call of sharedSlot. The application object must
        // exist by then, or no cleanup is registered and later calls do not make up for it.
        if (QCoreApplication::instance()) qAddPostRoutine([] { session.reset(); });
        return true;
    }();
    (void)cleared;
    return session;
}

}  // namespace

// ---- services ----

SessionServices SessionServices::standard(const AppContainer& container, const SessionTimings& timings) {
    SessionServices s{container,
                      std::make_shared<KeychainStore>(),
                      personalSyncChannel,
                      [] { return std::make_shared<EngineFolderJob>(); },
                      std::make_shared<BackgroundTaskScheduler>(container.applicationSupport(),
                                                                container.coordinationDirectory(),
                                                                timings.processingTask),
                      std::make_shared<BackgroundTime>(timings.backgroundTime),
                      timings};
    return s;
}

// ---- creation ----

VeskSession::VeskSession(SessionServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), vault_(*services_.secrets) {
    userPool_.setMaxThreadCount(2);
    utilityPool_.setMaxThreadCount(2);
    utilityPool_.setThreadPriority(QThread::LowPriority);

    // The waits last as long as they say, never a little less as coarse timers may.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(services_.timings.roundTimer);
    connect(&timer_, &QTimer::timeout, this, &VeskSession::requestSync);
    edits_.setSingleShot(true);
    edits_.setTimerType(Qt::PreciseTimer);
    edits_.setInterval(services_.timings.debounce);
    connect(&edits_, &QTimer::timeout, this, &VeskSession::requestSync);

    (void)ActivitySession::launch();
    const std::string& session = ActivitySession::id();
    // The engine names its activity files after this; set before any engine call of the process.
    const char* current = std::getenv("ORV_ACTIVITY_SESSION");
    // The variable is written only when it is unset or differs from this launch's id, so an
    // inherited value from another process is replaced.
    if (!current || session != current) ::setenv("ORV_ACTIVITY_SESSION", session.c_str(), 1);
    // Restoring comes last because it can start an engine job at once, to release files held for
    // an account of another server, and that job needs the variable exported above.
    restore();
}

VeskSession::~VeskSession() {
    // Destroying the feed directly leaves remote_ empty, so stopWatching skips its deleteLater
    // branch, which would depend on another turn of the event loop.
    remote_.reset();
    stopWatching();
    // Cancelling first shortens the wait below, which lasts until the round's work returns.
    if (job_) job_->cancel();
    endBackgroundTime();
    // Results still on their way find no controller; the rounds themselves end first.
    userPool_.waitForDone();
    // Both pools must be empty before the members go: a worker in detached holds a plain pointer
    // to this object between its check and its queued call.
    utilityPool_.waitForDone();
}

VeskSession& VeskSession::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<VeskSession>(SessionServices::standard(AppContainer::current()));
    return *slot;
}

void VeskSession::install(std::unique_ptr<VeskSession> session) { sharedSlot() = std::move(session); }

VeskSession* VeskSession::create(QQmlEngine*, QJSEngine*) {
    VeskSession* session = &shared();
    // The slot's unique_ptr owns the controller. Without this mark the QML engine could delete it
    // too, and the slot would then delete it a second time.
    QJSEngine::setObjectOwnership(session, QJSEngine::CppOwnership);
    return session;
}

std::string VeskSession::processingTaskIdentifier() { return std::string(build::bundleIdentifier) + ".folder-sync"; }

// ---- published state ----

void VeskSession::setAccount(std::optional<PhoneAccount> account) {
    account_ = std::move(account);
    emit accountChanged();
}

void VeskSession::setFolder(std::optional<PhoneFolder> folder) {
    folder_ = std::move(folder);
    emit folderChanged();
}

void VeskSession::setBusy(bool busy) {
    busy_ = busy;
    emit busyChanged();
}

void VeskSession::setSyncing(bool syncing) {
    syncing_ = syncing;
    emit syncingChanged();
}

void VeskSession::setMessage(std::string message) {
    message_ = std::move(message);
    emit messageChanged();
}

QVariant VeskSession::accountValue() const {
    if (!account_) return {};
    return QVariantMap{{"server", QString::fromStdString(account_->server)},
                       {"username", QString::fromStdString(account_->username)},
                       {"channel", QString::fromStdString(account_->channel)}};
}

QVariant VeskSession::folderValue() const {
    if (!folder_) return {};
    QVariantMap map{{"key", QString::fromStdString(folder_->key)},
                    {"name", QString::fromStdString(folder_->name)},
                    {"server", QString::fromStdString(folder_->server)},
                    {"user", QString::fromStdString(folder_->user)},
                    {"channel", QString::fromStdString(folder_->channel)},
                    {"identity", QString::fromStdString(folder_->identity)},
                    {"state", QString::fromStdString(folder_->state(services_.container).string())}};
    if (folder_->documentName) map.insert("documentName", QString::fromStdString(*folder_->documentName));
    return map;
}

// ---- texts ----

std::string VeskSession::endpoint() { return endpoint::current(); }

std::string VeskSession::description(const AppError& error) {
    if (error.domain == AppError::Domain::folderAccess) {
        switch (error.access) {
            case FolderAccessError::nonempty: return "这个文件夹已有内容，请选一个空文件夹。";
            case FolderAccessError::cloud: return "请选择「我的 iPhone」中的本地文件夹。";
            case FolderAccessError::access:
            case FolderAccessError::changed:
            case FolderAccessError::state: return "同步文件夹已移走或无法访问。请恢复原位置或重新选择文件夹。";
        }
    }
    // Reached by errors of every other domain too, so the engine's and the keychain's failures
    // share this one text on screen.
    return "同步暂未完成，网络恢复后会重试。";
}

// ---- background work ----

template <typename Work, typename Then>
void VeskSession::detached(Priority priority, Work work, Then then) {
    QPointer<VeskSession> self(this);
    // The pools are kept apart so that a long round cannot hold up a sign-in or a folder choice,
    // and because the lowered priority set below stays with a thread after its work is done.
    QThreadPool& pool = priority == Priority::utility ? utilityPool_ : userPool_;
    const bool lowered = priority == Priority::utility;
    pool.start([self, lowered, work = std::move(work), then = std::move(then)]() mutable {
        // Utility work yields to the app's other work (this pool's threads only ever run it).
        if (lowered) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        // The work runs before the controller is looked up, so it is carried out in full even if
        // nobody is left to take its result.
        auto result = work();
        VeskSession* target = self.data();
        if (!target) return;
        // The queued connection makes the continuation run in a later turn of the event loop, not
        // inside the call that started the work. Callers may therefore finish setting their state
        // after calling detached.
        QMetaObject::invokeMethod(
            target, [self, then = std::move(then), result = std::move(result)]() mutable {
                // Continuations capture a bare `this`; this second check is what lets them use it.
                if (self) then(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

// ---- restore, sign-in, folder choice ----

void VeskSession::restore() {
    // While signOutStored is at work account_ is still empty, so foreground would come here again,
    // load the same account and start a second sign-out beside the first.
    if (signout_) return;  // a stored account is being signed out
    // There are three answers: an error when the store could not be read, an empty value when
    // nobody is signed in, and an account. An error leaves account_ unset, so the next foreground
    // call tries again.
    auto loaded = vault_.load();
    if (!loaded) {
        logKeychainFailure(loaded.error());
        setMessage(UNLOCK_TEXT);
        return;
    }
    if (!*loaded) return setAccount(std::nullopt);
    const PhoneAccount& stored = **loaded;
    auto binding = PhoneFolder::stored(services_.container);
    // A binding of another account stays on disk but is not used.
    std::optional<PhoneFolder> belonging;
    // The binding has two layers as well: the outer one is empty when reading failed, the inner
    // one when no folder is bound. Server, channel and user must all match; the same user name on
    // another server does not count.
    if (binding && *binding && (**binding).server == stored.server && (**binding).channel == stored.channel &&
        (**binding).user == stored.username)
        belonging = **binding;
    // An account of another server (one signed in to the acceptance server, say) is never used:
    // its credentials would go wherever that address leads now. It is signed out instead.
    if (stored.server != endpoint()) return signOutStored(stored, std::move(belonging));
    setAccount(stored);
    if (!binding) {
        setMessage(UNLOCK_TEXT);
        return;
    }
    if (belonging) setFolder(std::move(belonging));
}

void VeskSession::login(const QString& user, const QString& password) {
    if (busy_ || account_) return;
    setBusy(true);
    setMessage({});
    const std::string name = user.trimmed().toStdString();
    const std::string secret = password.toStdString();
    // The address is read once and captured by both steps, so the account saved at the end names
    // the very server that answered the lookup.
    const std::string server = endpoint();
    detached(Priority::userInitiated,
             [lookup = services_.personalChannel, server, name, secret] { return lookup(server, name, secret); },
             [this, server, name, secret](Outcome<std::string> channel) {
                 if (!channel) {
                     setMessage(LOGIN_FAILED);
                 } else {
                     // An older binding goes first, so it is gone even when the keychain fails.
                     const PhoneAccount made{server, name, secret, *channel};
                     // Stays false when the old binding cannot be removed. The keychain is not
                     // touched in that case, and the user sees the same text as for a failed
                     // lookup.
                     bool saved = false;
                     if (PhoneFolder::forget(services_.container)) {
                         Done stored = vault_.save(made);
                         if (!stored) logKeychainFailure(stored.error());
                         saved = stored.has_value();
                     }
                     if (saved) setAccount(made);
                     else setMessage(LOGIN_FAILED);
                 }
                 // Busy falls last, so a listener woken by busyChanged finds the account and the
                 // message already settled.
                 setBusy(false);
             });
}

void VeskSession::choose(const QUrl& folder) {
    if (folder.isEmpty()) return choose(std::optional<fs::path>());
    const fs::path picked = folder.isLocalFile() ? folder.toLocalFile().toStdString() : folder.path().toStdString();
    // A URL comes from the folder picker, which hands the chosen folder out with its security
    // scope (binding takes it and keeps a bookmark for later launches).
    SecurityScopes::shared().grant(picked);
    choose(std::optional<fs::path>(picked));
}

void VeskSession::choose(std::optional<fs::path> chosen) {
    // A bound folder must be given up through reselect first; choosing does not replace it.
    if (!account_ || busy_ || folder_) return;
    setBusy(true);
    setMessage({});
    detached(Priority::userInitiated,
             [container = services_.container, account = *account_, chosen] {
                 return PhoneFolder::bind(container, account, chosen);
             },
             [this](Outcome<PhoneFolder> bound) {
                 if (bound) {
                     // The folder is set before the three calls below, because startWatching and
                     // requestSync both return without effect while folder_ is empty.
                     setFolder(*bound);
                     // In the background only the round is started; foreground starts the watchers
                     // when the app returns.
                     if (active_) startWatching();
                     scheduleBackground();
                     requestSync();
                 } else {
                     setMessage(description(bound.error()));
                 }
                 setBusy(false);
             });
}

// ---- giving up the binding ----

void VeskSession::stopRound(std::function<void()> then) {
    // Cancelling is a request. The round still comes back through endRound, which clears running_
    // and then calls the waiters, so `then` runs after the engine has let go of the folder.
    if (job_) job_->cancel();
    if (!running_) return then();
    roundWaiters_.push_back(std::move(then));
}

void VeskSession::releaseEditors(std::optional<PhoneAccount> account, std::optional<PhoneFolder> folder,
                                 std::function<void(Done)> then) {
    // With nothing to release the callback runs at once, inside this call, and counts as a
    // success.
    if (!account || !folder) return then({});
    detached(Priority::userInitiated,
             [container = services_.container, account = std::move(*account), folder = std::move(*folder),
              make = services_.makeJob]() -> Done {
                 // Its own job, which nothing cancels.
                 std::shared_ptr<FolderJob> job = make();
                 // Asking first spares a full sync when no editor holds a file. If the question
                 // itself fails, the release fails, and the callers then keep the binding.
                 auto pending = job->hasPendingEditors(folder.state(container).string());
                 if (!pending) return std::unexpected(pending.error());
                 if (!*pending) return {};
                 return folder.sync(container, account, *job, true);
             },
             std::move(then));
}

void VeskSession::leaveBinding(std::function<void(Done released)> then) {
    if (busy_) return;
    setBusy(true);
    // Set before the round is stopped: endRound then leaves the message alone and drops a queued
    // request, and requestSync turns new ones away until the binding has been dealt with.
    signout_ = true;
    stopWatching();
    stopRound([this, then = std::move(then)]() mutable {
        releaseEditors(account_, folder_, [this, then = std::move(then)](Done released) {
            // The callback runs while both flags are still up, so the account and the folder are
            // cleared before any trigger can start a round with them.
            then(released);
            signout_ = false;
            setBusy(false);
        });
    });
}

void VeskSession::reselect() {
    leaveBinding([this](Done released) {
        // The order matters: if the release failed, the binding is not deleted and the folder
        // stays selected.
        if (!released || !PhoneFolder::forget(services_.container)) {
            setMessage(FOLDER_NOT_SAVED);
            return;
        }
        setFolder(std::nullopt);
        setMessage({});
    });
}

void VeskSession::logout() {
    leaveBinding([this](Done released) { finishSignOut(released); });
}

void VeskSession::finishSignOut(const Done& released) {
    if (!released) return setMessage(SIGNOUT_FAILED);  // still signed in
    // The keychain item goes before the published state. If its removal fails, the account and
    // folder remain as they were and the user can sign out again.
    if (Done removed = vault_.remove(); !removed) {
        logKeychainFailure(removed.error());
        return setMessage(SIGNOUT_FAILED);
    }
    setAccount(std::nullopt);
    setFolder(std::nullopt);
    setMessage({});
    // The user is signed out even when the binding cannot be deleted. A leftover binding is
    // harmless to restore, which finds no account, and login deletes it before saving a new one.
    if (!PhoneFolder::forget(services_.container)) setMessage(SIGNOUT_FAILED);
    else (void)services_.scheduler->cancel(processingTaskIdentifier());
}

void VeskSession::signOutStored(PhoneAccount account, std::optional<PhoneFolder> folder) {
    setBusy(true);
    signout_ = true;
    // No round has to be stopped here, since rounds need account_ and it is still empty. Without a
    // matching folder the whole sign-out finishes inside this call; if it fails, the next
    // foreground call loads the account and tries again.
    releaseEditors(std::move(account), std::move(folder), [this](Done released) {
        finishSignOut(released);
        signout_ = false;
        setBusy(false);
    });
}

void VeskSession::logKeychainFailure(const AppError& error) {
    // The keychain's own words name what failed; they hold no secret.
    if (error.domain == AppError::Domain::keychain) logError(keychainLog(), "钥匙串操作失败：%{public}s", {error.debug()});
}

// ---- rounds ----

void VeskSession::endBackgroundTime() {
    // The identifier doubles as the flag for time being held, which makes repeated calls harmless:
    // the first ends the time, later ones return here.
    if (grace_ == BackgroundTime::invalid) return;
    services_.backgroundTime->end(grace_);
    grace_ = BackgroundTime::invalid;
}

void VeskSession::requestSync() {
    if (signout_ || !folder_ || !account_) {
        // No round will start, so endRound will not come to give back time that background may
        // have taken.
        endBackgroundTime();
        return;
    }
    if (running_) {
        // A flag, not a counter: ten requests during one round lead to a single further round.
        queued_ = true;
        return;
    }
    heldEditorWatch_.reset();
    queued_ = false;
    setSyncing(true);
    // Each round gets a fresh job. It is kept in job_ so that the sign-out path, the expiry
    // handlers and the destructor can cancel it from the main thread while the worker uses its own
    // reference.
    job_ = services_.makeJob();
    running_ = true;
    const PhoneFolder synced = *folder_;
    detached(Priority::utility,
             [container = services_.container, account = *account_, folder = synced, job = job_] {
                 return folder.sync(container, account, *job, false);
             },
             [this, synced](Done outcome) { endRound(synced, outcome); });
}

void VeskSession::endRound(const PhoneFolder& synced, const Done& outcome) {
    job_.reset();
    // Cleared before anything else is decided; otherwise the requestSync call below would take the
    // finished round for a running one and merely queue again.
    running_ = false;
    setSyncing(false);
    if (!signout_) {
        if (!outcome) {
            setMessage(description(outcome.error()));
            logError(folderSyncLog(), "同步失败：%{private}s", {outcome.error().debug()});
        } else {
            setMessage({});
            if (active_) {
                QPointer<VeskSession> self(this);
                const std::string key = synced.key;
                heldEditorWatch_ = SyncActivity::watchOpenEdits(
                    synced.state(services_.container), ActivitySession::id(),
                    [self, key] {
                        // The binding may have changed since the round, so a report counts only
                        // while the folder with the same key is still bound.
                        if (self && self->folder_ && self->folder_->key == key) self->localChange();
                    },
                    services_.timings.openEditsInterval);
            }
        }
    }
    // A request queued by background while a round was running is dropped here because active_ is
    // false. The round already under way is then the last one, and the held time ends with it.
    if (queued_ && !signout_ && active_) {
        queued_ = false;
        requestSync();  // the background time and the processing task stay held for it
    } else {
        queued_ = false;
        endBackgroundTime();
        // The task is taken out of backgroundRun_ before it is completed. Its expiry handler
        // compares against that member and so does nothing afterwards.
        if (auto task = std::move(backgroundRun_)) {
            backgroundRun_.reset();
            task->setTaskCompleted(outcome.has_value());
        }
    }
    // When a queued request was served above, the next round is already running as this signal
    // goes out.
    emit roundEnded(outcome.has_value());
    // The list is swapped out first, so each waiter runs once and a waiter may register another
    // without disturbing the loop.
    for (auto& waiter : std::exchange(roundWaiters_, {})) waiter();
}

void VeskSession::localChange() {
    if (!active_) return;
    // With the default 350 ms, reports at 0, 100 and 200 ms give one request at 550 ms.
    edits_.start();  // restarting drops the pending one
}

// ---- watching ----

void VeskSession::startWatching() {
    // The round timer serves as the sign that watching is on, so repeated calls do not create a
    // second feed or presenter.
    if (timer_.isActive() || !account_ || !folder_) return;
    // A folder that cannot be resolved or presented is no reason to stop: the timer and the change
    // feed still start and keep asking for rounds.
    if (auto url = folder_->resolve(services_.container)) {
        QPointer<VeskSession> self(this);
        auto made = FolderPresenter::create(*url, [self] {
            // On the presenter's thread: hop to the main thread.
            if (VeskSession* target = self.data())
                QMetaObject::invokeMethod(target, [self] { if (self) self->localChange(); }, Qt::QueuedConnection);
        });
        if (made) presenter_ = std::move(*made);
    }
    timer_.start();
    QPointer<VeskSession> self(this);
    remote_ = std::make_unique<ChangeFeed>(*account_, services_.timings, [self] {
        if (self) self->requestSync();
    });
    remote_->start();
}

void VeskSession::stopWatching() {
    heldEditorWatch_.reset();
    timer_.stop();
    if (remote_) {
        remote_->stop();
        remote_.release()->deleteLater();  // it may be inside one of its own callbacks
    }
    // A debounced change still waiting is dropped with the watchers.
    edits_.stop();
    if (presenter_) {
        presenter_->remove();
        presenter_.reset();
    }
}

// ---- the app's phases and background time ----

void VeskSession::foreground() {
    active_ = true;
    // A launch whose keychain read failed has no account yet, so coming to the front is the moment
    // to try again.
    if (!account_) restore();
    if (folder_) {
        startWatching();
        requestSync();
    }
}

void VeskSession::background() {
    // Cleared first, so a round that ends from now on neither starts a queued one nor sets up a
    // new open-edits watch.
    active_ = false;
    stopWatching();
    if (!folder_ || signout_) return;
    scheduleBackground();
    // At most one stretch of background time is held; going to the background again during a round
    // keeps the one already taken.
    if (grace_ == BackgroundTime::invalid) {
        QPointer<VeskSession> self(this);
        grace_ = services_.backgroundTime->begin(backgroundTimeName, [self] {
            if (!self) return;
            QMetaObject::invokeMethod(self.data(), [self] {
                if (!self) return;
                // Cancelling does not wait for the round. The time is given back at once on the
                // next line, and endRound later finds none held.
                if (self->job_) self->job_->cancel();
                self->endBackgroundTime();
            }, Qt::QueuedConnection);
        });
    }
    requestSync();
}

void VeskSession::performScheduled(std::shared_ptr<ProcessingTask> task) {
    if (!folder_ || !account_ || signout_) {
        // Having nothing to synchronise counts as success.
        task->setTaskCompleted(true);
        return;
    }
    // Stored before the round is requested, because endRound completes whatever task it finds
    // here, including when the round was already running on arrival.
    backgroundRun_ = task;
    scheduleBackground();
    QPointer<VeskSession> self(this);
    // The handler is kept by the task itself, so a strong reference inside it would keep the task
    // alive through its own handler.
    std::weak_ptr<ProcessingTask> weak = task;
    task->setExpirationHandler([self, weak] {
        if (!self) return;
        QMetaObject::invokeMethod(self.data(), [self, weak] {
            auto task = weak.lock();
            // The queued expiry may arrive after endRound has completed the task or a newer one
            // has taken its place; both cases are ignored.
            if (!self || !task || self->backgroundRun_ != task) return;
            // Cleared before the cancel, so that the cancelled round does not complete the same
            // task a second time in endRound.
            self->backgroundRun_.reset();
            if (self->job_) self->job_->cancel();
            task->setTaskCompleted(false);
        }, Qt::QueuedConnection);
    });
    requestSync();
}

void VeskSession::scheduleBackground() {
    // A failed submission is ignored: the next background entry submits again.
    (void)services_.scheduler->submit({processingTaskIdentifier(), true, false, std::nullopt});
}

bool VeskSession::registerBackgroundTask() {
    QPointer<VeskSession> self(this);
    return services_.scheduler->registerForTask(processingTaskIdentifier(), [self](std::shared_ptr<ProcessingTask> task) {
        // The handler can outlive the controller. A task launched then is still completed, as a
        // failure, so it is not left open.
        if (self) self->performScheduled(std::move(task));
        else task->setTaskCompleted(false);
    });
}

}  // namespace orvane
