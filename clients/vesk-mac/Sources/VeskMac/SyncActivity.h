// The app's reading of the engine's activity files: the per-launch activity session that names
// them, the snapshot record as the app decodes it, the size-limited reader with its consistency
// test and fallback, the watch of files that editors still held at the end of the last round, and
// the small derived values and formatters of the status panel and the copied diagnostics.
//
// Files, in "activity-v1" inside the binding's state directory:
//   <SESSION>.json         the session's snapshot, one JSON object (`SyncActivity`)
//   <SESSION>.open-edits   JSON array of `SyncActivity::HeldFile`, written after a successful round
//   last-success           seconds since 1970 of the last successful round of any session, as text
//
// Nothing here writes a file or talks to the engine, and nothing fails: a missing, oversized or
// unreadable file gives the empty snapshot or ends the watch. The engine replaces these files by
// renaming complete ones over them, so a read sees either the old or the new content.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <QLocale>

namespace orvane {

// The activity session of this process, fixed on first use.
namespace ActivitySession {
// A new random UUID in its 36-character upper-case form; the app exports it as
// ORV_ACTIVITY_SESSION before any engine call, so every round of this launch reports into it.
const std::string& id();
// The time of first use.
std::chrono::system_clock::time_point launch();
}  // namespace ActivitySession

// Cancels the open-edits watch when cancelled or destroyed. `changed` is never called once
// `cancel` has returned on the main thread.
class OpenEditsWatch {
public:
    ~OpenEditsWatch();
    OpenEditsWatch(const OpenEditsWatch&) = delete;
    OpenEditsWatch& operator=(const OpenEditsWatch&) = delete;

    void cancel();
    // True once the watch has ended (changed, cancelled, or nothing to watch).
    bool finished() const { return shared_->finished.load(); }

private:
    friend struct SyncActivity;
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
    };
    OpenEditsWatch() : shared_(std::make_shared<Shared>()) {}
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

struct SyncActivity {
    // The web-drive side's last reported write queue.
    struct WebQueue {
        std::string state;
        std::uint64_t jobs = 0;
        double at = 0;
        bool operator==(const WebQueue&) const = default;
        // "无待写入", "待写入 N 批", "等待原文件夹恢复 · N 批" or "等待核对", then " · " and the time
        // in the locale's short date and time; none for an unknown state.
        std::optional<std::string> description(const QLocale& locale = QLocale::system()) const;
    };
    // Totals of the last local verification.
    struct LocalCheck {
        std::uint64_t checked_files = 0;
        std::uint64_t checked_bytes = 0;
        std::uint64_t cached_files = 0;
        std::uint64_t cached_bytes = 0;
        bool operator==(const LocalCheck&) const = default;
    };
    // A file still held open by an editor at the end of the last successful round.
    struct HeldFile {
        std::string path;
        std::int64_t size = 0;
        std::int64_t modified_ns = 0;
        std::optional<std::int64_t> changed_ns;
        bool operator==(const HeldFile&) const = default;
    };

    std::uint64_t attempts = 0;
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> retried_reads;
    std::optional<std::uint64_t> catalog_retries;
    std::optional<std::uint64_t> priority_commits;
    std::optional<std::uint64_t> incoming_during_upload;
    std::optional<std::uint64_t> catalog_upload_pages;
    std::optional<std::uint64_t> catalog_upload_bytes;
    std::optional<std::uint64_t> catalog_download_pages;
    std::optional<std::uint64_t> catalog_download_bytes;
    std::optional<WebQueue> web_queue;
    std::optional<std::uint64_t> moved_directories;
    std::optional<std::uint64_t> files_in_moved_directories;
    std::optional<std::uint64_t> reused_upload_scan_bytes;
    std::optional<std::uint64_t> local_rechecks;
    std::optional<std::uint64_t> local_aliases;
    std::optional<std::uint64_t> pending_editors;
    std::optional<std::uint64_t> editor_full_checks;
    std::optional<std::uint64_t> editor_reused_checks;
    std::optional<std::uint64_t> reused_prior_bytes;
    std::optional<LocalCheck> last_local_check;
    std::uint64_t reused = 0;
    std::uint64_t conflicts = 0;
    std::optional<std::int64_t> files;
    std::optional<std::int64_t> folders;
    std::optional<double> last_success;
    std::optional<std::uint64_t> last_duration_ms;
    std::string phase;
    std::optional<double> last_failure;
    std::optional<std::int64_t> completed_files;
    std::optional<std::int64_t> expected_files;
    std::optional<std::string> failure_phase;
    std::optional<std::uint64_t> last_uploaded;
    std::optional<std::uint64_t> last_downloaded;
    std::optional<double> sampled_at;
    std::optional<std::uint64_t> upload_per_s;
    std::optional<std::uint64_t> download_per_s;

