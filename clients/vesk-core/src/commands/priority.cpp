/*
 * Runs a background worker that publishes local changes and takes in new server listings while the
 * round's upload goes on. Worker::start builds the thread's own connections and state, and spawn
 * runs them in run_loop, which alternates check_step with waits on a one-slot stop channel. Two
 * shared flags link both sides: stop tells the thread to end, and recheck tells the round that its
 * listing may no longer hold. Worker::finish raises stop, sends the wake-up and joins. Only then
 * does it read the outcome and turn it into success, an error or a recheck.
 */
#include "commands/priority.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <pthread.h>

#include "activity.h"
#include "commands/activity_run.h"
#include "commands/priority/incoming.h"
#include "commands/priority/tree.h"
#include "commands/publisher.h"
#include "commands/reconcile.h"
#include "commands/removals.h"
#include "transfer.h"

namespace vesk::priority {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The payload type is what marks this error: is_recheck looks for Recheck and never compares the
// text, so an error with the same message but no payload is not one.
Error recheck() { return Error::with_payload(ErrorKind::Other, std::string(Recheck::TEXT), Recheck{}); }

bool is_recheck(const Error& error) { return error.is<Recheck>(); }

// Counts only files that look unsent. A file is skipped when the anchor holds its path with the
// same mtime and size, unless its path is in kept_local, which makes it count regardless. The
// answer is true from 1048576 bytes in total or from 48 files: one new file of 1048575 bytes gives
// false, one more byte gives true, and so do 48 empty new files.
bool substantial_upload(const std::vector<commands::WalkEntry>& walked,
                        const commands::AnchorByPath& anchor_by_path,
                        const std::set<std::string>& kept_local) {
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    for (const auto& entry : walked) {
        if (entry.is_dir) continue;
        if ((kept_local.empty() || !kept_local.contains(entry.path.str())) && !anchor_by_path.empty()) {
            auto it = anchor_by_path.find(entry.path);
            if (it != anchor_by_path.end() && it->mtime_ns() == entry.mtime_ns && it->size() == entry.size)
                continue;
        }
        // The sum sticks at UINT64_MAX instead of wrapping, since a wrapped total could fall back
        // under the limit and hide a huge file.
        total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
        if (total > 1048575) return true;
        if (++count >= 48) return true;
    }
    return false;
}

// ---- retries ----

bool retry_operation(const Error& error) {
    if (is_recheck(error)) return true;
    // A transfer error is decided here for good and never reaches the test of its kind below.
    if (const auto* transfer_error = error.get<transfer::TransferError>())
        return transfer_error->is_stale_current() || transfer::is_retryable(error);
    // Failures of the store and of the JSON layer are no system I/O errors, whatever their kind.
    if (error.is<anchor::AnchorError>() || error.is<json::JsonError>()) return false;
    if (error.find<commands::LocalFileChanged>()) return true;
    // These kinds fit a tree that changes while it is being read: a path that went away, a busy
    // file, a directory replaced by something else. Any other kind ends the loop.
    switch (error.kind()) {
        case ErrorKind::NotFound:
        case ErrorKind::WouldBlock:
        case ErrorKind::NotADirectory: return true;
        default: return false;
    }
}

// Doubles from 75 ms and stops growing at attempt 4: 75, 150, 300, 600, then 1200 ms for every
// later attempt. The cap also keeps the shift in range for any attempt number.
std::chrono::milliseconds retry_delay(unsigned attempt) { return 75ms * (1u << std::min(attempt, 4u)); }

// ---- the stop channel ----

namespace detail {
// Shared by all senders and the one receiver; the mutex guards every field. `message` is a single
// slot, so several sends before a read merge into one. The channel counts as disconnected when
// `senders` reaches 0, and sends fail once `receiving` is false.
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    bool message = false;
    std::size_t senders = 0;
    bool receiving = true;
};
}  // namespace detail

// Each live sender with a state counts once in `senders`. Construction and copying add one,
// release takes one away, and a move hands the count over unchanged.
StopSender::StopSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

