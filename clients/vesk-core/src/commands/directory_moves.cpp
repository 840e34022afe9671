/*
 * Carries out a folder move announced in the listing head as one local rename, so the files below
 * the folder are not handled one by one. `apply` first checks the announcement against the anchor
 * rows, the listing and the disk, then has `ConfirmedMove` walk the old folder and match its items
 * to both the recorded rows and the listed targets. Only a complete match leads to the rename,
 * with identities and parents checked again just before it. A condition that does not hold ends in
 * plain success with the folder left in place; errors are kept for real failures. The anchor is
 * only read here, so its rows still name the old paths afterwards.
 */
#include "commands/directory_moves.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "activity.h"
#include "commands/verified_files.h"
#include "commands/walk.h"
#include "platform/dir_handle.h"
#include "platform/platform.h"
#include "settle.h"
#include "text.h"

namespace vesk::directory_moves {

namespace fs = std::filesystem;

namespace {

// Accepts a non-negative number however it was stored, signed or unsigned. A negative or
// non-integer value gives none, which the size check in the walk treats as a mismatch.
std::optional<std::uint64_t> unsigned_member(const listing::MemberRef& member) {
    if (member.is_number_unsigned()) return member.unsigned_value();
    if (member.is_number_integer() && member.signed_value() >= 0)
        return static_cast<std::uint64_t>(member.signed_value());
    return std::nullopt;
}

// The rename failures after which the folder simply stays where it is.
bool tolerated_rename_failure(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound:
        case ErrorKind::PermissionDenied:
        case ErrorKind::AlreadyExists:
        case ErrorKind::WouldBlock:
        case ErrorKind::InvalidInput:
        case ErrorKind::CrossesDevices:
        case ErrorKind::Unsupported:
            return true;
        // Any other kind is handed to the caller of `apply` as an error.
        default:
            return false;
    }
}

// The directory's disk key still is the recorded identity.
Result<bool> still_identity(const fs::path& disk, const std::string& identity) {
    // A missing folder, or one without a key, counts as "no" and not as an error; other lstat
    // failures are passed on.
    VESK_ASSIGN(std::optional<std::string> key, directory_key(disk));
    return key && *key == identity;
}

Result<bool> both_parents_same(const commands::SyncRoot& root, const AnchorByPath& anchor_by_path,
                               std::string_view from, std::string_view to) {
    VESK_ASSIGN(bool from_parent, same_parent(root, anchor_by_path, from));
    if (!from_parent) return false;
    return same_parent(root, anchor_by_path, to);
}

}  // namespace

