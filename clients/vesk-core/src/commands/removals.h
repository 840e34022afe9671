// Local removals that follow the cloud's deletions, the bodies kept for reuse, and the directory
// observation stamp.
//
// A file the cloud deleted is never removed blindly: it goes through the held-edits store, which
// journals it first and brings it back as a conflict copy when it was edited since the last
// agreed state or is still held by an editor. A directory is removed only when it is empty and
// still the very directory that was synchronised; otherwise it is kept and recorded as retained.
// The bytes of removed files that the download pass may need again under another name are kept
// for the rest of the attempt (in memory when small, else as an open handle, within fixed bounds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "anchor.h"
#include "commands.h"
#include "commands/classify.h"
#include "commands/walk.h"
#include "error.h"
#include "ignore.h"
#include "io.h"
#include "json.h"
#include "listing_store.h"
#include "settle.h"

namespace vesk::transfer {
class Client;
}
namespace vesk::open_edits {
class Store;
}

namespace vesk::commands {

// ---- retained bodies ----

// Bounds of the bodies one attempt keeps.
inline constexpr std::size_t MAX_RETAINED_BODIES = 16384;
inline constexpr std::uint64_t MAX_IN_MEMORY_BODY = 65536;
inline constexpr std::uint64_t MAX_IN_MEMORY_TOTAL = 8388608;
inline constexpr std::size_t MAX_OPEN_BODIES = 32;
inline constexpr std::uint64_t MAX_OPEN_TOTAL = 1073741824;
// Bytes copied into a writer per step.
inline constexpr std::size_t STAGE_PIECE = 65536;

// The body a download must produce.
struct BodyTarget {
    std::uint64_t size = 0;
    std::string whole;  // hex SHA-256 (letter case ignored)
};

// The body of a file removed following the cloud: its bytes, or a read handle opened before the
// file was moved away (its bytes stay readable after the move).
class RetainedBody {
public:
    static RetainedBody in_memory(std::string bytes) { return RetainedBody(std::move(bytes)); }
    static RetainedBody open(io::FdReader handle) { return RetainedBody(std::move(handle)); }

    bool is_in_memory() const { return std::holds_alternative<std::string>(body_); }
    // Size of an in-memory body.
    std::size_t memory_size() const { return is_in_memory() ? std::get<std::string>(body_).size() : 0; }

    // Writes the body into `writer` (checking the stop flags between pieces); true when the
    // writer then holds exactly `target`. An open body is read through a duplicate of its handle,
    // so it can be staged again.
    Result<bool> stage(const SyncRoot& root, const BodyTarget& target, settle::AtomicStreamWriter& writer) const;

private:
    explicit RetainedBody(std::string bytes) : body_(std::move(bytes)) {}
    explicit RetainedBody(io::FdReader handle) : body_(std::move(handle)) {}

    std::variant<std::string, io::FdReader> body_;
};

// The totals of the bodies kept so far, and how the next one of `size` bytes may be kept: in
// memory (true), open (false), or not at all (nothing).
struct RetainedTotals {
    std::size_t bodies = 0;
    std::uint64_t memory_bytes = 0;
    std::size_t open_bodies = 0;
    std::uint64_t open_bytes = 0;