StopSender::StopSender(const StopSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

StopSender& StopSender::operator=(const StopSender& other) {
    if (this != &other) {
        // The copy raises the count of the other channel before release lowers the one held here.
        // If both are the same channel, the count therefore cannot touch 0 in between and report a
        // false disconnect.
        StopSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

StopSender::StopSender(StopSender&& other) noexcept : state_(std::move(other.state_)) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

StopSender::~StopSender() { release(); }

// The last sender to leave wakes the receiver, so that a wait under way ends as Disconnected
// instead of running to its timeout. A second call finds no state and does nothing.
void StopSender::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->ready.notify_all();
    }
    // Outside the lock's scope on purpose: this may drop the last reference and destroy the mutex,
    // which must be unlocked by then.
    state_.reset();
}

// Never blocks for room. False means that this sender is empty, the receiver is gone, or a message
// is already waiting; in the last case the receiver wakes anyway.
bool StopSender::try_send() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiving || state_->message) return false;
    state_->message = true;
    state_->ready.notify_all();
    return true;
}

StopReceiver::StopReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

// The channel held so far is marked as no longer received before it is replaced, so that its
// senders get false instead of filling a slot nobody reads.
StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiving = false;
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

StopReceiver::~StopReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiving = false;
}

// The predicate covers spurious wake-ups and messages sent before the wait began. A waiting
// message wins over a disconnect: if the last sender sends and then leaves, the first call gives
// Message and the next one Disconnected.
Received StopReceiver::recv_timeout(std::chrono::milliseconds timeout) {
    if (!state_) return Received::Disconnected;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [this] { return state_->message || state_->senders == 0; });
    if (state_->message) {
        state_->message = false;
        return Received::Message;
    }
    return state_->senders == 0 ? Received::Disconnected : Received::Timeout;
}

// Does not wait; nullopt means that the slot is empty while at least one sender is still alive.
std::optional<Received> StopReceiver::try_recv_for_testing() {
    if (!state_) return Received::Disconnected;
    std::lock_guard lock(state_->mutex);
    if (state_->message) {
        state_->message = false;
        return Received::Message;
    }
    if (state_->senders == 0) return Received::Disconnected;
    return std::nullopt;
}

std::pair<StopSender, StopReceiver> stop_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return {StopSender(state), StopReceiver(state)};
}

// ---- timing ----

namespace {
class RealTiming final : public Timing {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    Received wait(StopReceiver& receiver, std::chrono::milliseconds timeout) const override {
        return receiver.recv_timeout(timeout);
    }
};
}  // namespace

std::shared_ptr<const Timing> real_timing() {
    static const std::shared_ptr<const Timing> timing = std::make_shared<RealTiming>();
    return timing;
}

// ---- the local trigger ----

Result<bool> DirectoryChanges::changed(const commands::SyncRoot& root, const AnchorMap& anchor) {
    // The list is built only when empty, from the root and the anchor's directories. Directories
    // that enter the anchor later are watched only after a clear.
    if (directories.empty()) {
        directories.push_back(Observed{root.root, std::nullopt});
        for (const auto& [path, entry] : anchor) {
            if (entry.kind != "dir") continue;
            VESK_ASSIGN(fs::path disk, root.join(path));
            directories.push_back(Observed{std::move(disk), std::nullopt});
        }
    }
    bool any = false;
    // No early exit at the first difference: every stored time must be refreshed, or a change
    // already reported would show up again at the next reading.
    for (auto& d : directories) {
        VESK_ASSIGN(std::optional<std::int64_t> now, commands::observed_directory_mtime(d.path));
        // A new item holds nullopt, so any time read for it counts as a change, while a reading
        // that yields no time does not.
        if (now != d.mtime_ns) any = true;
        d.mtime_ns = now;
    }
    return any;
}

// ---- the loop ----

Outcome end_with(Outcome outcome, const Error& error, std::atomic<bool>& recheck) {
    // Raised for every failure, so that the round learns of it while the upload still runs. A
    // stale-current error is kept whole for finish to return; any other becomes a note, which
    // finish prints before it asks for a recheck.
    recheck.store(true);
    if (transfer::TransferError::is_stale_current(error))
        outcome.error = error;
    else
        outcome.note = error.message();
    return outcome;
}

