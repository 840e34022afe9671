// The sync round's driver: options, the bound folder and the observation of local files.
//
// A folder sync enters through `sync_selected_mobile_folder`. The option map `SyncOptions` is read
// once there into the round's `RoundSettings` (round_settings.h), which the round and its passes
// hold by const reference; the app password travels beside them in the round's `RoundContext`
// (round_context.h), never inside them. The round itself is `activity::run`
// (commands/activity_run.h): it opens the bound folder `SyncRoot`, whose check at
// every checkpoint notices cancellation, the worker's hand-over and a replaced or moved folder, and
// runs the reconcile attempts.
//
// Local files are looked at through `LocalFileVersion` (device, inode, change time, modification
// time, size): a step that decides something from a file observes it, and checks it again right
// before it acts; a file that moved on in between fails with the `LocalFileChanged` error.
//
// Every failure is a `vesk::Error`; user-facing refusals are "invalid input" errors made by
// `cli_err`. Device numbers are the system's unsigned 64-bit values everywhere (identity texts,
// file versions, volumes).
//
// The files of commands/ are of two kinds. Each calls only down: into the data modules beside
// commands/ (anchor, settle, ebb, transfer, activity, ...) and into files of its own kind or the
// passes' shared helpers; nothing below commands/ includes a commands/ header.
//
// Passes of a round:
//   entry.cpp               the doorway: option readers, state directory, anchor store, ignore rules
//   activity_run.h/.cpp     the recorded round: activity record, bound folder, repeated attempts
//   reconcile.h/.cpp        one attempt: the passes and repairs below in their fixed order
//   sync_root.cpp           the bound folder `SyncRoot`: identity, checkpoint, joins below it
//   observe.cpp             which version of a local file a step looked at, checked again before acting
//   walk.h/.cpp             the walk of the synced folder under cloud paths
//   classify.h/.cpp         the three-way classification of walk, anchor rows and listing
//   removals.h/.cpp         local removals after the cloud's deletions, bodies kept for reuse
//   ebb_pass.h/.cpp         the download pass: batches, staging and landing of listed files
//   upload_scan.h/.cpp      the upload scan: one changed file read into a weave; the round's cache
//   flow.h/.cpp             the upload pass: the server's listing made equal to the local folder
//   publisher.h/.cpp        the commit publisher: a new listing agreed on both sides
//   priority.h/.cpp         the file-operations worker beside a large upload
//   priority/incoming.h/.cpp  the worker's watch on the server's listing
//   priority/tree.h/.cpp    the worker's picture of the agreed state and what it publishes
//   catalog.h/.cpp          the weave catalog "weaves.json" and helpers the passes share
//   verified_files.h/.cpp   volume receipts: one full reading of a local file as a short text
//   console.h/.cpp          standard output of a round, each line written whole
//   leave_to_exit.h/.cpp    memory a round may leave to the end of its process
//
// Repairs of the local tree, run inside each attempt:
//   names.h/.cpp            name spellings: the comparison key and the spelling repairs
//   local_names.h/.cpp      aliases: disk spellings for names the volume cannot hold side by side
//   directory_moves.h/.cpp  server-confirmed directory moves followed locally before the walk
//   directory_exchanges.h/.cpp, directory_exchanges_round.cpp
//                           folder exchanges: the pending exchange and the round's exchange steps
//   legacy_tree.h/.cpp      older layouts: a file listed where a folder also is
//   git_refs.h/.cpp         version-control references received under conflict-copy names
//   open_edits.h/.cpp, open_edits_fs.h, open_edits_guard.cpp, open_edits_store.cpp
//                           held edits: files other apps hold open, kept through every change
#pragma once

#include <algorithm>
#include <atomic>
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
#include "commands/local_names.h"
#include "error.h"
#include "ignore.h"
#include "io.h"
#include "json.h"
#include "listing_store.h"
#include "platform/dir_handle.h"
#include "platform/platform.h"
#include "round_settings.h"
#include "round_stop.h"

