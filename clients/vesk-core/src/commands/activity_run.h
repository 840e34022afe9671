// The recorded round: one sync round from start to end as the app sees it.
//
// `run` opens the round's activity record (when a state directory and a valid session id are
// given), opens the bound folder, runs the reconcile attempts and records how the round ended. An
// attempt that fails only because one side moved during it is repeated at once: at most twice
// after a local recheck (`priority::Recheck`) and at most twice after a stale-listing refusal, so
// a round runs at most five attempts. Recording never fails a round.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activity.h"
#include "commands.h"
#include "error.h"
#include "round_context.h"

namespace vesk::activity {

// Name of the activity directory inside the state directory.
inline constexpr std::string_view ACTIVITY_DIR = "activity-v1";
// Activity files of other sessions older than this are removed at a session's first round.
inline constexpr std::chrono::seconds ACTIVITY_RETENTION{604800};

// A session id: 12 to 64 characters, each a digit, "A"-"F", "a"-"f" or "-".
bool valid_session_id(std::string_view id);

// Removes the snapshot and held-file lists of sessions ("{id}.json", "{id}.open-edits" with a valid
// id) whose modification lies more than ACTIVITY_RETENTION before `now`. Unreadable entries, times
// in the future and failed removals are skipped; "last-success" and other names are never removed.
// False when the directory cannot be listed.
bool prune_activity_dir(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// The reconcile of a full round: the three-way reconcile, with one upload-scan cache per round.
commands::RoundReconcile default_reconcile();

// One recorded round. The round's clock drives the recorder and the age of old activity files.
Status run(const std::optional<std::filesystem::path>& state_dir, const std::optional<std::string>& session,
           const RoundContext& round, const commands::RoundReconcile& reconcile = default_reconcile());

// The worker's way into a receive-only reconcile on its own thread: installs the handle's recorder
// in this thread's slot, marks the thread as a parallel receive thread (phase changes are neither
// recorded nor printed, counters still count), runs `reconcile` on `folder`, counts the incoming
// changes on success, and always empties the slot and clears the mark again.
Status receive_on_worker(const NameActivity& handle, commands::SyncRoot& folder,
                         const commands::ReconcileAttempt& reconcile);

// Empties this thread's recorder slot and clears the parallel-receive mark when dropped.
class ReceiveReset {
public:
    ReceiveReset() = default;
    ~ReceiveReset();
    ReceiveReset(const ReceiveReset&) = delete;
    ReceiveReset& operator=(const ReceiveReset&) = delete;
};

}  // namespace vesk::activity