    std::optional<bool> mode_for(std::uint64_t size) const;
    void add(std::uint64_t size, bool in_memory);
};

// (size, lowercase whole digest) -> body.
using RetainedKey = std::pair<std::uint64_t, std::string>;
using RetainedBodies = std::map<RetainedKey, RetainedBody>;

// Opens the file at `cloud_path` again and keeps its body: it must still be the observed version
// (else the local-change error). In memory: exactly its bytes are read and the handle closed.
Result<RetainedBody> retain_removed_body(const SyncRoot& root, std::string_view cloud_path,
                                         const ObservedFile& observation, bool in_memory);

// Copies an open local body from its start into `writer`; true when the writer then holds exactly
// `target`. A seek or read failure, or an end before the target size: false. Consumes the handle.
Result<bool> stage_local_body(const SyncRoot& root, io::FdReader handle, const BodyTarget& target,
                              settle::AtomicStreamWriter& writer);

// The sizes of the files the download pass will create: "size" of every listing entry of kind
// "file" with a text "path" that has no local file.
std::set<std::uint64_t> wanted_sizes(const listing::ListingView& listing, const LocalEntries& local_files);

// ---- removed names ----

// Parent cloud directory ("" at the top) -> file names removed following the cloud.
using RemovedNames = std::map<std::string, std::set<std::string>, std::less<>>;

// Fails with the local-change error when a removed name was created again in its directory (and
// the walk would take it in). Nothing to do for an empty map.
Status check_recreated_names(const SyncRoot& root, const ignore::Rules& rules, const RemovedNames& removed);

// ---- directory observation ----

// True when the stamp "directory-observation-current-v1" equals "current_id".
Result<bool> observed_directory_index(anchor::Anchor& anchor);
// Writes the stamp = "current_id" when there is one and the stamp differs.
Status finish_directory_observation(anchor::Anchor& anchor);
// A directory's modification time (0 when unknown or before 1970); absent when the path does not
// exist, a parent is a file, or it is no directory.
Result<std::optional<std::int64_t>> observed_directory_mtime(const std::filesystem::path& path);
// observed_directory_mtime, but absent as well when the directory holds anything.
Result<std::optional<std::int64_t>> empty_directory_mtime(const std::filesystem::path& path);

// ---- the removal step ----

inline constexpr std::string_view RETIRED_DIR = "retired-dir";
inline constexpr std::string_view UNCONFIRMED_DIR = "unconfirmed-dir";

// What the held-edits store does with one file removed following the cloud: protect it (the
// live file must still be the observed version), move it into the journal, and settle it. True
// when the file was kept as a conflict copy beside its old name.
using RemoveThroughGuard = std::function<Result<bool>(const std::filesystem::path& disk_path, std::string_view cloud_path,
                                                      const ObservedFile& observation, bool keep_original)>;

struct Removals {
    RetainedBodies bodies;
    RemovedNames removed_names;
    // Removed files that came back as conflict copies (extra work of the attempt).
    std::uint64_t conflict_copies = 0;
    // Directories removed, and retained directory entries written.
    std::vector<std::string> removed_directories;
    std::vector<anchor::Entry> retained_directories;
};

// The files following the cloud that still have a local file: each is checked against the walk,
// observed, its body kept when a new cloud file of its size may reuse it, and removed through
// `remove`. `catalog` gives the recorded version (unchanged files are removed without a copy).
Status remove_files_following_cloud(const SyncRoot& root, const Classification& classification,
                                    const AnchorByPath& anchor, const Catalog& catalog,
                                    const std::set<std::uint64_t>& wanted, const std::set<std::string>& unchanged,
                                    const RemoveThroughGuard& remove, Removals& out);

// The directories following the cloud (deepest first): removed when empty and confirmed, else
// retained as "retired-dir" or "unconfirmed-dir" (with a notice on standard error for a directory
// the anchor recorded as "dir"), or left alone when it is not the directory that was walked.
Status remove_directories_following_cloud(const SyncRoot& root, const Classification& classification,
                                          const AnchorByPath& anchor, const std::optional<std::string>& revision_id,
                                          Removals& out);

// The anchor updates after both loops: the retained entries written; and, when files followed the
// cloud or directories were removed, the rows of every file following the cloud, every stale
// retained entry (neither a local directory nor a cloud entry) and every removed directory deleted.
Status update_anchor_after_removals(anchor::Anchor& anchor, const Classification& classification,
                                    const AnchorByPath& anchor_by_path, const CloudEntries& cloud,
                                    const Removals& removals);

// The whole removal step of an attempt: files (through the held-edits store), then directories,
// then the anchor updates. The files and directories it is about to remove are journalled under
// `anchor::CLOUD_REMOVALS` until their rows are deleted (see `recover_cloud_removals`).
struct RemovalInputs {
    const RoundSettings& settings;
    const std::filesystem::path& state_dir;
    // Viewed for the step: the listing outlives the inputs and is not changed meanwhile.
    listing::ListingView listing;
    const ignore::Rules& rules;
    const transfer::Client& client;
    const open_edits::Store& store;
    const AnchorByPath& anchor_by_path;
    const CloudEntries& cloud;
    const Classification& classification;
    const std::set<std::string>& unchanged;
};
Result<Removals> remove_following_cloud(const SyncRoot& root, anchor::Anchor& anchor, const RemovalInputs& in);

// Files and directories that an earlier attempt removed following the cloud without deleting
// their rows (it was killed, or failed, midway): the rows of the journalled paths that are
// missing on disk are deleted and the journal dropped, so that a missing item is not taken for a
// local deletion when the cloud holds it again (a folder exchanged back, a file restored). A
// journalled item still on disk keeps its row and is decided again. Returns the number of rows
// deleted.
Result<std::size_t> recover_cloud_removals(anchor::Anchor& anchor, const SyncRoot& root);

}  // namespace vesk::commands
