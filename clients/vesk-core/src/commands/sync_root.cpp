// The bound folder of a round: its identity, its checkpoint and the joins below it.
#include <fmt/format.h>

#include "activity.h"
#include "commands.h"
#include "commands/classify.h"
#include "folder_identity.h"

namespace vesk::commands {

namespace fs = std::filesystem;

std::string identity_text(std::uint64_t device, std::uint64_t inode) { return folder_identity(device, inode); }

std::optional<std::string> birth_text(const platform::FileMeta& meta) {
    if (!meta.birthtime) return std::nullopt;
    return folder_birth(meta.birthtime->sec, meta.birthtime->nsec);
}

// A time before 1970 becomes 0; otherwise sec 2 and nsec 5 give 2000000005. The sum is made in
// unsigned arithmetic, where a far-off date wraps instead of being undefined behaviour.
std::int64_t mtime_ns(const platform::FileMeta& meta) {
    if (meta.mtime.sec < 0 || meta.mtime.nsec < 0) return 0;
    std::uint64_t n = static_cast<std::uint64_t>(meta.mtime.sec) * 1'000'000'000ULL +
                      static_cast<std::uint64_t>(meta.mtime.nsec);
    return static_cast<std::int64_t>(n);
}

namespace {

// The components of `relative` into `parts`, each a plain name; false when one is not.
bool split_plain(std::string_view relative, std::vector<std::string_view>& parts) {
    // The parts are views into `relative`, so its text must outlive them. An empty path, a leading
    // slash and a trailing slash each yield an empty part and are refused; success therefore means
    // at least one part, which `FolderCursor::parent` relies on when it takes the last one.
    parts.clear();
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = relative.find('/', start);
        std::string_view part = relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start);
        // Empty and "." components are refused rather than skipped: "a//b" and "a/./b" must never
        // name the same disk entry as "a/b".
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return false;
        parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// The components of `relative`, each a plain name; nothing when one is not.
std::optional<std::vector<std::string_view>> plain_components(std::string_view relative) {
    std::vector<std::string_view> parts;
    if (!split_plain(relative, parts)) return std::nullopt;
    return parts;
}

Error invalid_relative(std::string_view relative) { return cli_err(fmt::format("非法相对路径：{}", relative)); }

}  // namespace

// Judges the text alone and never looks at the disk, so links and the state directory are left to
// the joins.
Status check_relative_path(std::string_view relative) {
    if (!plain_components(relative)) return fail(invalid_relative(relative));
    return {};
}

namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;

// `checked_join`, refusing also a path on which an existing directory is `avoid`.
Result<fs::path> join_avoiding(const fs::path& base, std::string_view relative, bool final_link_allowed,
                               const std::optional<Identity>& avoid) {
    auto parts = plain_components(relative);
    if (!parts) return fail(invalid_relative(relative));
    fs::path out = base;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        out /= std::string((*parts)[i]);
        auto meta = platform::lstat(out);
        if (!meta) {
            ErrorKind kind = meta.error().kind();
            // A missing component is no error, because the path may be about to be created. The
            // remaining names are still appended and looked at.
            if (kind == ErrorKind::NotFound || kind == ErrorKind::NotADirectory) continue;
            return fail(std::move(meta).error());
        }
        // For "a/b/c" the exception can apply only to "c": a link at "a" or "b" is refused even
        // when a final link is allowed, as following it could lead out of the base folder.
        if (meta->is_symlink() && !(final_link_allowed && i + 1 == parts->size()))
            return fail(cli_err(fmt::format("同步路径包含链接或重解析点：{}", relative)));
        // Compared by device and inode, so the directory is recognised under whatever spelling
        // reaches it, and also when it is only a parent of the wanted path.
        if (avoid && meta->is_dir() && meta->dev == avoid->first && meta->ino == avoid->second)
            return fail(cli_err(fmt::format("同步路径指向本机的同步状态目录，已跳过：{}", relative)));
    }
    return out;
}

}  // namespace

Result<fs::path> checked_join(const fs::path& base, std::string_view relative, bool final_link_allowed) {
    return join_avoiding(base, relative, final_link_allowed, std::nullopt);
}


// Components as the engine compares paths: "/" for the root, then the names; empty and "."
// components in the middle are not components; a leading "." of a relative path is.
std::vector<std::string> path_components(const fs::path& path) {
    std::vector<std::string> out;
    const std::string& s = path.native();
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.emplace_back("/");
        while (i < s.size() && s[i] == '/') ++i;
    }
    bool first = true;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string_view part(s.data() + i, j - i);
        // "./a" gives "." and "a", "a/./b" gives "a" and "b", and "/./a" gives "/" and "a",
        // because there `out` already holds the root.
        if (!part.empty() && !(part == "." && !(first && out.empty()))) out.emplace_back(part);
        first = false;
        i = j + 1;
    }
    return out;
}