namespace vesk {

struct RoundContext;

namespace commands {

using vesk::ENCRYPTED_SPACE_REFUSED;
using vesk::RoundSettings;
using vesk::SyncOptions;

// A stop flag shared between the round, the worker and the job that sets it.
using Flag = std::shared_ptr<std::atomic<bool>>;

// ---- option readers (for the edges that take the option map) ----

// An "invalid input" error carrying `text`: the engine's user-facing refusals.
Error cli_err(const char* text);
Error cli_err(std::string_view text);
Error cli_err(std::string text);

// The value of `key` when present (also when empty).
const std::string* option(const SyncOptions& options, std::string_view key);
bool has_option(const SyncOptions& options, std::string_view key);

// A required option: present and non-empty, else "缺少必需参数 --{key}".
Result<std::string> req(const SyncOptions& options, std::string_view key);

// Refuses encryption settings: the options "crypto-key" and "crypto-salt" whatever their value, and
// the environment variables VESK_CRYPTO_KEY and VESK_CRYPTO_SALT when set and not empty
// (`RoundSettings::refuse_encryption` of the parsed options).
Status crypto_from_opts(const SyncOptions& options);

// ---- state directory, anchor store, ignore rules ----

// The engine's state directory: without "state-dir" the folder path joined with ".vesk" (as given,
// not resolved). With it, the value must be absolute without ".." components, and the resolved
// state directory and the resolved folder must not lie inside one another.
Result<std::filesystem::path> meta_dir(const std::filesystem::path& folder, const RoundSettings& settings);

// `path` made absolute with every existing part resolved (links followed) and the missing names
// appended; the deepest existing part must be a directory ("不是目录：{}").
Result<std::filesystem::path> resolved_location(const std::filesystem::path& path);

// Creates `dir` and its missing parents with mode 0700 (an existing directory is fine).
Status create_private_dirs(const std::filesystem::path& dir);

// Opens "anchor.db" in the state directory. With the flag "require-existing-state" the file must
// already be a regular file (links not followed) and the directory is not created; without it the
// directory is created (mode 0700) and the store with it.
Result<anchor::Anchor> open_sync_anchor(const std::filesystem::path& state_dir, const RoundSettings& settings);

// The built-in rule preset "smart".
inline constexpr std::string_view SMART_PRESET =
    "\n"
    "# Orvane智能忽略预设：.git 完整同步，仅排除瞬态锁与构建产物\n"
    "# **/ 前缀覆盖「同步父目录含多个子仓库 / 笔记库」的嵌套场景\n"
    "**/.git/**/*.lock\n"
    "**/.git/*.lock\n"
    "**/.obsidian/workspace*.json\n"
    "# 根目录形态保留在后（后写优先，日志显示最精确的一条）\n"
    ".git/**/*.lock\n"
    ".git/*.lock\n"
    ".obsidian/workspace*.json\n"
    ".DS_Store\n"
    "node_modules/\n"
    "target/\n";

// What a phone-chosen folder adds at the very end: every ".git" directory stays out.
inline constexpr std::string_view MOBILE_FOLDER_RULES = "\n.git/\n**/.git/\n";

// The rule text of a round: the preset ("ignore-preset", default "smart"; "off" and "none" give
// nothing), then a line break and the file named by "ignore", then the phone-folder lines.
Result<std::string> ignore_rule_text(const RoundSettings& settings);
// The parsed rules of that text (the last matching rule wins, so later parts override earlier).
Result<ignore::Rules> build_ignore_rules(const RoundSettings& settings);

// `ListingFlags::attempts`: the listing's "snapshotAttempts" is the integer 1.
bool supports_current_attempts(const listing::ListingView& listing);

// ---- phase lines and small helpers ----

// "[PHASE] {phase} {detail}" plus a line break.
std::string phase_line(std::string_view phase, std::string_view detail);
// Sets the round's phase in the recorder and prints the phase line on standard output with one
// write, then flushes. Does nothing at all on a parallel receive thread; never fails.
void emit_phase(std::string_view phase, std::string_view detail);
// The same for lines already made with `phase_line` for `phase`, printed together with one write:
// the progress of many files answered at once.
void emit_phase_lines(std::string_view phase, std::string_view lines);

// Every proper ancestor of the "/"-separated paths: the text before each "/" of each path.
template <class Paths>
std::set<std::string> parent_paths(const Paths& paths) {
    std::set<std::string> out;
    std::string_view previous;
    for (const auto& p : paths) {
        std::string_view path(p);
        // The ancestors that end inside the part shared with the previous path are in already.
        std::size_t shared = static_cast<std::size_t>(
            std::mismatch(path.begin(), path.end(), previous.begin(), previous.end()).first - path.begin());
        for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1))
            if (i >= shared) out.emplace(path.substr(0, i));
        previous = path;
    }
    return out;
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ---- the bound folder ----

// "{device}:{inode}" in decimal: the folder identity that the app passes as "root-identity".
std::string identity_text(std::uint64_t device, std::uint64_t inode);
// The birth time of an entry in nanoseconds since 1970, in decimal; none when the volume gives no
// birth time (or one before 1970). Part of the bound folder's identity and of directory keys.
std::optional<std::string> birth_text(const platform::FileMeta& meta);

// Modification time in nanoseconds since 1970 (seconds x 10^9 + nanoseconds, wrapping in 64 bits);
// 0 for a time before 1970.
std::int64_t mtime_ns(const platform::FileMeta& meta);

// Joins the cloud-relative `relative` below `base`. Every component must be a plain name: an empty
// component (a doubled, leading or trailing "/"), ".", "..", a backslash or a NUL byte fail with
// "非法相对路径：{relative}", so two listing paths can never name one disk entry. Components that do
// not exist yet are fine; a symbolic link anywhere below `base` fails with
// "同步路径包含链接或重解析点：{relative}", except as the final component when `final_link_allowed`.
// `base` itself is not examined.
Result<std::filesystem::path> checked_join(const std::filesystem::path& base, std::string_view relative,
                                           bool final_link_allowed);
// The part of `checked_join` that needs no disk: every component a plain name, else
// "非法相对路径：{relative}".
Status check_relative_path(std::string_view relative);

// The path below `root` as "/"-separated text (the root prefix dropped when present, compared
// component by component; invalid UTF-8 replaced). The root itself gives the empty text.
// The components of a path as the engine compares paths: "/" for the root, then the names; empty
// and "." components in the middle are dropped (a leading "." of a relative path is kept), ".." is kept.
std::vector<std::string> path_components(const std::filesystem::path& path);
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The bound folder; its stop flags (`RoundStop`) are what the layers below the passes see of it.
class ListedEntries;

class SyncRoot : public RoundStop {
public:
    // Opens the folder named by "local". With "root-identity" the folder's "{device}:{inode}" must
    // equal it, or "{device}:{inode}:{birth}" with the folder's birth text when the value carries
    // one: a folder made again under the same name with the same inode is another folder
    // ("同步文件夹已被更换，请重新选择").
    static Result<SyncRoot> open(const RoundSettings& settings);

