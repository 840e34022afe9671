#include "commands/activity_run.h"

#include <system_error>
#include <utility>

#include "commands/priority.h"
#include "commands/reconcile.h"
#include "platform/platform.h"
#include "transfer.h"

namespace vesk::activity {

namespace fs = std::filesystem;

bool valid_session_id(std::string_view id) {
    if (id.size() < 12 || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

bool prune_activity_dir(const fs::path& dir, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        std::string_view stem(name.data(), dot);
        std::string_view extension(name.data() + dot + 1, name.size() - dot - 1);
        if (extension != "json" && extension != OPEN_EDITS_EXTENSION) continue;
        if (!valid_session_id(stem)) continue;
        auto meta = platform::lstat(it->path());
        if (!meta) continue;
        __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        __int128 modified_ns = static_cast<__int128>(meta->mtime.sec) * 1'000'000'000 + meta->mtime.nsec;
        if (modified_ns > now_ns) continue;  // a time in the future cannot be measured
        constexpr __int128 RETENTION_NS = static_cast<__int128>(ACTIVITY_RETENTION.count()) * 1'000'000'000;
        if (now_ns - modified_ns > RETENTION_NS) (void)platform::unlink(it->path());
    }
    return true;
}

namespace {

// A directory at `dir`, with its missing parents created (private to the user); false when it
// cannot be made or is something else.
bool directory_ready(const fs::path& dir) {
    if (!commands::create_private_dirs(dir)) return false;
    auto meta = platform::lstat(dir);
    return meta && meta->is_dir();
}

// Opens the round's record and installs it in this thread's slot; on any failure the round runs
// unrecorded (the slot is emptied either way, so no earlier recorder stays installed).
void start_recording(const std::optional<fs::path>& state_dir, const std::optional<std::string>& session,
                     const std::shared_ptr<const Clock>& clock) {
    CURRENT.reset();
    if (!state_dir || !session || !valid_session_id(*session)) return;
    if (!directory_ready(*state_dir)) return;
    fs::path dir = *state_dir / std::string(ACTIVITY_DIR);
    if (!directory_ready(dir)) return;

    fs::path snapshot_path = dir / (*session + ".json");
    Snapshot snapshot;
    if (auto text = small_file(snapshot_path))
        if (auto decoded = Snapshot::decode(*text)) snapshot = std::move(*decoded);
    if (snapshot.attempts == 0 && !prune_activity_dir(dir, clock->wall_now())) return;

    if (auto text = small_file(dir / std::string(LAST_SUCCESS_FILE)))
        if (auto last = parse_last_success(*text); last && (!snapshot.last_success || *last > *snapshot.last_success))
            snapshot.last_success = *last;

    if (snapshot.attempts != UINT64_MAX) ++snapshot.attempts;
    snapshot.phase = "check";
    snapshot.completed_files.reset();
    snapshot.expected_files.reset();

    Recorder recorder(std::move(snapshot), std::move(snapshot_path), clock);
    recorder.flush();
    CURRENT = std::make_shared<LockedRecorder>(std::move(recorder));
}

// Takes the recorder out of this thread's slot and records the round's outcome.
void finish_recording(bool success) {
    std::shared_ptr<LockedRecorder> recorder = std::move(CURRENT);
    CURRENT.reset();
    if (recorder && !recorder->broken()) recorder->with([success](Recorder& r) { r.finish(success); });
}

constexpr unsigned MAX_LOCAL_RECHECKS = 2;
constexpr unsigned MAX_STALE_RETRIES = 2;

}  // namespace

commands::RoundReconcile default_reconcile() { return commands::round_reconcile(); }

Status run(const std::optional<fs::path>& state_dir, const std::optional<std::string>& session,
           const RoundContext& round, const commands::RoundReconcile& reconcile) {
    start_recording(state_dir, session, round.clock ? round.clock : system_clock());

    Status outcome = [&]() -> Status {
        VESK_ASSIGN(commands::SyncRoot root, commands::SyncRoot::open(round.settings));
        root.cancel = round.cancel;
        // The attempts of this round share what `reconcile` keeps for the round (the upload-scan
        // cache); it is released with them when the round ends.
        commands::ReconcileAttempt attempt = reconcile(round);
        unsigned rechecks = 0, stale_retries = 0;
        for (;;) {
            VESK_ASSIGN(commands::SyncRoot folder, root.same_binding());
            Status result = attempt(folder);
            if (result) return result;
            // A round whose stop flag was raised ends as stopped, whatever the step that met the
            // stop (a transfer cut off, a checkpoint) made of it.
            if (auto stopped = folder.check_cancelled(); !stopped) return stopped;
            const Error& error = result.error();
            if (rechecks < MAX_LOCAL_RECHECKS && priority::is_recheck(error)) {
                local_recheck();
                commands::emit_phase("check", "本地操作已变化，正在核对最新文件");
                ++rechecks;
                continue;
            }
            if (stale_retries < MAX_STALE_RETRIES && transfer::TransferError::is_stale_current(error)) {
                stale_current_retry();
                commands::emit_phase("check", "另一端刚修改了目录，正在重新核对");
                ++stale_retries;
                continue;
            }
            return result;
        }
    }();

    finish_recording(outcome.has_value());
    return outcome;
}

ReceiveReset::~ReceiveReset() {
    CURRENT.reset();
    PARALLEL_RECEIVE = false;
}

Status receive_on_worker(const NameActivity& handle, commands::SyncRoot& folder,
                         const commands::ReconcileAttempt& reconcile) {
    CURRENT = handle.recorder();
    PARALLEL_RECEIVE = true;
    ReceiveReset reset;
    Status outcome = reconcile(folder);
    if (outcome) incoming_received();
    return outcome;
}

Status NameActivity::receive(commands::SyncRoot& folder,
                             const std::function<Status(commands::SyncRoot&)>& reconcile) const {
    return receive_on_worker(*this, folder, reconcile);
}

}  // namespace vesk::activity
