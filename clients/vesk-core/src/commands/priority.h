// The file-operations worker: the engine's one background thread, run beside a large upload.
//
// While the upload pass sends chunks (possibly for minutes), the user goes on working in the folder
// and other devices go on changing the channel. The worker keeps its own picture of the agreed state
// (`priority::Listing`, priority/tree.h) and, on its own thread with its own control connection, its
// own anchor connection and its own copy of the bound folder:
//   - publishes cheap local file operations at once, each as a small commit of its own (directory
//     trees deleted or renamed, new directories, files deleted, files moved or copied to a path
//     whose content the server already has); it never uploads content;
//   - watches the server's listing and follows small changes with a receive-only reconcile
//     (priority/incoming.h).
// Anything it did or saw makes the upload end with `priority::Recheck`, so that the round runs its
// reconcile again from the new state. When it meets something it cannot follow it raises its
// recheck flag, and the upload pass stops after its current batch. An operation it has found but
// not yet recorded for a commit when the upload stops it is left to the upload's own commit (or,
// where the upload ends without one, to the next round).
//
// The worker shares with the round only its stop flag, its recheck flag, the job's cancel flag
// (read only, through the bound-folder copy) and the round's recorder (through
// `activity::NameActivity`). Timing goes through `priority::Timing`, so that tests move time by
// hand instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "anchor.h"
#include "commands.h"
#include "commands/walk.h"
#include "error.h"
#include "ignore.h"
#include "json.h"
#include "listing_store.h"
#include "round_context.h"

namespace vesk::commands {
class SharedReadings;
}  // namespace vesk::commands

namespace vesk::priority {

// The marker by which a step tells the recorded round that local files changed under it and the
// reconcile must run again from a fresh look at both sides. It carries nothing; the round tells
// it apart from every other failure by this type, never by the text.
struct Recheck : ErrorPayload {
    static constexpr std::string_view TEXT = "同步期间本地文件已变化，需要按云端回执重新核对";
    std::string_view display() const { return TEXT; }
};

// The error carrying `Recheck`: kind "other", text `Recheck::TEXT`.
Error recheck();

// Whether `error` itself is the recheck marker.
bool is_recheck(const Error& error);

// Texts of the worker, byte for byte.
inline constexpr std::string_view WORKER_CRASHED = "文件操作处理意外中断，请重试";
inline constexpr std::string_view WORKER_NOTE = "等待重新核对上传期间的文件操作：{}";
// The thread's name: the system's name on Linux is limited to 15 bytes.
inline constexpr std::string_view THREAD_NAME = "vesk-file-operations";
inline constexpr std::string_view THREAD_NAME_LINUX = "vesk-file-opera";

// The worker's control connection answers within this many seconds.
inline constexpr std::uint64_t CONTROL_TIMEOUT_SECS = 12;

// Anchor entries by path, visited in path order.
using AnchorMap = std::map<std::string, anchor::Entry, std::less<>>;

// ---- starting ----

// Whether an upload is large enough to run the worker beside it: a changed file (any file that the
// anchor does not record with the walked time and size, and every file in `kept_local`) that takes
// the changed bytes past 1,048,575, or the 48th changed file. Directories never count.
bool substantial_upload(const std::vector<commands::WalkEntry>& walked,
                        const commands::AnchorByPath& anchor_by_path,
                        const std::set<std::string>& kept_local);

// ---- retries ----

// Whether a failed step is retried, by the error's type, never its text:
//   `Recheck`: yes;
//   a transfer error: a stale listing (`is_stale_current`), a transport failure, HTTP 408, 425,
//     429, 500, 502, 503, 504, an I/O failure of kind connection reset/aborted, broken pipe,
//     timed out or unexpected end of file, a JSON reply that ended early;
//   any other error of kind "not found", "would block" or "not a directory", or one carrying
//     `commands::LocalFileChanged` (also as its cause);
//   nothing else.
bool retry_operation(const Error& error);

// Back-off before the step after the `attempt`-th consecutive retried failure (from 0):
// 75 ms x 2^min(attempt, 4).
std::chrono::milliseconds retry_delay(unsigned attempt);

// ---- the stop channel ----

// What a wait on the stop channel gave.
enum class Received { Message, Timeout, Disconnected };

namespace detail {
struct ChannelState;
}

// The sending end of the stop channel (capacity 1, the message carries nothing). Copies are further
// senders; the channel is disconnected when the last one is gone.
class StopSender {
public:
    explicit StopSender(std::shared_ptr<detail::ChannelState> state);
    StopSender(const StopSender& other);
    StopSender& operator=(const StopSender& other);
    StopSender(StopSender&& other) noexcept;
    StopSender& operator=(StopSender&& other) noexcept;
    ~StopSender();

