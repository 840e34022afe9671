#include "commands/early_walk.h"

#include <system_error>
#include <utility>

#include "commands/leave_to_exit.h"

namespace vesk::commands {

namespace {

bool same_folder(const platform::FileMeta& a, const platform::FileMeta& b) {
    return a.is_dir() && b.is_dir() && a.dev == b.dev && a.ino == b.ino && a.birthtime == b.birthtime;
}

}  // namespace

EarlyWalk::EarlyWalk(const SyncRoot& root, const ignore::Rules& rules)
    : root_(root.root), names_(root.names()), rules_(rules) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: the round walks when it gets there, as it always did.
    }
}

EarlyWalk::~EarlyWalk() {
    if (thread_.joinable()) thread_.join();
}

void EarlyWalk::run() {
    // The folder is looked at before and after: a walk that another folder took the place of
    // while it ran stands for neither.
    auto before = platform::stat(root_);
    if (!before) return;
    Walked walked;
    if (!walk_dir(root_, root_, rules_, names_, walked.entries, walked.report)) return;
    auto after = platform::stat(root_);
    if (!after || !same_folder(*before, *after)) return;
    sort_walk(walked.entries);
    walked.folder = *before;
    walked_ = std::move(walked);
    // What the walk's threads freed on the way (their pieces, the names read) would otherwise
    // stay with the process while the listing comes.
    give_back_freed_memory();
}

bool EarlyWalk::wait() {
    if (thread_.joinable()) thread_.join();
    return walked_.has_value();
}

std::optional<std::vector<WalkEntry>> EarlyWalk::take(const SyncRoot& root, bool folder_changed, IgnoreReport* made) {
    if (thread_.joinable()) thread_.join();
    std::optional<Walked> walked = std::move(walked_);
    walked_.reset();
    if (!walked || folder_changed || root.root.native() != root_.native() || !(root.names() == names_)) return std::nullopt;
    const platform::FileMeta& f = walked->folder;
    if (f.dev != root.device || f.ino != root.inode || (root.birth && f.birthtime != root.birth)) return std::nullopt;
    if (made) *made = walked->report;
    report_walk(root, std::move(walked->report));
    return std::move(walked->entries);
}

}  // namespace vesk::commands
