// The three-way classification of a reconcile attempt: every path between the local walk, the
// anchor store (the last agreed state) and the server's listing, turned into decisions.
//
// `classify` is a pure function of its inputs: the walk, the anchor rows, the cloud entries, the
// entries kept out of the local tree, the listing's flags and two disk probes that the caller
// supplies. It says which local changes and deletions the upload pass publishes (the outgoing
// set), which files and directories the local side gives up because the cloud deleted them, which
// empty directories the upload pass deletes in the cloud and whether anything local is new.
//
// Before it, type conflicts (a file on one side, a directory on the other) are settled on disk
// by moving a changed local item aside under a conflict-copy name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anchor.h"
#include "commands.h"
#include "commands/by_path.h"
#include "commands/catalog.h"
#include "commands/walk.h"
#include "error.h"
#include "ignore.h"
#include "json.h"
#include "listing_flags.h"
#include "listing_store.h"

namespace vesk::commands {

// Walked entries looked up by cloud path, in the byte order of the cloud paths; of entries with
// the same cloud path only the first given is kept.
class LocalEntries : public ByPath<WalkEntry, &WalkEntry::path> {
public:
    LocalEntries() = default;
    explicit LocalEntries(std::vector<WalkEntry> entries) : ByPath(std::move(entries), SamePath::KeepFirst) {}

    // The entry at `path`, or null.
    const WalkEntry* find(std::string_view path) const {
        auto it = ByPath::find(path);
        return it == end() ? nullptr : &*it;
    }
};

// One entry of the listing as classification reads it. Its texts are views: into the listing
// for the entries of `cloud_entries`, into the entries' own copies for entries given by hand.
struct CloudEntry {
    // The "kind" text as given ("" when it is not a JSON string). Only "dir" is a directory and
    // only "file" a file: any other spelling ("Dir", "FILE") is neither.
    std::string_view kind;
    // "weave_digest" when it is a JSON string.
    std::optional<std::string_view> weave_digest;

    bool is_dir() const { return kind == "dir"; }
    bool is_file() const { return kind == "file"; }
    bool operator==(const CloudEntry&) const = default;
};

using CloudItem = std::pair<std::string_view, CloudEntry>;

class ListedEntries;

// Cloud path -> entry, in the byte order of the paths; a later entry of the listing with the same
// path replaces an earlier one. Those of `cloud_entries` view the listing's texts (those of
// `ListedEntries::cloud` hold their paths in a text of their own; a kind "file" or "dir" views a
// text of its own), and are valid while the listing is neither changed nor let go; entries given
// here (the constructors, `insert_or_assign`) keep copies of their texts, shared between copies of
// the whole.
class CloudEntries : private ByPath<CloudItem, &CloudItem::first> {
    using Base = ByPath<CloudItem, &CloudItem::first>;

public:
    using Base::begin;
    using Base::const_iterator;
    using Base::contains;
    using Base::empty;
    using Base::end;
    using Base::size;
    using Base::value_type;

    CloudEntries() = default;
    CloudEntries(std::initializer_list<CloudItem> entries) : CloudEntries(entries.begin(), entries.end()) {}
    template <class It>
    CloudEntries(It first, It last) {
        for (; first != last; ++first) insert_or_assign(first->first, first->second);
    }

    const_iterator find(std::string_view path) const { return Base::find(path); }
    // The entry at `path`; std::out_of_range when there is none.
    const CloudEntry& at(std::string_view path) const { return Base::at(path).second; }
    // Copies the texts.
    void insert_or_assign(std::string_view path, const CloudEntry& entry);

    // The entries of a listing whose texts stay where they are.
    static CloudEntries viewing(std::vector<CloudItem> items) {
        CloudEntries out;
        static_cast<Base&>(out) = Base(std::move(items), SamePath::KeepLast);
        return out;
    }

private:
    friend class ListedEntries;

    std::string_view kept(std::string_view text);
    std::shared_ptr<std::deque<std::string>> texts_;
};

// A listing's entries as the passes of a round read them, in the listing's order: each entry's
// members looked up once (`EntryTexts`), its path held (`Paths::Held`) or viewing the listing, its
// kind "file" or "dir" viewing a text of its own, any other kind and its "weave_digest" viewing the
// listing. Valid while the listing's entries are neither changed nor let go; what each pass
// refuses in a listing stays its own to say (`has_path`, `is_array`).
class ListedEntries {
public:
    // Held paths stay valid while entries are taken out of the listing (`separate_and_view`): of a
    // listing value they are copied into one text of their own (the paths end to end, so that the
    // passes over them read one run of memory rather than texts spread over the listing's tree);
    // a compact listing's store already holds its texts in order, and leaves them where they are
    // when entries are taken out, so there they view the store.
    enum class Paths { Held, Viewed };