    // Puts the message in when the channel is empty and someone still receives; false otherwise
    // (a full or closed channel). Never waits.
    bool try_send() const;

private:
    void release() noexcept;
    std::shared_ptr<detail::ChannelState> state_;
};

// The receiving end; dropping it closes the channel for the senders.
class StopReceiver {
public:
    explicit StopReceiver(std::shared_ptr<detail::ChannelState> state);
    StopReceiver(StopReceiver&&) noexcept = default;
    StopReceiver& operator=(StopReceiver&&) noexcept;
    StopReceiver(const StopReceiver&) = delete;
    StopReceiver& operator=(const StopReceiver&) = delete;
    ~StopReceiver();

    // Takes the message, waiting at most `timeout`. A message waiting is taken before a
    // disconnection is reported.
    Received recv_timeout(std::chrono::milliseconds timeout);
    // Takes the message when one is there; none while the channel is empty and connected. The
    // worker only waits with `recv_timeout`; tests poll with this.
    std::optional<Received> try_recv_for_testing();

private:
    std::shared_ptr<detail::ChannelState> state_;
};

// A new channel of capacity 1.
std::pair<StopSender, StopReceiver> stop_channel();

// ---- timing ----

// The worker's view of time: a monotonic clock and the waits on its stop channel. Tests substitute
// one that moves time by hand and never blocks.
class Timing {
public:
    virtual ~Timing() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Waits on the stop channel for up to `timeout`.
    virtual Received wait(StopReceiver& receiver, std::chrono::milliseconds timeout) const = 0;
};

// The real clock and real waits.
std::shared_ptr<const Timing> real_timing();

// ---- the local trigger ----

// The directories whose modification times tell the worker that the local tree changed: the
// folder itself and every agreed directory. Empty at start and after each commit or incoming
// step; filled again on its next use, which the loop and the incoming step make right before the
// walk that follows.
struct DirectoryChanges {
    struct Observed {
        std::filesystem::path path;
        // Modification time in ns since 1970; none while the path is missing or no directory.
        std::optional<std::int64_t> mtime_ns;
    };
    std::vector<Observed> directories;

    // Reads every observed directory's time again (filling the list first when it is empty) and
    // says whether any changed. On the call that fills the list every directory that has a time
    // counts as changed. Joins and status failures other than "not found" and "not a directory"
    // are returned.
    Result<bool> changed(const commands::SyncRoot& root, const AnchorMap& anchor);
    void clear() { directories.clear(); }
};

// ---- the thread's result ----

struct Outcome {
    // The display text of the failure that ended the worker.
    std::optional<std::string> note;
    // Set instead of `note` when that failure was a stale-listing reply (a transfer error).
    std::optional<Error> error;
    // Commits the worker made or confirmed.
    std::uint64_t published = 0;
    // Retried steps whose error was a stale-listing reply.
    std::uint64_t stale_retries = 0;
    // A server listing with another id than the worker's was seen.
    bool incoming = false;
    // The last step failed and may have left a commit attempt behind; while the loop runs: the
    // previous step failed and the next one starts by resolving the attempt.
    bool attempt_pending = false;
};

// ---- the loop ----

// The loop's variables beside the outcome.
struct LoopState {
    // The local step must run.
    bool dirty = true;
    // Consecutive retried failures, 0 to 5.
    unsigned attempt = 0;
    Outcome outcome;
};

// What one round of the loop does, so that the loop itself can run against stand-ins.
class LoopSteps {
public:
    virtual ~LoopSteps() = default;
    // The bound folder's checkpoint (cancel flag, folder identity).
    virtual Status checkpoint() = 0;
    // The check step: true when a commit was made. Reads and changes `state` (the attempt flag,
    // `dirty`, the incoming mark, the count of published commits for attempts it confirmed).
    virtual Result<bool> check_step(LoopState& state) = 0;
    // The local trigger (`DirectoryChanges::changed` with the listing's anchor entries).
    virtual Result<bool> directories_changed() = 0;
    // Empties the local trigger.
    virtual void forget_directories() = 0;
    // The anchor meta key "current_attempt".
    virtual Result<std::optional<std::string>> stored_attempt() = 0;
    // Recorder counters (through the worker's `activity::NameActivity`).
    virtual void count_confirmed() = 0;
    virtual void count_catalog_retry() = 0;
};

// Runs the loop until `stop` is set, the channel is disconnected, or a step fails with an error
// that is not retried (the recheck flag is then raised and the outcome keeps the error).
Outcome run_loop(LoopSteps& steps, LoopState state, const std::atomic<bool>& stop, std::atomic<bool>& recheck,
                 StopReceiver& receiver, const Timing& timing);

// The outcome of a thread that ended with `error`: `recheck` raised, a stale-listing reply kept as
// the error, any other failure as the note.
Outcome end_with(Outcome outcome, const Error& error, std::atomic<bool>& recheck);

// ---- the worker ----

// The worker beside a large upload, owned by the upload pass. The pass reads `recheck_raised`
// after each chunk batch and calls `finish` after its last one; dropping a worker finishes it and
// discards the result, so a worker never outlives the pass that started it.
class Worker {
public:
    // What the thread is handed: the two flags and its end of the stop channel, with a second
    // sender that it releases once set up.
    struct Link {
        commands::Flag stop;
        commands::Flag recheck;
        StopReceiver receiver;
        std::optional<StopSender> own_sender;
    };
    // The thread's work; its outcome is read by `finish`.
    using Body = std::function<Outcome(Link& link)>;