Outcome run_loop(LoopSteps& steps, LoopState state, const std::atomic<bool>& stop, std::atomic<bool>& recheck,
                 StopReceiver& receiver, const Timing& timing) {
    // The local trigger's list is empty at the start and after each commit, and its first reading
    // counts every directory as changed. That reading is taken right before the walk that follows,
    // not a second later: what changes after it shows at the next idle reading, what changed
    // before it is seen by the walk itself, and a quiet folder is not walked again only because
    // the list was new.
    bool new_list = true;
    for (;;) {
        // Checked first on every pass, so a stop is noticed between steps and a step under way is
        // allowed to complete.
        if (stop.load()) return std::move(state.outcome);
        if (auto ok = steps.checkpoint(); !ok) return end_with(std::move(state.outcome), ok.error(), recheck);

        if (new_list && state.dirty) {
            if (auto read = steps.directories_changed(); !read)
                return end_with(std::move(state.outcome), read.error(), recheck);
            new_list = false;
        }
        Result<bool> step = steps.check_step(state);
        if (!step) {
            const Error& error = step.error();
            if (!retry_operation(error)) {
                // The step may have recorded a commit attempt before it failed: the round re-checks.
                auto stored = steps.stored_attempt();
                // If the stored attempt cannot be read, it is taken as pending: an unknown commit
                // must lead to a recheck.
                state.outcome.attempt_pending = !stored || stored->has_value();
                return end_with(std::move(state.outcome), error, recheck);
            }
            if (transfer::TransferError::is_stale_current(error)) {
                ++state.outcome.stale_retries;
                steps.count_catalog_retry();
            }
            // It is not known here whether a commit got through, so the next check_step first
            // settles the attempt with recover_current_attempt, and `dirty` makes it walk the
            // folder again.
            state.outcome.attempt_pending = true;
            state.dirty = true;
            // The back-off waits on the stop channel, so that a stop ends it at once; whatever
            // arrived, the loop looks at the stop flag first.
            if (timing.wait(receiver, retry_delay(state.attempt)) == Received::Disconnected)
                return std::move(state.outcome);
            // Raised only after the wait, so the first failure waits 75 ms. The value stops at 5,
            // where retry_delay has long reached its cap.
            state.attempt = std::min(state.attempt, 4u) + 1;
            continue;
        }
        // True means that something was published. The loop goes straight round again, with a new
        // directory list and a fresh walk, and waits only once a step finds nothing to publish.
        if (*step) {
            state.outcome.attempt_pending = false;
            ++state.outcome.published;
            steps.count_confirmed();
            steps.forget_directories();
            new_list = true;
            state.dirty = true;
            state.attempt = 0;
            continue;
        }

        state.outcome.attempt_pending = false;
        // The idle wait. A quiet second compares directory times and walks only if one differs; a
        // message without a stop asks for a walk in any case.
        switch (timing.wait(receiver, 1000ms)) {
            case Received::Timeout: {
                auto changed = steps.directories_changed();
                if (!changed) return end_with(std::move(state.outcome), changed.error(), recheck);
                state.dirty = *changed;
                state.attempt = 0;
                break;
            }
            case Received::Disconnected: return std::move(state.outcome);
            case Received::Message:
                if (stop.load()) return std::move(state.outcome);
                // A short pause before the walk. Its result does not matter: a further message
                // merely ends it early, and the loop's top looks at the stop flag.
                static_cast<void>(timing.wait(receiver, 100ms));
                state.dirty = true;
                state.attempt = 0;
                break;
        }
    }
}

// ---- the worker thread ----

namespace {

// The worker's own state on its thread: its bound-folder copy, control connection, anchor
// connection, listing and signals. Made on the round's thread, used only on the worker's.
class WorkerThread final : public LoopSteps {
public:
    WorkerThread(commands::SyncRoot root, std::string server, std::string user, std::string channel,
                 transfer::Client client, RoundContext round, ignore::Rules rules,
                 const listing::ListingView& listing, activity::NameActivity activity, std::shared_ptr<const Timing> timing,
                 std::shared_ptr<commands::SharedReadings> shared)
        : root_(std::move(root)),
          server_(std::move(server)),
          user_(std::move(user)),
          channel_(std::move(channel)),
          client_(std::move(client)),
          round_(std::move(round)),
          rules_(std::move(rules)),
          listing_view_(listing),
          activity_(std::move(activity)),
          timing_(std::move(timing)),
          shared_(std::move(shared)) {}