// `base` itself counts as under `base`. The slash test keeps siblings apart: "a/b/c" is under
// "a/b", but "a/bc" is not.
bool under(std::string_view path, std::string_view base) {
    if (path.size() < base.size() || path.substr(0, base.size()) != base) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

// Checks the path part by part. A leading, trailing or doubled slash leaves an empty part and is
// refused: "a/" yields "a" and then "".
bool valid_move_path(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || commands::state_directory_name(part)) return false;
        if (part.find('\0') != std::string_view::npos || part.find('\\') != std::string_view::npos) return false;
        if (commands::is_staged_download(part)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The lstat does not follow a final link, so a link to the folder is not taken for the folder.
// None means that nothing is there.
Result<std::optional<std::string>> directory_key(const fs::path& path) {
    auto meta = platform::lstat(path);
    if (!meta) {
        if (meta.error().kind() == ErrorKind::NotFound) return std::optional<std::string>{};
        return fail(std::move(meta).error());
    }
    return commands::disk_directory_key(*meta);
}

Result<bool> same_parent(const commands::SyncRoot& root, const AnchorByPath& anchor_by_path, std::string_view cloud) {
    std::size_t slash = cloud.rfind('/');
    // A top-level path has no parent row to compare with, so it passes. For "a/b/c" the row of
    // "a/b" must be a folder with a recorded identity that the disk still shows.
    if (slash == std::string_view::npos) return true;
    std::string parent(cloud.substr(0, slash));
    auto it = anchor_by_path.find(parent);
    if (it == anchor_by_path.end() || it->kind() != "dir" || !it->directory_identity()) return false;
    VESK_ASSIGN(fs::path disk, root.join(parent));
    return still_identity(disk, it->directory_identity()->str());
}

// Walks the old folder with an explicit stack of cloud and disk paths. The first mismatch returns
// early, and `verified` is assigned only after the whole walk, by comparing counts.
Result<ConfirmedMove::Proof> ConfirmedMove::verified_descendants() const {
    const std::optional<verified_files::Volume> volume = verified_files::Volume::for_root(root.root, false);
    // One allowance of bytes to read for the whole walk, not for each file.
    std::uint64_t budget = READ_BUDGET;
    std::uint64_t items = 0;
    Proof proof;
    VESK_ASSIGN(fs::path start, root.join(from));
    std::vector<std::pair<std::string, fs::path>> stack{{from, std::move(start)}};

    while (!stack.empty()) {
        auto [cloud, disk] = std::move(stack.back());
        stack.pop_back();
        VESK_TRY(root.check());
        // Swaps the prefix: moving "a/b" to "c/d" turns "a/b/x" into "c/d/x", and the folder
        // itself, with an empty rest, into "c/d".
        const std::string target = to + cloud.substr(from.size());
        auto recorded_it = anchor_by_path.find(cloud);
        auto listed_it = targets.find(target);
        // An item without a row or a listed target, such as a file just added locally, keeps the
        // whole folder where it is.
        if (recorded_it == anchor_by_path.end() || listed_it == targets.end()) return proof;
        const anchor::Entry recorded = recorded_it->entry();
        const std::size_t listed = listed_it->second;

        VESK_ASSIGN(platform::FileMeta meta, platform::lstat(disk));
        const bool is_dir = meta.is_dir();
        if (!is_dir && !meta.is_file()) return proof;
        if (rules.excluded(cloud, is_dir) || rules.excluded(target, is_dir)) return proof;
        // One rename carries the names on disk along unchanged, so an item whose disk name differs
        // from its cloud path at either end cannot be placed this way.
        if (root.names().disk(cloud) != cloud || root.names().disk(target) != target) return proof;
        ++items;

        const std::optional<std::string_view> kind = listing.text(listed, listing::Name::Kind);
        if (!is_dir) {
            const std::optional<std::string_view> listed_weave = listing.text(listed, listing::Name::WeaveDigest);
            std::optional<std::uint64_t> size = unsigned_member(listing.member(listed, listing::Name::Size));
            if (recorded.kind != "file" || !recorded.weave_digest || !listed_weave || !kind || *kind != "file" ||
                !size || *size != recorded.size || *size != meta.size)
                return proof;
            std::optional<json::Value> weave = catalog.find(*recorded.weave_digest);
            if (!weave) return proof;
            const std::string* whole = json::string_member(*weave, "whole");
            if (!whole) return proof;
            // The digest covers the path, so the cataloged manifest is given the new path before
            // it is compared with the listed digest.
            json::Value moved = *weave;
            moved["path"] = target;
            if (!commands::catalog_entry_matches(*listed_weave, moved)) return proof;

            VESK_ASSIGN(commands::LocalFileVersion version, commands::LocalFileVersion::from_path(disk));
            // A receipt for the present file version that equals the recorded one spares reading
            // the content. Otherwise the file is read and compared, as far as the budget allows.
            std::optional<std::string> receipt = verified_files::Volume::receipt(volume, version, *whole);
            if (!receipt || !recorded.verified_file || *receipt != *recorded.verified_file) {
                if (budget < version.size) return proof;
                budget -= version.size;
                VESK_ASSIGN(commands::ObservedFile observed,
                            commands::observe_file(disk, cloud, version.modified_ns, version.size));
                // The version is compared again because the file may have changed while it was
                // being read.
                if (observed.version != version || observed.whole != *whole) return proof;
            }
            ++proof.files;
            continue;
        }

        if (!kind || *kind != "dir" || recorded.kind != "dir" || !recorded.directory_identity) return proof;
        std::optional<std::string> key = commands::disk_directory_key(meta);
        if (!key || *key != *recorded.directory_identity) return proof;
        VESK_ASSIGN(platform::DirHandle dir, platform::DirHandle::open(disk));
        VESK_ASSIGN(std::vector<platform::DirEntryName> children, dir.entries());
        for (platform::DirEntryName& child : children) {
            if (!text::valid_utf8(child.name) || commands::state_directory_name(child.name) ||
                commands::is_staged_download(child.name))
                return proof;
            fs::path child_disk = disk / child.name;
            stack.emplace_back(cloud + "/" + child.name, std::move(child_disk));
        }
    }

    // Each visited item had both a row and a target, so equal counts rule out leftovers on either
    // side. A folder with two files needs 3 items, 3 rows and 3 targets; with one file deleted
    // locally the walk finds only 2, and the move is not made.
    std::uint64_t recorded_under = 0;
    for (const anchor::Row& entry : anchor_by_path)
        if (under(entry.path(), from)) ++recorded_under;
    proof.verified = items == recorded_under && items == targets.size();
    return proof;
}

Status apply(commands::SyncRoot& root, const AnchorByPath& anchor_by_path, anchor::Anchor& anchor,
             const listing::ListingView& listing, const ignore::Rules& rules, const fs::path& state_dir) {
    // 1-3: a well-formed move between two distinct, unrelated paths.
    const json::Value& head = listing.head();
    if (!head.is_object()) return {};
    auto move = head.find("directoryMove");
    if (move == head.end()) return {};
    const std::string* from = json::string_member(*move, "from");
    const std::string* to = json::string_member(*move, "to");
    const std::string* parent = json::string_member(head, "parent");
    if (!from || !to || !parent) return {};
    if (!valid_move_path(*from) || !valid_move_path(*to)) return {};
    if (under(*to, *from) || under(*from, *to)) return {};

    // 4-7: the move was made on top of what this device last agreed on, and both parents stand.
    VESK_ASSIGN(std::optional<std::string> current, anchor.meta_get(anchor::CURRENT_ID));
    // With a different current id, the move was built on a state this device has not reached.
    if (!current || *current != *parent) return {};
    for (const anchor::Row& entry : anchor_by_path)
        if (under(entry.path(), *to)) return {};
    auto source = anchor_by_path.find(*from);
    if (source == anchor_by_path.end()) return {};
    const anchor::Entry folder = source->entry();
    if (folder.kind != "dir" || !folder.directory_identity || folder.current_id != *parent) return {};
    const std::string& identity = *folder.directory_identity;
    VESK_ASSIGN(bool parents, both_parents_same(root, anchor_by_path, *from, *to));
    if (!parents) return {};

    // 8-10: the old folder is still the recorded one and nothing stands at the new path.
    VESK_ASSIGN(fs::path old_disk, root.join(*from));
    VESK_ASSIGN(fs::path new_disk, root.join(*to));
    VESK_ASSIGN(bool in_place, still_identity(old_disk, identity));
    if (!in_place) return {};
    VESK_ASSIGN(bool free, commands::path_is_missing(new_disk));
    if (!free) return {};

    // 11: the listing's entries below the new path, none left below the old one.
    ConfirmedMove proof{root, anchor_by_path, listing, {}, *from, *to, rules, {}};
    if (!listing.has_entry_array()) return {};
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const std::optional<std::string_view> path = listing.text(i, listing::Name::Path);
        // An entry still at or below the old path means the folder was not moved as a whole.
        if (!path || under(*path, *from)) return {};
        // A path listed twice makes the insertion fail, and the move is given up.
        if (under(*path, *to) && !proof.targets.emplace(*path, i).second) return {};
    }
    if (proof.targets.empty()) return {};

    // 12-13: every item proven.
    VESK_ASSIGN(proof.catalog, commands::load_catalog(state_dir / commands::CATALOG_FILE));
    auto proven = proof.verified_descendants();
    if (!proven) {
        // An item that vanished during the walk only means that the proof does not hold.
        if (proven.error().kind() == ErrorKind::NotFound) return {};
        return fail(std::move(proven).error());
    }
    if (!proven->verified) return {};

    // 14-16: looked at again right before and after the one rename.
    VESK_TRY(root.check());
    VESK_ASSIGN(in_place, still_identity(old_disk, identity));
    if (!in_place) return {};
    VESK_ASSIGN(parents, both_parents_same(root, anchor_by_path, *from, *to));
    if (!parents) return {};
    // Through the two parents, opened from the folder without following a link.
    auto moved = [&]() -> Status {
        VESK_ASSIGN(auto source, root.open_parent(*from));
        VESK_ASSIGN(auto target, root.open_parent(*to));
        return settle::move_new_entry_at(source.first, source.second, target.first, target.second,
                                         fmt::format("{} -> {}", old_disk.native(), new_disk.native()));
    }();
    if (!moved) {
        if (tolerated_rename_failure(moved.error().kind())) return {};
        return fail(std::move(moved).error());
    }
    VESK_TRY(root.check());
    VESK_ASSIGN(bool arrived, still_identity(new_disk, identity));
    // The disk has already changed here, so a different folder at the new path is an error and not
    // a quiet return.
    if (!arrived) return fail(commands::local_file_changed(*to));
    activity::moved_directory(proven->files);
    return {};
}

}  // namespace vesk::directory_moves
