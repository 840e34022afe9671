// The activity recorder: the running account of one sync round, and the files it leaves for the app.
//
// Nearly every step of a round reports into the recorder, but none of them holds a reference to it:
// the round's recorder sits in a per-thread slot (`CURRENT`) of the thread that runs the round, and
// every report looks into the calling thread's slot. A report on a thread without a recorder does
// nothing; no report ever fails, throws or stops its caller. Counters saturate at 2^64 - 1.
//
// The recorder writes the session snapshot "{session}.json" into "activity-v1", the list of files
// still held by editors "{session}.open-edits" at a successful finish, and "last-success". Files are
// replaced atomically (a randomly named temporary file in the same directory, renamed over the
// target) and are not synced to disk: they are advisory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "error.h"
#include "held_file_watch.h"
#include "io.h"

namespace vesk::commands {
class SyncRoot;
}

namespace vesk::activity {

// ---- time ----

// The recorder's view of time: a monotonic clock for durations, throttling and rates, and the wall
// clock for the times written into the files. Tests substitute a clock they move by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The real clocks.
std::shared_ptr<const Clock> system_clock();

// Whole seconds since 1970-01-01 UTC; 0 for an earlier time.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// ---- records ----

enum class Direction { Upload, Download };
enum class EditorCheck { Full, Reused };

// The web-drive write queue as last reported by the server.
struct WebQueue {
    std::string state;
    std::uint64_t jobs = 0;
    // Seconds since 1970 when the state was read.
    std::uint64_t at = 0;
    bool operator==(const WebQueue&) const = default;
};

// Totals of the last local verification of the download pass.
struct LocalCheck {
    std::uint64_t checked_files = 0;
    std::uint64_t checked_bytes = 0;
    std::uint64_t cached_files = 0;
    std::uint64_t cached_bytes = 0;
    bool operator==(const LocalCheck&) const = default;
};

// The session snapshot. Written as one compact JSON object whose 40 members come in the order of
// the fields below, with the same names; absent optional values are written as null.
struct Snapshot {
    std::uint64_t attempts = 0;
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t catalog_upload_pages = 0;
    std::uint64_t catalog_upload_bytes = 0;
    std::uint64_t catalog_download_pages = 0;
    std::uint64_t catalog_download_bytes = 0;
    std::optional<WebQueue> web_queue;
    std::uint64_t reused = 0;
    std::uint64_t reused_prior_bytes = 0;
    std::optional<LocalCheck> last_local_check;
    std::uint64_t retried_reads = 0;
    std::uint64_t catalog_retries = 0;
    std::uint64_t local_rechecks = 0;
    std::uint64_t priority_commits = 0;
    std::uint64_t incoming_during_upload = 0;
    std::uint64_t moved_directories = 0;
    std::uint64_t files_in_moved_directories = 0;
    std::uint64_t reused_upload_scan_bytes = 0;
    std::optional<std::uint64_t> local_aliases;
    std::optional<std::uint64_t> pending_editors;
    std::uint64_t editor_full_checks = 0;
    std::uint64_t editor_reused_checks = 0;
    std::uint64_t conflicts = 0;
    std::optional<std::uint64_t> files;
    std::optional<std::uint64_t> folders;
    std::optional<std::uint64_t> last_success;
    std::optional<std::uint64_t> last_duration_ms;
    std::string phase;
    std::optional<std::uint64_t> completed_files;
    std::optional<std::uint64_t> expected_files;
    std::optional<std::uint64_t> last_failure;
    std::string failure_phase;
    std::optional<std::uint64_t> last_uploaded;
    std::optional<std::uint64_t> last_downloaded;
    std::uint64_t sampled_at = 0;
    std::uint64_t upload_per_s = 0;
    std::uint64_t download_per_s = 0;

    // The file text: compact, members in declared order, no trailing line break.
    std::string encode() const;