    // Runs on the worker's thread. A failed setup ends like a failed loop, with a note or an error
    // and the recheck flag raised.
    Outcome run(Worker::Link& link) {
        stop_ = link.stop;
        recheck_ = link.recheck;
        if (auto ready = setup(); !ready) return end_with(Outcome{}, ready.error(), *recheck_);
        // From here the Worker's sender alone keeps the channel open, so losing it ends the loop's
        // waits as Disconnected.
        link.own_sender.reset();
        signals_.due = timing_->now() + incoming::FIRST_CHECK;
        return run_loop(*this, LoopState{}, *stop_, *recheck_, link.receiver, *timing_);
    }

    Status checkpoint() override { return root_.check(); }

    // Takes one of three ways: settle a pending attempt and apply the server's listing, apply a
    // newer listing when a server check is due, or just look at the local folder. True tells the
    // loop that a commit was made.
    Result<bool> check_step(LoopState& state) override {
        if (state.outcome.attempt_pending) {
            VESK_ASSIGN(bool confirmed, commands::recover_current_attempt(*anchor_, client_, server_, user_, channel_));
            if (confirmed) {
                // Counted here because the step's own result covers only what it publishes
                // afterwards; finish needs this count to ask for a recheck.
                ++state.outcome.published;
                activity_.confirmed();
            }
            VESK_ASSIGN(json::Value fetched, fetch_listing());
            return incoming_step(state, fetched);
        }
        if (timing_->now() >= signals_.due) {
            incoming::ClientProbe probe(client_, channel_, *anchor_);
            std::optional<json::Value> fetched = incoming::server_check(signals_, probe, timing_->now(), listing_->id);
            if (fetched) {
                // Only an object with a string id other than the current listing's is applied.
                // Anything else falls through to the local step.
                auto id = fetched->find("id");
                if (fetched->is_object() && id != fetched->end() && id->is_string() &&
                    id->get_ref<const std::string&>() != listing_->id)
                    return incoming_step(state, *fetched);
            }
        }
        return local_step(state);
    }

    Result<bool> directories_changed() override { return changes_.changed(root_, listing_->anchor); }
    void forget_directories() override { changes_.clear(); }
    Result<std::optional<std::string>> stored_attempt() override { return anchor_->meta_get(anchor::CURRENT_ATTEMPT); }
    void count_confirmed() override { activity_.confirmed(); }
    void count_catalog_retry() override { activity_.catalog_retry(); }

private:
    Status setup() {
        // The order is fixed: the anchor is opened in the state directory, and the listing is
        // created from both.
        VESK_ASSIGN(state_dir_, commands::meta_dir(root_.root, round_.settings));
        VESK_ASSIGN(anchor::Anchor store, commands::open_sync_anchor(state_dir_, round_.settings));
        anchor_.emplace(std::move(store));
        // The round's listing, read in place: the round holds it until the worker has ended.
        VESK_ASSIGN(Listing listing, Listing::create(listing_view_, nullptr, root_.excluded_entries, state_dir_, *anchor_));
        listing_.emplace(std::move(listing));
        listing_->now = round_.wall_clock();
        // Holds its own reference to the stop flag, and reports the upload as done once finish has
        // raised it.
        listing_->upload_done = [stop = stop_] { return stop->load(); };
        return {};
    }

    Result<json::Value> fetch_listing() {
        VESK_ASSIGN(std::optional<std::string> head, anchor_->directory_head());
        std::optional<std::string_view> since;
        // A view into `head`, which must therefore outlive the request below. Without a stored
        // head, `since` stays empty.
        if (head) since = *head;
        return client_.get_current_since(channel_, since);
    }

    Result<bool> incoming_step(LoopState& state, const json::Value& fetched) {
        incoming::Context context{
            *listing_,
            root_,
            rules_,
            *anchor_,
            state_dir_,
            stop_,
            *recheck_,
            [this](std::span<const std::string> digests) { return client_.get_weaves(digests); },
            [this](commands::SyncRoot& folder, const json::Value& listing) { return receive(folder, listing); },
        };
        VESK_ASSIGN(bool go_on, incoming::apply(context, fetched, state.outcome.incoming));
        // The list was built from the anchor before the step, so it has to be rebuilt. The answer
        // of the reading below is dropped because the walk follows in any case; only the recorded
        // times matter.
        if (!go_on) return false;
        // The trigger starts again from the listing that the step left, read before the walk as
        // the loop reads it after a commit.
        changes_.clear();
        VESK_TRY(changes_.changed(root_, listing_->anchor));
        state.dirty = true;
        return local_step(state);
    }

