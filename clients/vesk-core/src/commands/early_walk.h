// The round's first walk, made while the listing is on its way.
//
// Fetching the listing is mostly waiting: on the service, then on the parse. The first walk of a
// full round can be made at the same time on a thread of its own, over the folder as the round
// found it and under the names the folder had then. The round takes it as its first walk only
// where that walk is the one it would have made itself: nothing the round did in between can
// have changed the folder (it tells `take` so), the names it loaded from the listing are the ones
// the early walk used, the walk ended without an error, and the folder it walked is the one the
// round is bound to. Otherwise it is dropped and the round walks as it always did, so that every
// error and refusal comes from that walk. The early walk prints nothing: its report is printed
// when it is taken, where the round's own walk prints one.
#pragma once

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "commands.h"
#include "commands/walk.h"
#include "ignore.h"
#include "platform/platform.h"

namespace vesk::commands {

class EarlyWalk {
public:
    // Starts walking the folder of `root` under its present names with `rules`, which must stay
    // as they are until the walk is taken or dropped.
    EarlyWalk(const SyncRoot& root, const ignore::Rules& rules);
    // Waits for the walk, which is then dropped.
    ~EarlyWalk();
    EarlyWalk(const EarlyWalk&) = delete;
    EarlyWalk& operator=(const EarlyWalk&) = delete;

    // The walk as `walk(root, rules)` returns it, its report printed as that prints it, when it
    // can stand for that walk; nothing when the folder may have changed since it started
    // (`folder_changed`: the round itself moved, made or removed something in it), when `root`
    // now has other names, when the walk failed, or when the folder it walked is not the one
    // `root` is bound to. Waits for the walk to end. A second call gives nothing. `made` receives
    // the report of a walk given, as `walk`'s `made` does.
    std::optional<std::vector<WalkEntry>> take(const SyncRoot& root, bool folder_changed, IgnoreReport* made = nullptr);
    // Waits for the walk to end; whether it ended with a walk that `take` may give.
    bool wait();

private:
    struct Walked {
        std::vector<WalkEntry> entries;
        IgnoreReport report;
        platform::FileMeta folder;
    };
    void run();

    std::filesystem::path root_;
    local_names::LocalNames names_;
    const ignore::Rules& rules_;
    std::optional<Walked> walked_;  // set by the thread when the walk succeeded
    std::thread thread_;
};

}  // namespace vesk::commands