    // Reads a snapshot file. Members may come in any order and unknown ones are ignored; a missing
    // member takes zero, null or the empty text. A member given twice, a counter that is not an
    // unsigned integer, or a "web_queue" / "last_local_check" object lacking one of its members
    // makes the text unreadable (an InvalidData error).
    static Result<Snapshot> decode(std::string_view text);

    bool operator==(const Snapshot&) const = default;
};

// The size limit of the files read back: larger files count as absent.
inline constexpr std::size_t SMALL_FILE_LIMIT = 4096;
// Name of the file shared by all sessions that holds the last success time.
inline constexpr std::string_view LAST_SUCCESS_FILE = "last-success";
// Extension of the held-file list, next to the snapshot.
inline constexpr std::string_view OPEN_EDITS_EXTENSION = "open-edits";

// Reads the text of "last-success": decimal digits of an unsigned 64-bit number, with white space
// around them and one leading "+" allowed. Anything else is absent.
std::optional<std::uint64_t> parse_last_success(std::string_view text);

// Held files, keyed and ordered by path as paths compare: component by component, each component
// by its bytes, a path before any longer path that it begins (so "a/b" sorts before "a-b").
struct PathOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HeldFiles = std::map<std::string, held_file_watch::HeldFileWatch, PathOrder>;

// ---- files ----

// Replaces `path` with `bytes`: writes a new file ".tmp" + six random letters or digits in the same
// directory and renames it over the target. Not synced. A path without a parent directory fails
// with an "invalid input" error; on any failure the temporary file is removed.
Status write(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes when it holds at most SMALL_FILE_LIMIT bytes; absent when it is larger or
// cannot be opened or read.
std::optional<std::string> small_file(const std::filesystem::path& path);

// ---- the recorder ----

class Recorder {
public:
    // A recorder continuing `snapshot` into `snapshot_path` ("activity-v1/{session}.json"). The
    // round start, the last write and the rate sample are now; the uploaded and downloaded totals
    // of the snapshot are the round's starting totals and the rate baseline.
    Recorder(Snapshot snapshot, std::filesystem::path snapshot_path,
             std::shared_ptr<const Clock> clock = system_clock());

    // The recorder's write: samples the rates, stamps the time and replaces the snapshot file.
    // A failure to write is ignored; the last-write time moves on either way.
    void flush() noexcept;
    // `flush` when at least one whole second has passed since the last write.
    void flush_throttled() noexcept;
    // Ends the round: stores its duration and transfer totals, counts the outcome, writes the
    // held-file list and "last-success" on success, and writes the snapshot. Called once a round.
    void finish(bool success) noexcept;

    Snapshot& snapshot() { return snapshot_; }
    const Snapshot& snapshot() const { return snapshot_; }
    // Absent until a pass starts it.
    std::optional<HeldFiles>& held_files() { return held_; }
    const std::optional<HeldFiles>& held_files() const { return held_; }
    const Clock& clock() const { return *clock_; }

    const std::filesystem::path& snapshot_path() const { return snapshot_path_; }
    std::filesystem::path open_edits_path() const;
    std::filesystem::path last_success_path() const;

    // Uploaded total at the last rate sample.
    std::uint64_t baseline_uploaded() const { return baseline_uploaded_; }

private:
    Snapshot snapshot_;
    std::optional<HeldFiles> held_;
    std::filesystem::path snapshot_path_;
    std::shared_ptr<const Clock> clock_;
    std::chrono::steady_clock::time_point round_start_;
    std::chrono::steady_clock::time_point last_write_;
    std::chrono::steady_clock::time_point rate_sample_;
    std::uint64_t start_uploaded_;
    std::uint64_t start_downloaded_;
    std::uint64_t baseline_uploaded_;
    std::uint64_t baseline_downloaded_;
};

namespace detail {
// Set while a change runs under a recorder's lock on this thread: a report made from inside a
// change is dropped instead of waiting on the lock it already holds.
extern thread_local bool in_change;
}

// The round's recorder behind its mutex. The mutex carries a broken mark, set when a change stopped
// abnormally (an exception escaped it) while holding the lock; a marked recorder takes no change.
class LockedRecorder {
public:
    explicit LockedRecorder(Recorder recorder) : recorder_(std::move(recorder)) {}
    LockedRecorder(const LockedRecorder&) = delete;
    LockedRecorder& operator=(const LockedRecorder&) = delete;

    // Applies `change` under the lock. False, and nothing done, when the mark is set, when the lock
    // cannot be taken, or when called from inside another change on this thread.
    template <class F>
    bool with(F&& change) noexcept {
        if (detail::in_change || broken_.load(std::memory_order_acquire)) return false;
        try {
            std::lock_guard lock(mutex_);
            if (broken_.load(std::memory_order_relaxed)) return false;
            detail::in_change = true;
            try {
                std::forward<F>(change)(recorder_);
            } catch (...) {
                broken_.store(true, std::memory_order_release);
                detail::in_change = false;
                return false;
            }
            detail::in_change = false;
            return true;
        } catch (...) {
            return false;
        }
    }

    bool broken() const { return broken_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    Recorder recorder_;
};

// ---- per-thread slots ----

// The recorder of the round that this thread runs (or of the receive-only reconcile that this worker
// thread runs); empty otherwise. The recorded round installs and removes it.
extern thread_local std::shared_ptr<LockedRecorder> CURRENT;
// True only on a worker thread while it runs a receive-only reconcile: its phase changes and file
// progress are ignored, while its counters still count.
extern thread_local bool PARALLEL_RECEIVE;

// A thread running `work` that reports into this thread's recorder, with this thread's
// parallel-receive mark, as the work would have here. Throws as std::thread does when no thread
// is to be had.
template <class Work>
std::thread thread_reporting_here(Work work) {
    return std::thread([work = std::move(work), recorder = CURRENT, parallel = PARALLEL_RECEIVE]() mutable {
        CURRENT = recorder;
        PARALLEL_RECEIVE = parallel;
        work();
        CURRENT.reset();
    });
}

// ---- generic forms ----

// Applies `change` to this thread's recorder under its lock; nothing without a recorder or with a
// broken one. The change may end with a write.
template <class F>
void with_recorder(F&& change) noexcept {
    if (LockedRecorder* recorder = CURRENT.get()) recorder->with(std::forward<F>(change));
}

// `with_recorder` with the change followed by the throttled write.
template <class F>
void update(F&& change) noexcept {
    with_recorder([&](Recorder& r) {
        change(r);
        r.flush_throttled();
    });
}

// ---- reports ----

// Sets the phase; a change clears the file progress and writes at once. Ignored on a parallel
// receive thread.
void phase(std::string_view text) noexcept;
// File progress of a pass: stores the phase text with completed and expected; writes at once when
// the phase or the expected count changed or the pass is complete, otherwise throttled. Ignored when
// expected is 0 and on a parallel receive thread.
void progress(std::string_view phase_text, std::uint64_t completed, std::uint64_t expected) noexcept;
void read_retry() noexcept;
// Reads the value of the reply header "X-Vesk-Web-Queue" and stores the result; an unusable or
// missing value clears the stored queue.
void observe_web_queue(std::optional<std::string_view> header_value) noexcept;
void catalog_page(Direction direction, std::uint64_t bytes) noexcept;
void tree_totals(std::uint64_t files, std::uint64_t folders) noexcept;
void conflict() noexcept;
void local_aliases(std::uint64_t count) noexcept;
void reused_file() noexcept;
void reused_prior_bytes(std::uint64_t bytes) noexcept;
void local_check(std::uint64_t checked_files, std::uint64_t checked_bytes, std::uint64_t cached_files,
                 std::uint64_t cached_bytes) noexcept;
void reused_upload_scan_bytes(std::uint64_t bytes) noexcept;
void editor_check(EditorCheck kind) noexcept;
inline void editor_check(bool reused) noexcept { editor_check(reused ? EditorCheck::Reused : EditorCheck::Full); }
void moved_directory(std::uint64_t files) noexcept;
// Starts an empty held-file map unless one exists.
void pending_editors_begin() noexcept;
// Records a file still held by its editor, replacing an older record of the same path.
void waiting_for_editor(held_file_watch::HeldFileWatch held) noexcept;
// A round repeated after a local recheck: counts it and drops the held-file map.
void local_recheck() noexcept;
// A round repeated after a stale listing: counts it and drops the held-file map.
void stale_current_retry() noexcept;
// A receive-only reconcile of the worker succeeded (written at once).
void incoming_received() noexcept;

// The web-queue value for a header value read at `at` (seconds since 1970): "{state}/{jobs}" with
// jobs a decimal unsigned 64-bit number (one leading "+" allowed); jobs above 0 go with "pending" or
// "waiting", jobs 0 with "checking" or "idle". Anything else is absent.
std::optional<WebQueue> parse_web_queue(std::optional<std::string_view> header_value, std::uint64_t at);

// ---- the worker's handle ----

// The file-operations worker's handle on the round's recorder, taken on the round's thread when the
// worker starts and moved to the worker thread. Its counters act on the handle's recorder, not on a
// slot, and do nothing when it holds none.
class NameActivity {
public:
    NameActivity() = default;
    explicit NameActivity(std::shared_ptr<LockedRecorder> recorder) : recorder_(std::move(recorder)) {}

    // A handle on the calling thread's recorder (or on none).
    static NameActivity current() { return NameActivity(CURRENT); }

    // The worker retried after a stale listing: counts it, drops the held-file map, writes at once.
    void catalog_retry() const noexcept;
    // One of the worker's commits was confirmed (written at once).
    void confirmed() const noexcept;
    // Runs a receive-only reconcile on the worker's thread, counting into this recorder
    // (see receive_on_worker in commands/activity_run.h).
    Status receive(commands::SyncRoot& folder, const std::function<Status(commands::SyncRoot&)>& reconcile) const;

    const std::shared_ptr<LockedRecorder>& recorder() const { return recorder_; }

private:
    std::shared_ptr<LockedRecorder> recorder_;
};

// ---- counted bodies ----

// A reader around an HTTP body being sent or received that adds the bytes passing through to the
// "uploaded" or "downloaded" total. A framed body is a sequence of 4-byte big-endian lengths each
// followed by that many bytes; only frame contents are counted. With a remaining count (upload
// bodies of known length), the read that uses it up writes the snapshot at once if the uploaded
// total moved since the last rate sample. Counting is decided at construction: only a body made on
// a thread with a recorder counts.
//
// Its uses: chunk download streams (Download, framed, no remaining count), a single chunk upload
// (Upload, not framed, remaining = body length), a chunk batch upload (Upload, framed, remaining =
// body length).
class Body final : public io::Reader {
public:
    // Borrows `inner`, which must outlive the body.
    Body(io::Reader& inner, Direction direction, bool framed, std::optional<std::uint64_t> remaining);
    // Owns `inner`.
    Body(std::unique_ptr<io::Reader> inner, Direction direction, bool framed,
         std::optional<std::uint64_t> remaining);

    // Reads from the inner reader; its error is returned unchanged and counts nothing.
    Result<std::size_t> read(std::span<char> buf) override;

    std::optional<std::uint64_t> remaining() const { return remaining_; }
    bool counting() const { return counting_; }

private:
    std::unique_ptr<io::Reader> owned_;
    io::Reader* inner_;
    Direction direction_;
    bool framed_;
    bool counting_;
    std::optional<std::uint64_t> remaining_;
    unsigned char header_[4] = {};
    std::size_t header_len_ = 0;
    std::uint64_t frame_left_ = 0;
};

}  // namespace vesk::activity