    // The receive-only reconcile on this thread, counting into the round's record.
    Status receive(commands::SyncRoot& folder, const json::Value& listing) {
        return activity::receive_on_worker(activity_, folder, [&](commands::SyncRoot& attempt) -> Status {
            return commands::reconcile(round_, attempt, commands::ReceiveOnly{listing, client_});
        });
    }

    Result<bool> local_step(const LoopState& state) {
        // False here sends the loop to its idle wait without touching the disk.
        if (!state.dirty) return false;
        const commands::Publisher publisher{server_, user_, channel_, client_, *anchor_, true, true};
        return listing_->advance(root_, rules_, publisher, *recheck_, shared_.get());
    }

    commands::SyncRoot root_;
    std::string server_;
    std::string user_;
    std::string channel_;
    transfer::Client client_;
    RoundContext round_;
    ignore::Rules rules_;
    listing::ListingView listing_view_;
    activity::NameActivity activity_;
    std::shared_ptr<const Timing> timing_;
    std::shared_ptr<commands::SharedReadings> shared_;

    // Both flags are empty until run takes them from the link; setup and the steps rely on them.
    commands::Flag stop_;
    commands::Flag recheck_;
    fs::path state_dir_;
    // Filled by setup on the worker's thread. The listing is declared after the anchor it was
    // created from, so it is destroyed before it.
    std::optional<anchor::Anchor> anchor_;
    std::optional<Listing> listing_;
    incoming::Signals signals_;
    DirectoryChanges changes_;
};

// The system's thread name; a name it refuses changes nothing else.
void name_this_thread() noexcept {
#if defined(__linux__)
    // Linux takes at most 15 characters and a terminating null here, and refuses a longer name.
    static_cast<void>(pthread_setname_np(pthread_self(), THREAD_NAME_LINUX.data()));
#elif defined(__APPLE__)
    static_cast<void>(pthread_setname_np(THREAD_NAME.data()));
#endif
}

}  // namespace

// ---- the worker ----

struct Worker::Slot {
    // Written by the thread and read by finish only after the join, which is what makes access
    // without a lock correct.
    Outcome outcome;
    bool crashed = false;
};

Result<Worker> Worker::spawn(Body body) {
    auto [sender, receiver] = stop_channel();
    Worker worker;
    worker.stop_ = std::make_shared<std::atomic<bool>>(false);
    worker.recheck_ = std::make_shared<std::atomic<bool>>(false);
    worker.slot_ = std::make_shared<Slot>();
    // The sender is copied into the link before the next line moves it away, so the channel starts
    // with two senders. The flags and the slot are shared pointers, so the Worker can be moved
    // while the thread runs.
    Link link{worker.stop_, worker.recheck_, std::move(receiver), sender};
    worker.sender_ = std::move(sender);
    try {
        worker.thread_ = std::thread([slot = worker.slot_, body = std::move(body), link = std::move(link)]() mutable {
            name_this_thread();
            try {
                slot->outcome = body(link);
            } catch (...) {
                // An exception leaving a thread's function would end the whole process, so it is
                // recorded here and reported by finish.
                slot->crashed = true;
            }
            // What the thread owns goes with it, before the round reads the outcome.
            body = nullptr;
            link.own_sender.reset();
        });
    } catch (const std::system_error& e) {
        // The thread never started, so the local Worker is destroyed without anything to join.
        return std::unexpected(Error::from_errno(e.code().value(), "无法启动文件操作线程"));
    } catch (...) {
        return std::unexpected(Error(ErrorKind::OutOfMemory, "无法启动文件操作线程"));
    }
    return worker;
}

Result<std::optional<Worker>> Worker::start(const RoundContext& round, const commands::SyncRoot& root,
                                            const listing::ListingView& listing, const ignore::Rules& rules) {
    return start(round, root, listing, rules, real_timing());
}

Result<std::optional<Worker>> Worker::start(const RoundContext& round, const commands::SyncRoot& root,
                                            const listing::ListingView& listing, const ignore::Rules& rules,
                                            std::shared_ptr<commands::SharedReadings> shared) {
    return start(round, root, listing, rules, real_timing(), std::move(shared));
}