    // The checkpoint: the hand-over flag ("正文传输已结束，转入完整核对"), then the cancel flag (phase
    // "paused" unless on a parallel receive thread; "本轮同步已暂停"), both "interrupted"; then the
    // folder must still be the bound directory ("同步文件夹已被更换或移走，已停止本轮同步").
    Status check() const;
    // The two stop flags alone, without touching the disk: `RoundStop::check_cancelled`.
    // `check`, then a copy sharing the two flags (everything else copied).
    Result<SyncRoot> same_binding() const;

    // The disk path of a cloud path: its disk spelling through the aliases, joined with
    // `checked_join` (a final link is not allowed).
    Result<std::filesystem::path> join(std::string_view cloud) const;
    // The folder itself, opened now, and the disk spelling of `cloud` below it: for landing,
    // creating, moving and removing through directory handles (platform::DirHandle) that no link
    // or swapped directory can send elsewhere. A folder that is no longer the bound directory
    // fails as `check` does.
    Result<platform::DirHandle> open_folder() const;
    std::string disk_relative(std::string_view cloud) const;
    // The directory that holds `cloud`, opened from the folder one component at a time (no link
    // followed), and the disk name of `cloud` in it; what `join` refuses is refused.
    Result<std::pair<platform::DirHandle, std::string>> open_parent(std::string_view cloud) const;
    // Makes the directory `cloud` and its missing parents, through handles opened from the folder
    // one component at a time (no link followed); what `join` refuses is refused.
    Status make_directory(std::string_view cloud) const;
    // `check_relative_path` of the disk spelling `join` would use, without touching the disk: for
    // an entry whose disk path a walk of this round already reached without following a link.
    Status check_joinable(std::string_view cloud) const;
    // The cloud path of a disk path below the root; never fails.
    std::string logical(const std::filesystem::path& disk) const;
    // Builds the alias set for this listing and installs it. The listing's "entries" must be an
    // array; a listing without "id" is refused once the binding has synchronised ("current_id").
    Status load_names(anchor::Anchor& anchor, const listing::ListingView& listing);
    // The same where `read` is the reading of the listing's entries (`ListedEntries::of`).
    Status load_names(anchor::Anchor& anchor, const listing::ListingView& listing, const ListedEntries& read);

    // Gives a listed cloud path an alias of its own and installs it (`LocalNames::with_alias`).
    Status add_alias(anchor::Anchor& anchor, std::string_view cloud,
                     const std::function<bool(const std::string&)>& taken);

    const local_names::LocalNames& names() const { return names_; }
    std::string identity() const { return identity_text(device, inode); }