    // All 40 fields; reals numerically, so a NaN equals nothing.
    bool operator==(const SyncActivity&) const = default;

    // The files read here are at most this long; a longer one counts as absent.
    static constexpr std::size_t smallFileLimit = 4096;
    // The held-file list is read whole but never beyond this; a longer list ends the watch.
    static constexpr std::size_t openEditsLimit = 1 << 20;

    // One snapshot object. A missing required key or a value that does not fit its field's type
    // gives none; unknown keys are ignored; null is none for optional fields.
    static std::optional<SyncActivity> decode(std::string_view json);
    // The session's snapshot, or when it is missing, too long, unreadable or inconsistent, the
    // empty snapshot with `last_success` from "last-success". Blocking; never fails.
    static SyncActivity read(const std::filesystem::path& stateDirectory, const std::string& session);
    // The file's bytes when it has 1 to 4096 of them.
    static std::optional<std::string> smallFile(const std::filesystem::path& file);
    static std::filesystem::path directory(const std::filesystem::path& stateDirectory) {
        return stateDirectory / "activity-v1";
    }

    // Watches the files of "<SESSION>.open-edits" on a thread of its own, one metadata pass per
    // `interval`, and calls `changed` once, on the main thread (it needs a QCoreApplication), when
    // one of them changed or went away. An absent, unreadable, oversized or empty list ends the
    // watch at once without a call.
    static std::unique_ptr<OpenEditsWatch> watchOpenEdits(const std::filesystem::path& stateDirectory,
                                                          const std::string& session, std::function<void()> changed,
                                                          std::chrono::milliseconds interval = std::chrono::seconds(1));
    // The held-file list, decoded; none when it is absent, oversized or undecodable.
    static std::optional<std::vector<HeldFile>> openEdits(const std::filesystem::path& file);

    // 512 -> "512 B", 1536 -> "1.50 KiB", up to "TiB".
    static std::string bytes(std::uint64_t n);
    // The panel's words for the phases in which data moves or is checked; none for the others.
    static std::optional<std::string> phaseLabel(std::string_view phase);

    // (done, total) of the running upload or download pass.
    std::optional<std::pair<std::int64_t, std::int64_t>> fileProgress() const;
    // `bytes(rate) + "/秒"` while the phase moves data and the sample is 0 to 3 s old at `now`
    // (seconds since 1970).
    std::optional<std::string> speed(std::optional<std::uint64_t> rate, double now) const;
    // The listing pages sent and received, once any were.
    std::optional<std::string> confirmedCatalog() const;

    // The plain-text summary that the status panel copies: one line each for the app and the
    // platform it runs on, the state at `now`, the last success and failure, the launch's traffic
    // and rounds, and the counters that were recorded, joined by line feeds (none at the end).
    // Times are UTC in ISO 8601 to the second; counts are plain decimals, "—" where a counter
    // that is always listed was never recorded.
    std::string diagnosticText(std::string_view platform, std::string_view version, bool syncing,
                               std::chrono::system_clock::time_point now) const;

    // Seconds since 1970 as "2026-12-26T18:10:37Z".
    static std::string isoTime(double seconds);
    // Seconds since 1970 in the locale's short date and time, in local time.
    static std::string localTime(double seconds, const QLocale& locale = QLocale::system());
};

}  // namespace orvane
