// Files held open by other apps.
//
// Every held file has an entry in the held-edits store, whose file "intent" keeps the journal
// record below, so that the protection survives a crash or a cancelled round.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json.h"
#include "listing_store.h"

namespace vesk::open_edits {

// The journal record of one held file.
struct Intent {
    // The held file's path relative to the synced folder.
    std::string relative{};
    // Whole-file digest (lowercase hexadecimal SHA-256) of the held body: the content the file
    // had when the entry was made.
    std::string whole{};
    // The identity of the file version that was live when the entry was made.
    std::string expected_id{};
    // The identity of the staged file that replaced it, when there is one; absent is written as null.
    std::optional<std::string> staged_id{};
    // Whether the held body must stay beside the live file whatever else is found.
    bool keep_original = false;

    bool operator==(const Intent&) const = default;

    // {"relative","whole","expected_id","staged_id","keep_original"} in that order.
    json::Ordered to_ordered() const;
    // to_ordered() written compactly: the bytes of the file "intent".
    std::string to_text() const;

    // Reads an object (members in any order, unknown ones skipped, "staged_id" may be missing or
    // null) or an array of the five values in declared order.
    static Result<Intent> from_json(const json::Value& v);
    static Result<Intent> from_json(const json::Ordered& v);
    // Parses the bytes of a file "intent" (exactly one JSON value, a member given twice fails).
    static Result<Intent> parse(std::string_view bytes);
};

}  // namespace vesk::open_edits

// ==== The held-edits store: held entries, their guards, recovery and release ====
//
// Before the round replaces or removes a live file it journals the change in a held entry of the
// binding's store; the file as it was then moves into the entry as its "body" while the change is
// made atomically, and finishing the entry decides the body's fate: dropped when nothing would be
// lost, left waiting while an editor still holds it unchanged, otherwise put back beside the live
// path under a conflict-copy name. Every step is made durable in an order that leaves, after any
// interruption, either an entry that the next recovery finishes or nothing. An exclusive `flock`
// on the entry's "intent" file decides who works on an entry.
//
// Layout (H: SHA-256 of the binding's identity text; XXXXXX six random letters or digits):
//   state dir / "held-edits-v1-" H            the store (mode 0700), or beside the folder as
//   folder parent / ".orvane-held-edits-" H   when the state directory lies on another volume
//   store / ".creating-" XXXXXX               an entry being made (only "intent")
//   store / "held-" XXXXXX                    a held entry: "intent", "body", "checked", "idle-probe"
//   store / ".done-held-" XXXXXX              an entry being removed after it was finished
//   store / ".broken-held-" XXXXXX            an entry whose record could not be read, set aside:
//                                             still pending; the release keeps its body as a
//                                             conflict copy in the folder's root
//   state dir / "detached-open-edits-v1-" H   the binding was released
//   state dir / "held-edit-external-" P       one entry kept outside the state directory

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "commands.h"
#include "commands/catalog.h"
#include "ignore.h"
#include "transfer.h"

namespace vesk::open_edits {

namespace linked {

// What hard-linked bodies are judged against: the pass's listing, its ignore rules, its client
// and the state directory, lent by the caller for one pass. The index of linked synced files and
// the weave catalog are filled on first use, at most once each.
struct LinkedFiles {
    // The listing as lent: by address (a value or a compact listing, read as it stands when the
    // index is built) or as a view (valid until then); none refuses a linked body.
    using Lent = std::variant<std::monostate, const json::Value*, const listing::ServerListing*, listing::ListingView>;
    Lent listing{};
    const ignore::Rules* rules = nullptr;
    const transfer::Client* client = nullptr;
    std::filesystem::path state_dir;
    // File identity -> (listing path, weave digest) of every listed file with more than one link.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> index{};
    bool indexed = false;
    commands::Catalog catalog{};
    bool catalog_loaded = false;

    enum class Status { NotLinked, Wait, Redundant };