    // Path of the folder exactly as given by "local".
    std::filesystem::path root;
    // Listing entries that a phone-chosen folder keeps out of the local tree.
    std::vector<json::Value> excluded_entries;
    // Set once a walk of this binding reported the names no cloud path can hold: the copies that
    // the attempts of one round work on share it, so a round reports them once.
    Flag unsyncable_reported = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The folder's birth time when opened, where the volume gives one; the checkpoint compares it.
    std::optional<platform::Timespec> birth;
    // The binding's state directory (`meta_dir`). Nothing is landed, anchored, moved or exchanged
    // where a path resolves to it, however the volume spells or folds the names on the way.
    std::filesystem::path state_dir;

private:
    // Device and inode of `state_dir`, once it exists.
    Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> state_identity() const;

    local_names::LocalNames names_;
    mutable std::optional<std::pair<std::uint64_t, std::uint64_t>> state_identity_;

    friend class FolderCursor;
};

// The directories of the bound folder held open for a pass that looks at many cloud paths in path
// order. Each directory is opened from its parent's handle (the first from a handle on the folder,
// checked to be the bound directory) without following a link, checked once against the state
// directory's identity, and kept open while the paths below it come; a look at a path is then one
// status call relative to its directory. Where a directory on the way cannot be reached so (it is
// missing, a link, not a directory, the state directory, or a call fails) the cursor gives no
// answer: the caller takes `SyncRoot::join`, which tells why.
class FolderCursor {
public:
    static Result<FolderCursor> open(const SyncRoot& root);

    // The open directory that holds `cloud`, and the disk name of `cloud` in it (valid until the
    // next call); nothing as above, or when the disk spelling of `cloud` is no plain relative path.
    const platform::DirHandle* parent(std::string_view cloud, std::string_view& name);
    // The directory `cloud` itself, reached the same way.
    const platform::DirHandle* directory(std::string_view cloud);
    // Whether `meta` is the state directory.
    bool is_state_directory(const platform::FileMeta& meta) const {
        return state_ && meta.is_dir() && meta.dev == state_->first && meta.ino == state_->second;
    }

private:
    struct Level {
        std::string name;
        platform::DirHandle dir;
    };
    FolderCursor(const SyncRoot& root, platform::DirHandle folder,
                 std::optional<std::pair<std::uint64_t, std::uint64_t>> state)
        : root_(&root), folder_(std::move(folder)), state_(state) {}
    // The directory reached through the first `depth` components of `disk_`.
    const platform::DirHandle* reach(std::size_t depth);

    const SyncRoot* root_;
    platform::DirHandle folder_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> state_;
    // The state directory's identity could not be read: the cursor answers nothing.
    bool blind_ = false;
    std::vector<Level> open_;
    // The disk spelling of the path last asked about, and its components.
    std::string disk_;
    std::vector<std::string_view> parts_;
};

// ---- local file observation ----

// The identity of one regular file at one moment; equal only when all six fields are.
struct LocalFileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;  // never 0
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t modified_ns = 0;  // as mtime_ns, 0 before 1970
    std::uint64_t size = 0;

    // Not a regular file: "other" error "条目已不是普通文件"; inode 0: "unsupported" error
    // "此磁盘无法核对本地文件身份，已保留本地文件".
    static Result<LocalFileVersion> from_metadata(const platform::FileMeta& meta);
    static Result<LocalFileVersion> from_file(int fd);
    // No-follow status of `path`; a failing status call is returned unchanged.
    static Result<LocalFileVersion> from_path(const std::filesystem::path& path);

    bool operator==(const LocalFileVersion&) const = default;
};

inline constexpr std::string_view NOT_A_REGULAR_FILE = "条目已不是普通文件";
inline constexpr std::string_view FILE_IDENTITY_UNSUPPORTED = "此磁盘无法核对本地文件身份，已保留本地文件";

// The payload meaning that a local file changed during the round (or has gone). It always travels
// in an "other" error whose text is `display()`; callers tell it by its type.
struct LocalFileChanged : ErrorPayload {
    std::string message;
    // "同步期间本地条目已变化，已保留本地操作，请重试：{message}"; the debug text is the same.
    std::string display() const;
};

Error local_file_changed(std::string_view message);
bool is_local_file_changed(const Error& error);

// A local file as observed: its whole-body digest and the version the digest belongs to.
struct ObservedFile {
    std::string whole;
    LocalFileVersion version;
    bool operator==(const ObservedFile&) const = default;
};