    ListedEntries() = default;
    // `listing` is a listing value or a compact listing.
    static ListedEntries of(const listing::ListingView& listing, Paths paths);
    static ListedEntries of(const json::Value& listing, Paths paths) { return of(listing::ListingView(listing), paths); }

    // Whether the listing is an object whose "entries" is an array; else there are no entries.
    bool is_array() const { return entries_.has_value(); }
    std::size_t size() const { return items_.size(); }
    // The entry at `index`: its path (empty where it has none) and its cloud entry.
    const CloudItem& operator[](std::size_t index) const { return items_[index]; }
    const std::vector<CloudItem>& items() const { return items_; }
    // Whether the entry at `index` has a text "path".
    bool has_path(std::size_t index) const {
        return without_path_.empty() || !std::binary_search(without_path_.begin(), without_path_.end(), index);
    }
    // The index of the first entry without a text "path", or `size()`.
    std::size_t first_without_path() const { return without_path_.empty() ? items_.size() : without_path_.front(); }
    // The listing's entry at `index`: the listing's own value, or for a compact listing the entry
    // made as a value (kept until the next call, so not to be asked from several threads at once).
    const json::Value& value(std::size_t index) const {
        if (const json::Value* own = entries_->entry_value(index)) return *own;
        return made_.emplace(entries_->value(index));
    }