    // Whether the body at `body` (identity `expected_id`) is a hard link of a synced file whose
    // content the server already holds.
    Result<Status> status(const commands::SyncRoot& root, const std::filesystem::path& body,
                          std::string_view expected_id);
};

}  // namespace linked

inline constexpr std::string_view STORE_PREFIX = "held-edits-v1-";
inline constexpr std::string_view STORE_BESIDE_PREFIX = ".orvane-held-edits-";
inline constexpr std::string_view DETACHED_PREFIX = "detached-open-edits-v1-";
inline constexpr std::string_view EXTERNAL_PREFIX = "held-edit-external-";
inline constexpr std::string_view ENTRY_PREFIX = "held-";
inline constexpr std::string_view DONE_ENTRY_PREFIX = ".done-held-";
inline constexpr std::string_view BROKEN_ENTRY_PREFIX = ".broken-held-";
// The name the release gives the body of an entry set aside unread (before its conflict-copy mark):
// the record that named its file could not be read.
inline constexpr std::string_view BROKEN_BODY_NAME = "未能识别的本机编辑";
inline constexpr std::string_view CREATING_PREFIX = ".creating-";
inline constexpr std::string_view INTENT_FILE = "intent";
inline constexpr std::string_view BODY_FILE = "body";
inline constexpr std::string_view CHECKED_FILE = "checked";
inline constexpr std::string_view PROBE_FILE = "idle-probe";
// The longest "intent" file read back.
inline constexpr std::size_t INTENT_LIMIT = 131072;
// How long a release waits for another process to let go of one entry.
inline constexpr std::chrono::milliseconds RELEASE_WAIT{30000};
inline constexpr std::string_view RELEASE_BUSY = "另一个同步进程仍在处理本机编辑保护记录，请稍后再退出";

// A file's identity in the journal: device and inode in lowercase hexadecimal joined by "/".
std::string file_identity(const commands::LocalFileVersion& version);

// Whether held edits of any binding are outstanding under the state directory: a regular file
// "held-edit-external-..." or a "held-edits-v1-..." directory holding a "held-..." or
// ".broken-held-..." entry. A missing state directory gives false; other listing failures are
// returned. Writes nothing.
Result<bool> outstanding(const std::filesystem::path& state_dir);

// Creates `dir` (not its parents) with mode 0700 unless it exists, and checks that it is a
// directory owned by this user with no group or other permission bits.
Status private_dir(const std::filesystem::path& dir);

// The busy probe: an open read-only handle of the file at `path` when no process holds it open,
// none when one does. A hard link "idle-probe" beside the file stands while it is busy.
Result<std::optional<io::FdReader>> idle_file(const std::filesystem::path& path);

// Exchanges two entries atomically. A file system that cannot (Linux answers EINVAL) fails with
// kind "unsupported", the system's errno kept; other failures are the system's own.
Status exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b);
// The same for the entries `a` and `b` of two open directories.
Status exchange_entries_at(const platform::DirHandle& a_dir, std::string_view a, const platform::DirHandle& b_dir,
                           std::string_view b, std::string_view context);

// Makes the names in a directory durable.
Status sync_dir(const std::filesystem::path& dir);

class Guard;

// The held-edits store of one binding. Holds only paths.
class Store {
public:
    // Locates the store of the binding (server, user, channel, folder); creates nothing. Fails when
    // the folder's metadata cannot be read.
    static Result<Store> create(const std::filesystem::path& state_dir, const commands::SyncRoot& root,
                                std::string_view server, std::string_view user, std::string_view channel);

    // Whether unfinished held entries exist in the store (or in the older layout's); entries set
    // aside unread count too.
    Result<bool> has_pending() const;
    // A released binding fails with "这个同步文件夹的绑定已退出".
    Status require_attached() const;

    // Journals a held edit of the live file at `target` (cloud path `logical`, as `observed`),
    // after the checkpoint and a check that the file is still the observed version, and returns
    // the guard holding the entry's lock. `staged_fd` is the open staged body of a replacement.
    // Any failure leaves the live file untouched.
    Result<Guard> protect(const commands::SyncRoot& root, const std::filesystem::path& target,
                          std::string_view logical, const commands::ObservedFile& observed,
                          std::optional<int> staged_fd, bool keep_original) const;