// The path still names exactly `expected` (no-follow). A different version or a path that has
// gone: `local_file_changed(message)`; other failures unchanged.
Status check_file_version(const std::filesystem::path& path, std::string_view message,
                          const LocalFileVersion& expected);

// Opens `path` read-only without ever waiting on a pipe or device that was put in its place
// (non-blocking open); the caller checks the kind from the open handle.
Result<io::FdReader> open_local_file(const std::filesystem::path& path);

// Digests the body of an open local file.
using BodyDigester = std::function<Result<std::string>(io::Reader& body)>;
// SHA-256 streamed over the whole body.
BodyDigester standard_digester();
// Reads at most `expected_size` + 1 bytes into memory; `is_reference` becomes whether exactly
// `expected_size` bytes were read and they form a version-control reference. The digest is the
// SHA-256 of the bytes read.
BodyDigester reference_digester(std::uint64_t expected_size, bool& is_reference);

// Opens and digests the file, which must still have the expected modification time and size
// before and after the digest, the same identity and change time after it, and its name must
// still lead to the very file that was read. Any change: `local_file_changed(message)`.
Result<ObservedFile> observe_file(const std::filesystem::path& path, std::string_view message,
                                  std::uint64_t expected_mtime_ns, std::uint64_t expected_size,
                                  const BodyDigester& digester = standard_digester());

// Opens the file at a cloud path of the folder for reading its body again; it must have
// `expected_size` and the open handle must be the file the name showed.
Result<io::FdReader> open_local_body(const SyncRoot& root, std::string_view relative,
                                     std::uint64_t expected_size);

// Whether a path held a file when the round looked, and which.
struct ObservedStamp {
    std::uint64_t modified_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const ObservedStamp&) const = default;
};

// Absent when nothing exists at the path; "invalid data" "条目已不是普通文件" for anything but a
// regular file.
Result<std::optional<ObservedStamp>> observed_file_stamp(const std::filesystem::path& path);
// The path's stamp now must equal `expected` (both absent counts as equal).
Status check_observed_file(const std::filesystem::path& path, std::string_view message,
                           const std::optional<ObservedStamp>& expected);
// True when nothing exists at the path (no-follow status "not found").
Result<bool> path_is_missing(const std::filesystem::path& path);

// ---- editor release ----

// Releases the files other apps still hold for a binding that is given up: needs "local",
// "state-dir", "root-identity", "server", "user" and "channel"; contacts no server. The number of
// held entries finished.
Result<std::uint64_t> detach_local_editors(const SyncOptions& options);
// Whether held edits of any binding are outstanding under the state directory.
Result<bool> has_pending_local_editors(const std::filesystem::path& state_dir);

// ---- entry points ----

// One reconcile attempt on the attempt's own copy of the bound folder.
using ReconcileAttempt = std::function<Status(SyncRoot& root)>;
// Makes the attempts of one round; whatever it keeps (the upload-scan cache) lives for the round.
using RoundReconcile = std::function<ReconcileAttempt(const RoundContext& round)>;

// The refusal of a round while another round of the same binding (state directory) runs.
inline constexpr std::string_view ROUND_ALREADY_RUNNING = "另一轮同步正在使用这个文件夹的同步记录，请等它结束后再试";
// The refusal of a state directory that belongs to another user (kind "permission denied").
inline constexpr std::string_view STATE_DIR_NOT_PRIVATE = "同步状态目录需要账号专用权限：{}";

// One folder sync for the engine facade: refuses encryption settings, then `sync_with_password`.
Status sync_selected_mobile_folder(const SyncOptions& options, std::string_view password, Flag cancel);
Status sync_selected_mobile_folder(const SyncOptions& options, std::string_view password, Flag cancel,
                                   const RoundReconcile& reconcile);
// The recorded round: picks the activity session ("activity-session", else ORV_ACTIVITY_SESSION)
// and, with "state-dir" and "local", the state directory for the activity files; then
// `activity::run`, for which the round holds an exclusive lock on its state directory (created
// unless "require-existing-state"): while another round holds it, the round fails at once with
// `ROUND_ALREADY_RUNNING` (kind "resource busy"). The lock's first holder also removes the
// temporary files a killed round left in the staging directory. The state directory must be this
// user's own (else `STATE_DIR_NOT_PRIVATE`); group and other permissions on it are taken away.
Status sync_with_password(const SyncOptions& options, std::string_view password, Flag cancel);
Status sync_with_password(const SyncOptions& options, std::string_view password, Flag cancel,
                          const RoundReconcile& reconcile);

}  // namespace commands
}  // namespace vesk