std::string relative_path(const fs::path& root, const fs::path& path) {
    auto r = path_components(root);
    auto p = path_components(path);
    std::size_t skip = 0;
    // The prefix is matched by whole components: below "/s", "/s/a/b" becomes "a/b", while "/sx/a"
    // does not count as inside. When `root` is no prefix, `skip` stays 0 and all of `path` is
    // kept.
    if (r.size() <= p.size()) {
        bool prefix = true;
        for (std::size_t i = 0; i < r.size(); ++i)
            if (r[i] != p[i]) {
                prefix = false;
                break;
            }
        if (prefix) skip = r.size();
    }
    std::string out;
    for (std::size_t i = skip; i < p.size(); ++i) {
        if (i > skip) out += '/';
        out += lossy_utf8(p[i]);
    }
    return out;
}

// ---- SyncRoot ----

Result<SyncRoot> SyncRoot::open(const RoundSettings& settings) {
    VESK_ASSIGN(std::string local, settings.require_local());
    fs::path path(local);
    auto first = platform::stat(path);
    if (!first) return fail(cli_err(fmt::format("本地目录不存在：{}", local)));
    if (!first->is_dir()) return fail(cli_err(fmt::format("--local 不是目录：{}", local)));
    // The identity recorded below comes from this second look, so a folder that vanished or became
    // something else after the first one is reported separately.
    auto meta = platform::stat(path);
    if (!meta) return fail(std::move(meta).error());
    if (!meta->is_dir()) return fail(ErrorKind::InvalidData, "同步目录已被替换");
    if (const std::optional<std::string>& expected = settings.root_identity) {
        // The identity alone, or with the birth text when the caller recorded one: a folder made
        // again under the old name may well have the old inode, never the old birth time.
        const std::string identity = identity_text(meta->dev, meta->ino);
        if (*expected != identity && *expected != folder_identity_with_birth(identity, birth_text(*meta)))
            return fail(cli_err("同步文件夹已被更换，请重新选择"));
    }
    SyncRoot root;
    // A failure here is not fatal: `state_dir` stays empty, and `state_identity` then reports no
    // directory to avoid.
    if (auto state = meta_dir(path, settings)) root.state_dir = std::move(*state);
    root.root = std::move(path);
    root.device = meta->dev;
    root.inode = meta->ino;
    root.birth = meta->birthtime;
    return root;
}

// Compares the folder now at the path with what `open` recorded, so work stops once another folder
// has taken its place. The birth time counts only if it was known at opening; it catches a new
// folder that was given the old inode.
Status SyncRoot::check() const {
    VESK_TRY(check_cancelled());
    auto meta = platform::stat(root);
    if (!meta || !meta->is_dir() || meta->dev != device || meta->ino != inode || (birth && meta->birthtime != birth))
        return fail(ErrorKind::InvalidData, "同步文件夹已被更换或移走，已停止本轮同步");
    return {};
}

Result<SyncRoot> SyncRoot::same_binding() const {
    VESK_TRY(check());
    return *this;
}

Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> SyncRoot::state_identity() const {
    // Only a found identity is cached. While the directory does not exist, each call looks again,
    // so one created later in the round is still avoided.
    if (state_identity_ || state_dir.empty()) return state_identity_;
    auto meta = platform::stat(state_dir);
    if (!meta) {
        if (meta.error().kind() == ErrorKind::NotFound) return state_identity_;
        return fail(std::move(meta).error());
    }
    if (meta->is_dir()) state_identity_.emplace(meta->dev, meta->ino);
    return state_identity_;
}

// The cloud path is turned into its disk spelling before the checks, so they apply to the names
// really used on disk. A link is refused even as the last component.
Result<fs::path> SyncRoot::join(std::string_view cloud) const {
    VESK_ASSIGN(auto state, state_identity());
    return join_avoiding(root, names_.disk(cloud), false, state);
}

Result<platform::DirHandle> SyncRoot::open_folder() const {
    auto opened = platform::DirHandle::open(root);
    if (opened) {
        // The identity is read from the opened handle rather than from the path, so a swap of the
        // folder after the opening cannot redirect work done beneath the handle.
        auto meta = opened->meta();
        if (meta && meta->dev == device && meta->ino == inode) return opened;
    }
    return fail(ErrorKind::InvalidData, "同步文件夹已被更换或移走，已停止本轮同步");
}

std::string SyncRoot::disk_relative(std::string_view cloud) const { return names_.disk(cloud); }

Result<std::pair<platform::DirHandle, std::string>> SyncRoot::open_parent(std::string_view cloud) const {
    // The joined path is dropped; the call is made for its refusals of bad names, links and the
    // state directory. The opening itself then starts from the verified folder handle.
    VESK_TRY(join(cloud));
    std::string disk = names_.disk(cloud);
    std::size_t slash = disk.rfind('/');
    std::string name = slash == std::string::npos ? disk : disk.substr(slash + 1);
    VESK_ASSIGN(platform::DirHandle folder, open_folder());
    if (slash == std::string::npos) return std::pair{std::move(folder), std::move(name)};
    // For the disk path "a/b/c" this opens "a/b" and the name returned is "c". A path without a
    // slash has already returned the bound folder itself.
    VESK_ASSIGN(platform::DirHandle parent, folder.open_beneath(std::string_view(disk).substr(0, slash)));
    return std::pair{std::move(parent), std::move(name)};
}

