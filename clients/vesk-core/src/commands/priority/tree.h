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

// Listing entries by path, visited in path order.
using EntryMap = std::map<std::string, json::Value, std::less<>>;
using PathSet = std::set<std::string, std::less<>>;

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

// The listing row of an anchor entry: "kind", "mtime_ns", "path", "size", "weave_digest" (null when
// none), in key order.
json::Value cloud_row(const anchor::Entry& entry);

class Listing {
public:
    // Builds the listing from a server listing (its "entries" must be an array, "缺少云端目录"),
    // the bound folder's excluded entries, the state directory and the anchor store.
    static Result<Listing> create(const json::Value& listing, const std::vector<json::Value>& excluded,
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

    // Finds the one operation the local step would publish on this walk (nothing when the
    // returned changes are not worth committing). A folder exchange raises `recheck`. A file it
    // must read is taken from `shared` when the round's upload scan read that very version, and a
    // moved file it reads is left there for the scan.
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
    EntryMap entries;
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

private:
    Result<std::optional<Changes>> tree_change(const commands::SyncRoot& root, const ignore::Rules& rules,
                                               const std::vector<commands::WalkEntry>& walked,
                                               const std::map<std::string, const commands::WalkEntry*>& by_key,
                                               const anchor::Entry& dir, commands::SharedReadings* shared) const;
};

}  // namespace vesk::priority
