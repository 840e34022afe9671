// The worker's picture of what the server and this device last agreed on, and what it publishes.
//
// `priority::Listing` is built from the server listing the round reconciled against, the anchor
// store and the weave catalog; the worker keeps it in step by itself: its own commits update it in
// memory, and a server listing with another id replaces it (priority/incoming.h). Every decision
// of the worker is taken against this listing, never against the round's state. It is never
// written to disk: what it mirrors is persisted by the anchor store and the catalog.
//
// The local step (`Listing::advance`) recognises one local file operation at a time that it can
// publish without uploading any content, in this order: a directory tree deleted or renamed, new
// directories, files deleted or reappearing under a new path (moved or copied) with content the
// server already has. Every operation must be certain: each path removed is proven gone and each
// file added is proven to hold exactly the known content; when a proof fails the operation is left
// to the upload pass and the next full reconcile. The commit proves it all once more right before
// the server commits (`Listing::publish`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "anchor.h"
#include "commands.h"
#include "commands/catalog.h"
#include "commands/priority.h"
#include "commands/publisher.h"
#include "commands/walk.h"
#include "error.h"
#include "ignore.h"
#include "json.h"
#include "listing_store.h"

namespace vesk::commands {
class SharedReadings;
}  // namespace vesk::commands

namespace vesk::priority {

// Messages, byte for byte.
inline constexpr std::string_view LISTING_WITHOUT_ENTRIES = "缺少云端目录";
inline constexpr std::string_view NO_COMMON_VERSION = "文件还没有共同版本";
inline constexpr std::string_view NO_VERIFIED_WEAVE = "缺少已核验的文件清单";
inline constexpr std::string_view RENAME_RECEIPTS_MISSING = "已验证的改名缺少清单回执";
inline constexpr std::string_view RENAME_DIGEST_MISMATCH = "改名后的文件清单摘要不符";

// Weaves of moved files posted per request.
inline constexpr std::size_t MOVED_WEAVE_BATCH = 128;

using PathSet = std::set<std::string, std::less<>>;

// The listing's entries by path, visited in path order: the entries of a server listing read in
// place through an index by path, under rows of the worker's own (its commits, the excluded
// entries, rows set by hand) and the paths it removed. Where the server listing gives a path more
// than once, its last entry with that path is the one that counts.
class Entries {
public:
    // One entry as found: a row of the worker's own or an entry of the server listing, valid while
    // the entries are not changed.
    class Ref {
    public:
        listing::MemberRef member(listing::Name name) const;
        std::optional<std::string_view> text(listing::Name name) const;
        bool text_is(listing::Name name, std::string_view want) const;
        // The entry as a value of its own.
        json::Value value() const;
        operator json::Value() const { return value(); }  // NOLINT(google-explicit-constructor)
        // Equality as between JSON values (numbers by value).
        bool operator==(const json::Value& other) const;
        // Appends `json::dump(value())` to `out`.
        void append_text(std::string& out) const;

    private:
        friend class Entries;
        const json::Value* own_ = nullptr;
        const listing::ListingView* view_ = nullptr;
        std::size_t index_ = 0;
    };

    // A path and its entry.
    struct Item {
        std::string_view first;
        Ref second;
    };

    class const_iterator {
    public:
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        Item operator*() const;
        const_iterator& operator++();
        bool operator==(const const_iterator& other) const { return base_ == other.base_ && own_ == other.own_; }

    private:
        friend class Entries;
        // Moves past the server entries that a row of its own or a removal hides, and past removals.
        void settle();
        const Entries* entries_ = nullptr;
        std::size_t base_ = 0;
        std::map<std::string, std::optional<json::Value>, std::less<>>::const_iterator own_;
    };

    Entries() = default;
    // The entries of `view` (an entry array, each with a text "path": the error of the first one
    // without); `keep` holds what the view reads, or is null where the caller keeps it alive and
    // unchanged for as long as these entries live.
    static Result<Entries> of(const listing::ListingView& view, std::shared_ptr<const void> keep);