Status SyncRoot::make_directory(std::string_view cloud) const {
    // The checks must come before the creation, which would otherwise be able to make directories
    // inside the state directory.
    VESK_TRY(join(cloud));
    VESK_ASSIGN(platform::DirHandle folder, open_folder());
    VESK_TRY(folder.make_beneath(names_.disk(cloud)));
    return {};
}

// ---- FolderCursor ----

Result<FolderCursor> FolderCursor::open(const SyncRoot& root) {
    VESK_ASSIGN(platform::DirHandle folder, root.open_folder());
    // A state directory that cannot be looked at leaves every path to the join, which then fails
    // where it would have.
    auto state = root.state_identity();
    FolderCursor cursor(root, std::move(folder), state ? *state : std::nullopt);
    cursor.blind_ = !state;
    return cursor;
}

// Gives the directory made of the first `depth` parts, or null when the cursor cannot vouch for
// it. The pointer leads into the cursor's own levels, so it holds only until the next call.
const platform::DirHandle* FolderCursor::reach(std::size_t depth) {
    if (blind_) return nullptr;
    // The directories still open that lead the same way are kept; the rest are closed.
    std::size_t kept = 0;
    while (kept < open_.size() && kept < depth && open_[kept].name == parts_[kept]) ++kept;
    // With a, b and c open and a/b/d wanted, a and b stay and c is closed. Neighbouring paths thus
    // cost few openings, and paths taken in tree order profit most.
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(kept), open_.end());
    for (std::size_t i = kept; i < depth; ++i) {
        const platform::DirHandle& from = i == 0 ? folder_ : open_[i - 1].dir;
        auto next = from.open_at(parts_[i]);
        if (!next) return nullptr;
        if (state_) {
            auto meta = next->meta();
            // A directory whose identity cannot be read is refused too, since it might be the
            // state directory.
            if (!meta || is_state_directory(*meta)) return nullptr;
        }
        // The level is added only after `from` was last used, because growing the vector may move
        // the handle it refers to. Levels added before a later failure stay open for the next
        // call.
        open_.push_back(Level{std::string(parts_[i]), std::move(*next)});
    }
    return depth == 0 ? &folder_ : &open_[depth - 1].dir;
}

// `name` and the parts are views into `disk_`, so they are valid only until the next `parent` or
// `directory` call overwrites it. A path of one component has depth 0 and yields the bound folder.
const platform::DirHandle* FolderCursor::parent(std::string_view cloud, std::string_view& name) {
    disk_ = root_->disk_relative(cloud);
    if (!split_plain(disk_, parts_)) return nullptr;
    name = parts_.back();
    return reach(parts_.size() - 1);
}

const platform::DirHandle* FolderCursor::directory(std::string_view cloud) {
    disk_ = root_->disk_relative(cloud);
    if (!split_plain(disk_, parts_)) return nullptr;
    return reach(parts_.size());
}

Status SyncRoot::check_joinable(std::string_view cloud) const { return check_relative_path(names_.disk(cloud)); }

// The reverse of `join`: the root is stripped first, then the disk spelling is mapped back to the
// cloud's.
std::string SyncRoot::logical(const fs::path& disk) const { return names_.cloud(relative_path(root, disk)); }

Status SyncRoot::load_names(anchor::Anchor& anchor, const listing::ListingView& listing) {
    return load_names(anchor, listing, ListedEntries::of(listing, ListedEntries::Paths::Viewed));
}

Status SyncRoot::load_names(anchor::Anchor& anchor, const listing::ListingView& listing, const ListedEntries& read) {
    VESK_TRY(check());
    if (!listing.has_entry_array()) return fail(cli_err("云端未能提供完整的文件清单，已保留本地文件"));
    const json::Value* id = json::member(listing.head(), "id");
    // A listing without an id is accepted only while the anchor has no current id, as before a
    // first sync. Afterwards it is refused, so that it cannot replace a known state and local
    // files are kept.
    if (!id || id->is_null()) {
        VESK_ASSIGN(auto stored, anchor.meta_get(anchor::CURRENT_ID));
        if (stored) return fail(cli_err("云端未能提供之前已同步的目录版本，已保留本地文件"));
    }
    // The new table is built completely before it replaces `names_`, so a failure leaves the
    // earlier mapping in force.
    VESK_ASSIGN(local_names::LocalNames names, local_names::LocalNames::for_current(root, anchor, listing, read));
    names_ = std::move(names);
    return {};
}

Status SyncRoot::add_alias(anchor::Anchor& anchor, std::string_view cloud,
                          const std::function<bool(const std::string&)>& taken) {
    // As in `load_names`, `names_` changes only on success. Joins made after this use the new
    // alias, so a disk path computed earlier for `cloud` may no longer match.
    VESK_ASSIGN(local_names::LocalNames names, names_.with_alias(root, anchor, cloud, taken));
    names_ = std::move(names);
    return {};
}

}  // namespace vesk::commands