Result<std::optional<Worker>> Worker::start(const RoundContext& round, const commands::SyncRoot& root,
                                            const listing::ListingView& listing, const ignore::Rules& rules,
                                            std::shared_ptr<const Timing> timing,
                                            std::shared_ptr<commands::SharedReadings> shared) {
    // There are three results: an error when the settings have no usable remote or a later step
    // fails, an empty optional when no control connection can be made, and otherwise a running
    // worker.
    VESK_TRY(round.settings.require_remote());
    const Remote& remote = round.settings.remote;
    // A server address that the control connection does not allow: the upload goes on alone.
    auto client = transfer::Client::control_connection(remote.server, remote.user, round.password,
                                                       CONTROL_TIMEOUT_SECS);
    if (!client) return std::optional<Worker>();
    // The job's cancel ends the worker's requests at once too; its own stop (the hand-over) is
    // left to the loop's checkpoints, so that a commit under way is never cut off by it.
    client->stop_on(transfer::StopFlags{root.cancel, nullptr});
    VESK_ASSIGN(commands::SyncRoot own_root, root.same_binding());
    // NameActivity::current() is called here, on the caller's thread, and its result is handed to
    // the worker.
    auto thread = std::make_shared<WorkerThread>(std::move(own_root), remote.server, remote.user, remote.channel,
                                                 std::move(*client), round, rules, listing, activity::NameActivity::current(),
                                                 timing ? std::move(timing) : real_timing(), std::move(shared));
    VESK_ASSIGN(Worker worker, spawn([thread = std::move(thread)](Link& link) mutable {
        Outcome outcome = thread->run(link);
        // Closes the worker's connections and listing before the outcome is handed back, so they
        // are gone by the time finish has joined.
        thread.reset();
        return outcome;
    }));
    return std::optional<Worker>(std::move(worker));
}

Worker::Worker(Worker&& other) noexcept
    : sender_(std::move(other.sender_)),
      stop_(std::move(other.stop_)),
      recheck_(std::move(other.recheck_)),
      slot_(std::move(other.slot_)),
      thread_(std::move(other.thread_)) {
    // A moved-from optional still holds a value, here an empty sender, so it is cleared by hand.
    // The moved-from thread is no longer joinable, which makes finish on `other` do nothing.
    other.sender_.reset();
}

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        // The worker held so far must be joined first: assigning over a joinable std::thread
        // terminates the process. This can block, and the result of that worker is lost.
        static_cast<void>(finish());
        sender_ = std::move(other.sender_);
        other.sender_.reset();
        stop_ = std::move(other.stop_);
        recheck_ = std::move(other.recheck_);
        slot_ = std::move(other.slot_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Worker::~Worker() { static_cast<void>(finish()); }

// Blocks until the thread has ended. The thread is moved out first, so only the first call reports
// the outcome; later ones, including the destructor's, return success at once.
Status Worker::finish() {
    if (!thread_.joinable()) return {};
    std::thread thread = std::move(thread_);
    // The flag first: the thread sees it as soon as the message wakes it.
    stop_->store(true);
    stop_->notify_all();
    // A failed send does no harm: either a message is already waiting to wake the thread, or the
    // receiver is gone and there is no wait left to end.
    if (sender_) static_cast<void>(sender_->try_send());
    thread.join();
    sender_.reset();

    // Tested before the outcome, which was never filled in if the body threw.
    if (slot_->crashed) return std::unexpected(commands::cli_err(WORKER_CRASHED));
    const Outcome& outcome = slot_->outcome;
    // Returned as it is, ahead of the recheck below, so the caller can still tell a stale-current
    // error by its type.
    if (outcome.error) return std::unexpected(*outcome.error);
    if (outcome.note) {
        std::string line = fmt::format(fmt::runtime(WORKER_NOTE), *outcome.note);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // A raised recheck flag always ends the upload with a recheck, also when it was raised after
    // the upload's last look at it (after its last chunk batch): the listing the upload is about
    // to post no longer holds.
    if (outcome.note || outcome.published > 0 || outcome.stale_retries > 0 || outcome.incoming ||
        outcome.attempt_pending || recheck_->load())
        return std::unexpected(recheck());
    // Reached only when the worker published nothing, took nothing in, met no stale listing, left
    // no attempt open and never raised the recheck flag.
    return {};
}

}  // namespace vesk::priority