    // "server", "user" and "channel" must be present (`RoundSettings::require_remote`). A control
    // connection that the server address does not allow gives no worker (nullopt), and the
    // upload pass then goes on alone. A folder that was replaced or cancelled, and a thread that
    // cannot be started, are errors. The worker reads `listing` in place, on its own thread, until
    // it has ended: the pass that owns the worker keeps the listing alive and unchanged until then.
    static Result<std::optional<Worker>> start(const RoundContext& round, const commands::SyncRoot& root,
                                               const listing::ListingView& listing, const ignore::Rules& rules);
    static Result<std::optional<Worker>> start(const RoundContext& round, const commands::SyncRoot& root,
                                               const listing::ListingView& listing, const ignore::Rules& rules,
                                               std::shared_ptr<const Timing> timing,
                                               std::shared_ptr<commands::SharedReadings> shared = nullptr);
    // The same with the readings the worker shares with the round's upload scan.
    static Result<std::optional<Worker>> start(const RoundContext& round, const commands::SyncRoot& root,
                                               const listing::ListingView& listing, const ignore::Rules& rules,
                                               std::shared_ptr<commands::SharedReadings> shared);
    // A listing given as a temporary would be gone while the worker reads it.
    static Result<std::optional<Worker>> start(const RoundContext&, const commands::SyncRoot&, json::Value&&,
                                               const ignore::Rules&) = delete;
    static Result<std::optional<Worker>> start(const RoundContext&, const commands::SyncRoot&, json::Value&&,
                                               const ignore::Rules&, std::shared_ptr<const Timing>,
                                               std::shared_ptr<commands::SharedReadings> = nullptr) = delete;
    static Result<std::optional<Worker>> start(const RoundContext&, const commands::SyncRoot&, json::Value&&,
                                               const ignore::Rules&, std::shared_ptr<commands::SharedReadings>) = delete;

    // Starts `body` on a new thread named "vesk-file-operations" (on Linux "vesk-file-opera"; a
    // name the system refuses is no failure). An exception escaping `body` is caught at the
    // thread's top and reported by `finish` as a crash. The worker's own start uses it; tests give
    // their own bodies.
    static Result<Worker> spawn(Body body);

    Worker(Worker&& other) noexcept;
    Worker& operator=(Worker&& other) noexcept;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();

    // The worker asked the upload to end with `Recheck` after its current batch.
    bool recheck_raised() const { return recheck_ && recheck_->load(); }

    // Stops and joins the thread; a second call does nothing. A crashed thread:
    // "文件操作处理意外中断，请重试". A stale-listing reply that ended the thread: that transfer
    // error. Otherwise the note, if any, goes to standard error ("等待重新核对上传期间的文件操作：{}"),
    // and `Recheck` comes back when the worker noted a failure, published or confirmed a commit,
    // retried a stale listing, saw an incoming listing, may have left an attempt behind, or raised
    // its recheck flag at all; else nothing.
    Status finish();

private:
    struct Slot;
    Worker() = default;

    std::optional<StopSender> sender_;
    commands::Flag stop_;
    commands::Flag recheck_;
    std::shared_ptr<Slot> slot_;
    std::thread thread_;
};

}  // namespace vesk::priority