    // Finishes every left-over entry that nobody else holds (waiting for them once the binding is
    // released). The number of entries kept as conflict copies.
    Result<std::uint64_t> recover(const commands::SyncRoot& root, std::string_view device,
                                  linked::LinkedFiles* linked) const;
    // Releases the binding for good (the detached marker), then finishes every entry: each body
    // that is a previous file, and each body of an entry set aside unread, is kept as a conflict
    // copy. The number of conflict copies.
    Result<std::uint64_t> detach(const commands::SyncRoot& root, std::string_view device) const;

    // The external marker of an entry outside the state directory; none inside it.
    std::optional<std::filesystem::path> external_marker(const std::filesystem::path& entry) const;

    const std::filesystem::path& state_dir() const { return state_dir_; }
    const std::filesystem::path& held_dir() const { return held_dir_; }
    const std::filesystem::path& detached_marker() const { return detached_marker_; }
    const std::optional<std::filesystem::path>& older_held_dir() const { return older_held_dir_; }

    // How long a release waits for one entry held by another process (tests shorten it).
    std::chrono::milliseconds release_wait = RELEASE_WAIT;

private:
    Result<std::uint64_t> recover_dir(const std::filesystem::path& dir, const commands::SyncRoot& root,
                                      std::string_view device, linked::LinkedFiles* linked) const;
    Status drop_stale_markers(const std::filesystem::path& dir) const;
    Result<bool> release_broken(const std::filesystem::path& entry, const std::string& name,
                                const commands::SyncRoot& root, std::string_view device) const;

    std::filesystem::path state_dir_;
    std::filesystem::path held_dir_;
    std::filesystem::path detached_marker_;
    std::optional<std::filesystem::path> older_held_dir_;
};

// One journalled held edit, locked while the guard lives. Dropping it unfinished releases the lock
// and leaves the entry for the next recovery.
class Guard {
public:
    Guard(std::filesystem::path entry, Intent intent, std::filesystem::path detached_marker,
          std::optional<std::filesystem::path> external_marker, int lock_fd);
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Moves the live file into the entry (never replacing anything there) and makes the move
    // durable. Afterwards the live path is free.
    Status remove(const std::filesystem::path& live);
    // The same for the live file at the cloud path `cloud` of the folder, moved through the
    // directory that holds it, opened from the folder without following any link: a directory on
    // the way swapped for a link meanwhile cannot bring a file from elsewhere into the entry.
    Status remove_beneath(const commands::SyncRoot& root, std::string_view cloud);
    // Moves the staged body into the entry and exchanges it atomically with the live file: the live
    // path then holds the new body and the entry the previous file. Both directories made durable.
    Status replace(const std::filesystem::path& staged, const std::filesystem::path& live);
    // The same for the live file at the cloud path `cloud` of the folder: the exchange goes
    // through the directory that holds it, opened from the folder without following any link.
    Status replace_beneath(const std::filesystem::path& staged, const commands::SyncRoot& root, std::string_view cloud);
    // Flushes the entry directory and the live path's parent.
    Status sync_move(const std::filesystem::path& live) const;
    // Decides the body's fate; true when it now survives beside the live path under a
    // conflict-copy name. The lock is released in every case; a body left waiting for its editor
    // keeps its entry.
    Result<bool> finish(const commands::SyncRoot& root, std::string_view device, linked::LinkedFiles* linked) &&;
    // Whether the body, still held open, has the recorded content; answered from the receipt in
    // "checked" while the body's identity and change time are those of the last full reading.
    Result<bool> unchanged_open_body(const std::filesystem::path& body, const commands::SyncRoot& root) const;

    const std::filesystem::path& entry() const { return entry_; }
    const Intent& intent() const { return intent_; }

private:
    Status complete();
    Result<std::filesystem::path> conflict_copy(const commands::SyncRoot& root, std::string_view device) const;
    Result<bool> wait_for_editor(const std::filesystem::path& body);
    void release();

    std::filesystem::path entry_;
    Intent intent_;
    std::filesystem::path detached_marker_;
    std::optional<std::filesystem::path> external_marker_;
    int lock_ = -1;
};

}  // namespace vesk::open_edits