    bool contains(std::string_view path) const;
    std::optional<Ref> find(std::string_view path) const;
    // The row at `path` to change: a row of the worker's own, made from the server's entry when
    // there is one (else null).
    json::Value& operator[](std::string_view path);
    void insert_or_assign(std::string_view path, json::Value row);
    void erase(std::string_view path);

    const_iterator begin() const { return lower_bound(""); }
    const_iterator end() const;
    // The first entry whose path is not below `path` in byte order.
    const_iterator lower_bound(std::string_view path) const;

private:
    using Own = std::map<std::string, std::optional<json::Value>, std::less<>>;

    std::size_t base_size() const { return in_order_ ? (view_ ? view_->size() : 0) : order_.size(); }
    std::size_t base_index(std::size_t k) const { return in_order_ ? k : order_[k]; }
    std::string_view base_path(std::size_t k) const;
    // The place of `path` among the server's entries (`base_size()` when absent).
    std::size_t base_find(std::string_view path) const;
    std::size_t base_lower_bound(std::string_view path) const;
    Ref base_ref(std::size_t k) const;

    std::shared_ptr<const void> keep_;
    std::optional<listing::ListingView> view_;
    // The view's entries are in path order: the place of an entry is its index.
    bool in_order_ = true;
    // Otherwise the index of each path's last entry, in path order.
    std::vector<std::uint32_t> order_;
    // Rows of the worker's own by path, a removed path as none.
    Own own_;
};

// A file that reappeared at a new path with content the server already has.
struct MovedFile {
    // The file at its new path.
    commands::WalkEntry entry;
    // Its weave: the old file's with only "path" changed.
    json::Value weave;
    // The local file's version when it was verified.
    commands::LocalFileVersion version;
    // The version's change time had settled on the folder's volume before its bytes were read (it
    // could have had a volume receipt then), so the version alone vouches for them at the commit.
    // A same-size rewrite within the file system's timestamp granularity could otherwise keep every
    // field of a fresh version while the content moved on after the read.
    bool settled = false;
};

// One local operation, found by the local step and committed by the commit step.
struct Changes {
    // Paths that disappeared locally (for a directory tree: its top directory only).
    std::vector<std::string> removed;
    // Directories to add: new ones, or the directories of a renamed tree at their new paths.
    std::vector<commands::WalkEntry> directories;
    // Files to add at their new paths with known content.
    std::vector<MovedFile> moved;
    // Every path whose row leaves the listing.
    PathSet paths;

    bool worth_committing() const { return !paths.empty() || !directories.empty() || !moved.empty(); }
};

// The part before the last "/"; empty for a path without "/" or whose only "/" is its first
// character.
std::string parent(std::string_view path);

// A new anchor entry for a walked entry: path, time and size from the walk, kind "dir" or "file",
// the given digest and current id, the walked directory key as its identity, no receipt.
anchor::Entry observation(const commands::WalkEntry& walked, std::optional<std::string> weave_digest,
                          std::string_view current_id);

// Whether a listing entry's member equals `value` as JSON values compare (numbers by value).
bool same_member(const listing::MemberRef& member, const json::Value& value);

// The listing row of an anchor entry: "kind", "mtime_ns", "path", "size", "weave_digest" (null when
// none), in key order.
json::Value cloud_row(const anchor::Entry& entry);

class Listing {
public:
    // Builds the listing from a server listing (its "entries" must be an array, "缺少云端目录"),
    // the bound folder's excluded entries, the state directory and the anchor store. The entries
    // are read in place: `keep` holds what `listing` reads, or is null where the caller keeps the
    // listing alive and unchanged for as long as this listing lives.
    static Result<Listing> create(const listing::ListingView& listing, std::shared_ptr<const void> keep,
                                  const std::vector<json::Value>& excluded, const std::filesystem::path& state_dir,
                                  anchor::Anchor& anchor);
    // The same over a listing of its own.
    static Result<Listing> create(std::shared_ptr<const json::Value> listing, const std::vector<json::Value>& excluded,
                                  const std::filesystem::path& state_dir, anchor::Anchor& anchor);