    // The cloud entries of a listing of which every entry has a path, holding its texts: these
    // entries are given over.
    CloudEntries cloud() &&;

private:
    std::optional<listing::ListingView> entries_;
    mutable std::optional<json::Value> made_;
    std::vector<CloudItem> items_;
    std::vector<std::size_t> without_path_;
    std::shared_ptr<std::deque<std::string>> texts_;
};

inline constexpr std::string_view MISSING_ENTRIES_ARRAY = "current 响应缺少 entries 数组";
inline constexpr std::string_view CONFLICT_FILTERS_REFUSED = "同名冲突涉及排除规则，请为本地条目选择其他名称：";

// The cloud entries of a listing (a listing value or a compact listing). "entries" must be an
// array ("current 响应缺少 entries 数组", invalid input) whose entries all have a text "path"
// (`string_field`).
Result<CloudEntries> cloud_entries(const listing::ListingView& listing);
inline Result<CloudEntries> cloud_entries(const json::Value& listing) {
    return cloud_entries(listing::ListingView(listing));
}

// True for the retained-directory kinds "retired-dir" and "unconfirmed-dir".
bool retained_directory(std::string_view kind);

// A walked directory that its anchor row keeps as a retained directory: the row is of a retained
// kind and names this very directory (or one side has no identity). When nothing below it is
// posted, the upload pass leaves it out of the listing and keeps its row.
bool retains_directory(const anchor::Row& row, const WalkEntry& walked);

// Takes out of the listing the entries that a round keeps out of the local tree (the walk never
// sees them, so they are neither landed nor taken for local deletions) and returns them: every
// entry that the rules exclude (for its own path and kind, or for an ancestor taken as a
// directory), every entry of the engine's private paths (engine_private_path) and every entry
// whose path no local name can hold (unsyncable_path), followed by a
// copy of every kept "dir" entry that is an ancestor of one taken out (those stay in the listing
// as well). The listing's "entries" must be an array and every entry must have a text "path".
// `walked`, when given, is the round's walk under the same rules: the walk leaves out what they
// exclude, so they are not asked again about an entry that the walk has at its path with its kind
// (a directory for "dir", else a file).
Result<std::vector<json::Value>> separate_mobile_entries(json::Value& listing, const ignore::Rules& rules,
                                                         const std::vector<WalkEntry>& walked = {});
// The same over a compact listing: the entries taken out leave its store (`EntryStore::take_out`),
// the excluded are made as values.
Result<std::vector<json::Value>> separate_mobile_entries(listing::ServerListing& listing, const ignore::Rules& rules,
                                                         const std::vector<WalkEntry>& walked = {});

// `separate_mobile_entries` and then the `cloud_entries` of what the listing keeps, with the same
// refusals, where `listed` are the listing's entries (`ListedEntries::of`, given over): where
// nothing is taken out, the cloud entries are those; else they are read again from what the
// listing keeps (over a compact listing they view its store, whose texts stay where they were).
struct SeparatedListing {
    std::vector<json::Value> excluded;
    CloudEntries cloud;
};
Result<SeparatedListing> separate_and_view(json::Value& listing, ListedEntries listed, const ignore::Rules& rules,
                                           const std::vector<WalkEntry>& walked);
Result<SeparatedListing> separate_and_view(listing::ServerListing& listing, ListedEntries listed,
                                           const ignore::Rules& rules, const std::vector<WalkEntry>& walked);

// The same for the engine's private paths and the unsyncable paths alone, whatever the ignore
// rules say.
Result<std::vector<json::Value>> separate_private_entries(json::Value& listing);
Result<std::vector<json::Value>> separate_private_entries(listing::ServerListing& listing);

// ---- type conflicts ----

// Walked entries, in walk order, whose path the cloud has with the other kind (a walked
// directory against anything but "dir", a walked file against "dir").
std::vector<WalkEntry> type_conflict_candidates(const std::vector<WalkEntry>& walk, const CloudEntries& cloud);

// Moving the walked item to `conflict_path` must not change what the ignore rules exclude, for
// the item and everything below it: else "同名冲突涉及排除规则，请为本地条目选择其他名称：{path}"
// ("other"). Failures to read metadata or a directory are returned.
Status check_conflict_filters(const SyncRoot& root, const WalkEntry& item, const std::filesystem::path& conflict_path,
                              const ignore::Rules& rules);

// Moves every candidate that is not an unchanged replacement aside under a conflict-copy name
// (never replacing anything), after checking that it is still what the walk saw; counts a
// conflict and prints "已保留本地异类同名条目：{path} -> {copy}" for each. The number moved.
Result<std::uint64_t> preserve_type_conflicts(const SyncRoot& root, const ignore::Rules& rules,
                                              const std::vector<WalkEntry>& walk, const CloudEntries& cloud,
                                              std::string_view device, const std::set<std::string>& unchanged);

// ---- classification ----

// A local directory that follows the cloud's deletion; `confirmed` when the anchor recorded this
// very directory (identities equal) and not as "unconfirmed-dir".
struct DirectoryFollowing {
    WalkEntry entry;
    bool confirmed = false;
    bool operator==(const DirectoryFollowing&) const = default;
};

// Disk probes, by cloud path: whether nothing exists there; and the modification time of an
// empty directory there (absent when it is not an empty directory). Errors end the attempt.
using PathMissingProbe = std::function<Result<bool>(std::string_view cloud_path)>;
using EmptyDirectoryProbe = std::function<Result<std::optional<std::int64_t>>(std::string_view cloud_path)>;
// Whether the cloud path joins under the folder (`SyncRoot::join`); its error ends the attempt.
using JoinProbe = std::function<Status(std::string_view cloud_path)>;

struct ClassifyInput {
    const std::vector<WalkEntry>& walk;
    const AnchorByPath& anchor;
    const CloudEntries& cloud;
    // Entries kept out of the local tree (the bound folder's excluded entries).
    const std::vector<json::Value>& excluded;
    ListingFlags flags;
    const std::set<std::string>& unchanged_replacements;
    const ignore::Rules& rules;
    PathMissingProbe path_missing;
    EmptyDirectoryProbe empty_directory_mtime;
    // Empty: every path joins.
    JoinProbe joinable = {};
};

struct Classification {
    // The walked entries.
    LocalEntries local_files;
    LocalEntries local_directories;
    // Directories the anchor knows and the cloud lacks whose disk identity changed.
    std::set<std::string> recreated_directories;
    // Local changes, local deletions and empty-directory deletions to publish.
    std::set<std::string> outgoing;
    // File deletions among them.
    std::uint64_t local_deletions = 0;
    // Files to remove locally (anchor "file" entries; some may already be gone from disk).
    std::vector<std::string> files_following_cloud;
    // Directories to delete in the cloud, in byte order.
    std::vector<std::string> empty_directory_deletions;
    // Local directories to remove, deepest first.
    std::vector<DirectoryFollowing> directories_following_cloud;
    // A local file or directory that the cloud lacks and that is not being removed.
    bool new_local_file = false;
    bool new_local_directory = false;
};

Result<Classification> classify(const ClassifyInput& input);

// `classify` for a round: the bound folder's excluded entries, probes that join the cloud path
// under the folder (`SyncRoot::join`, `path_is_missing`, `empty_directory_mtime`), and the round's totals recorded
// (files and folders of the walk). The walk's entries move into the classification (hand it over
// with std::move when the caller needs it no longer). Of `listing` only its flags are read.
Result<Classification> classify_round(const SyncRoot& root, std::vector<WalkEntry> walk,
                                      const AnchorByPath& anchor, const CloudEntries& cloud,
                                      const listing::ListingView& listing, const std::set<std::string>& unchanged,
                                      const ignore::Rules& rules);

// The walk that the classification took, put back together from its files and directories (which
// it leaves empty), in path order; nothing when two of them have one path, which no walk orders
// as this would.
std::optional<std::vector<WalkEntry>> take_walk(Classification& classification);

}  // namespace vesk::commands