    // Whether the directory holding `path` is still the directory the listing knows: a top-level
    // path is (without touching the disk); otherwise the parent must be an agreed directory of the
    // listing whose recorded identity equals the key of the directory on disk now.
    Result<bool> unchanged_parent(const commands::SyncRoot& root, std::string_view path) const;

    // The server's listing describes exactly the content this device last agreed on for `path`.
    bool acknowledged_file(std::string_view path, const anchor::Entry& entry) const;

    // The old file's weave from the catalog, moved to the walked entry's path.
    Result<MovedFile> renamed_file(const anchor::Entry& old_entry, const commands::WalkEntry& at,
                                   const commands::LocalFileVersion& version) const;

    // The local step: walks the folder and publishes at most one operation through `publisher`.
    // True when it committed. A folder exchange raises `recheck` and publishes nothing. With
    // `shared`, the files it reads are read once with the round's upload scan.
    Result<bool> advance(const commands::SyncRoot& root, const ignore::Rules& rules,
                         const commands::Publisher& publisher, std::atomic<bool>& recheck,
                         commands::SharedReadings* shared = nullptr);

    // Finds the one operation the local step would publish on this walk, in path order as a walk
    // of the bound folder gives it (nothing when the returned changes are not worth committing).
    // A folder exchange raises `recheck`. A file it must read is taken from `shared` when the
    // round's upload scan read that very version, and a moved file it reads is left there for the
    // scan.
    Result<Changes> find_changes(const commands::SyncRoot& root, const ignore::Rules& rules,
                                 const std::vector<commands::WalkEntry>& walked, std::atomic<bool>& recheck,
                                 commands::SharedReadings* shared = nullptr) const;

    // The commit step: posts the weaves of moved files, builds the new listing and anchor entries
    // and publishes them; then brings the listing to the new revision. True; false when the upload
    // was done before the commit was recorded (`upload_done`), and nothing was published.
    Result<bool> commit(const commands::SyncRoot& root, const Changes& changes, const commands::Publisher& publisher);

    // The pre-commit check: proves once more that nothing of `changes` moved on disk. A moved file
    // it reads again after its change time had settled gets the receipt of that reading in
    // `entries` (the entries the commit stores), when given.
    Status publish(const commands::SyncRoot& root, const Changes& changes,
                   std::vector<anchor::Entry>* entries = nullptr) const;

    // The id of the server listing it stands for (the parent of the next commit).
    std::string id;
    // "weaves.json" in the state directory.
    std::filesystem::path catalog_path;
    // Paths of the bound folder's excluded entries.
    PathSet excluded_paths;
    // Every entry of the listing's "entries", then every excluded entry (a later one replaces an
    // earlier one with the same path).
    Entries entries;
    // Every row of the anchor store at construction.
    AnchorMap anchor;
    commands::Catalog catalog;
    // "directoryTreeDeletes" and "emptyDirectoryDeletes" are both the integer 1.
    bool tree_deletes = false;
    // "directoryRecreations" is the integer 1.
    bool recreations = false;
    // Recorded directory identities can be trusted to recognise moved directories.
    bool observation_current = false;
    // The wall clock that a file's change time is judged settled by (the round's clock).
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Whether the upload beside the worker has ended (sent its last batch, failed or been
    // cancelled). An operation not yet recorded by then is not committed: the upload's own commit
    // carries what its walk saw and checks it on disk first, and a second commit would only make
    // the round look at everything again; an upload that ends without a commit leaves it to the
    // next round.
    std::function<bool()> upload_done;

    // The text of the listing a commit posts: every row but those at `left`, and the rows of
    // `fresh`, in path order.
    transfer::pages::EntryTexts listing_text(const PathSet& left, const std::vector<anchor::Entry>& fresh) const;

private:
    Result<std::optional<Changes>> tree_change(const commands::SyncRoot& root, const ignore::Rules& rules,
                                               const std::vector<commands::WalkEntry>& walked,
                                               const std::map<std::string, const commands::WalkEntry*>& by_key,
                                               const anchor::Entry& dir, commands::SharedReadings* shared) const;
};

}  // namespace vesk::priority
