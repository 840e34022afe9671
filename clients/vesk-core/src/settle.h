// Atomic landing, temporary names and conflict-copy names.
//
// Nothing the engine writes into the synced folder or its state directory is ever visible
// half-written: a body is written under a temporary name in the target's directory (or in a
// staging directory on the same volume), made durable, and then takes its place by a rename. A
// new file lands with a move that refuses to replace anything, so a file that another app
// created meanwhile is never overwritten. After a landing the target's directory is synced too,
// so that a landed name survives a power cut before the state store records it.
//
// Conflict copies ("eddies") keep a local entry aside under a name that says which device made
// it and when, stays within 255 bytes, and never collides with an existing entry.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "io.h"
#include "platform/dir_handle.h"
#include "platform/platform.h"

// Opaque OpenSSL digest context (from <openssl/types.h>).
struct evp_md_ctx_st;

namespace vesk::settle {

using u128 = unsigned __int128;

// ---- temporary names ----

// Process-wide counter of temporary names; each name takes one value (atomic fetch-and-add).
extern std::atomic<std::size_t> TEMP_SEQ;

// The prefix of every temporary name the engine makes.
inline constexpr std::string_view TEMP_PREFIX = ".vesk-tmp-";

// ".vesk-tmp-{pid}-{nanoseconds since 1970}-{TEMP_SEQ}", each field lowercase hexadecimal
// without leading zeros. The nanoseconds are 0 when the clock reads earlier than 1970.
std::string temp_name();
// The same with the time given (for tests and callers holding their own clock).
std::string temp_name_at(u128 nanos_since_epoch);

// ---- small files ----

// Writes `bytes` to a new temporary file beside `target` (parents created as needed; the file
// mode 0600, for the engine's own files), makes it durable, renames it over `target` (an existing file is replaced) and syncs the directory. On
// a failure before the rename the temporary file is removed and `target` is as it was. A
// failure to sync the directory after the rename is returned too; the new content is in place
// then but may not survive a power cut.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes);

// Writes one piece of a file being written; a failure ends the writing.
using PieceSink = std::function<Status(std::string_view)>;
// As atomic_write, with the bytes given piece by piece to the sink by `produce`; a failure it
// returns (its sink's among them) leaves `target` as it was.
Status atomic_write_streamed(const std::filesystem::path& target, const std::function<Status(const PieceSink&)>& produce);

// ---- streaming writer ----

// What a commit reports: the number of bytes written and the metadata of the temporary file
// read just before it landed (the same inode the target now names).
struct Landed {
    std::uint64_t written = 0;
    platform::FileMeta metadata;
};

// The caller's last word before a body lands: runs after the body is durable, and vetoes the
// landing by returning an error.
using PreLandingCheck = std::function<Status()>;

// One temporary file being written for one target, hashed as it is written. The writer owns its
// file and its temporary name: dropped before a successful commit, it removes the temporary
// file. Move it, never share it.
class AtomicStreamWriter {
public:
    // Creates the target's parent (and missing ancestors) and a new temporary file, in
    // `staging` when that directory exists on the target's volume, else beside the target.
    static Result<AtomicStreamWriter> create_staged(const std::filesystem::path& target,
                                                    const std::optional<std::filesystem::path>& staging);
    // The same with the temporary file beside the target.
    static Result<AtomicStreamWriter> create(const std::filesystem::path& target);
    // As create_staged for the target `relative` ("/"-separated plain names) below the open
    // directory `base`, whose path is `target` less `relative`: its directories are opened (and
    // the missing ones made) one at a time from `base` without following any link, and the body
    // is created, landed and removed relative to the directory so reached. Another process that
    // renames or swaps a directory on the way for a link meanwhile cannot send it anywhere else.
    static Result<AtomicStreamWriter> create_beneath(const platform::DirHandle& base, std::string_view relative,
                                                     const std::filesystem::path& target,
                                                     const std::optional<std::filesystem::path>& staging);

    ~AtomicStreamWriter();
    AtomicStreamWriter(AtomicStreamWriter&& other) noexcept;
    AtomicStreamWriter& operator=(AtomicStreamWriter&& other) noexcept;
    AtomicStreamWriter(const AtomicStreamWriter&) = delete;
    AtomicStreamWriter& operator=(const AtomicStreamWriter&) = delete;

    // One write call on the file: the number of bytes it accepted (possibly fewer than given),
    // which are hashed and counted. A failure ("interrupted" among them) changes neither.
    Result<std::size_t> write(std::string_view bytes);
    // Repeats write() until every byte is accepted; "interrupted" is retried.
    Status write_all(std::string_view bytes);

    // A second handle on the temporary file, read-only.
    Result<io::FdReader> staged_reader() const;

    // True when exactly `expected_len` bytes were written and their SHA-256 equals `digest`
    // (ASCII letter case ignored). Writing may go on afterwards.
    bool matches_content(std::uint64_t expected_len, std::string_view digest) const;

    // Lands the body: the digest of everything written must equal `expected_digest` (ASCII case
    // ignored) or the commit fails with kind "invalid data", "整文件校验失败，拒绝落地". Then the file is
    // made durable, its metadata read, `check` run (when given), and the file renamed over
    // the target (`replace`) or installed only where nothing exists (`install_new_file`); the
    // target's directory is then synced. Consumes the writer: on any failure before the landing
    // the temporary file is removed and the target is untouched. A failure to sync the
    // directory is returned although the body has landed; callers must not record it as landed.
    Result<Landed> commit_checked(std::string_view expected_digest, bool replace,
                                  const PreLandingCheck& check = {}) &&;

    // Building blocks for commits that land the body their own way: full sync of the file,
    // then its metadata; and the mark that the temporary name is gone (so the drop leaves the
    // landed file alone).
    Result<platform::FileMeta> make_durable();
    void mark_persisted() { persisted_ = true; }

    const std::filesystem::path& temp_path() const { return temp_path_; }
    const std::filesystem::path& target() const { return target_; }
    std::uint64_t written() const { return written_; }
    bool persisted() const { return persisted_; }
    int fd() const { return fd_; }

private:
    AtomicStreamWriter(std::filesystem::path target, platform::DirHandle target_dir, std::string target_name,
                       platform::DirHandle temp_dir, std::string temp_name, int fd);
    // The writer for `target`, named `target_name` in the open directory `target_dir`.
    static Result<AtomicStreamWriter> create_in(platform::DirHandle target_dir, std::string target_name,
                                                const std::filesystem::path& target,
                                                const std::optional<std::filesystem::path>& staging);
    // Closes the file; removes the temporary name unless persisted.
    void release();
    // SHA-256 of everything written so far, without disturbing the running digest.
    std::string current_digest() const;

    std::filesystem::path temp_path_;
    std::filesystem::path target_;
    // Where the body lands and where it is staged, each a directory and a name in it.
    std::optional<platform::DirHandle> target_dir_;
    std::string target_name_;
    std::optional<platform::DirHandle> temp_dir_;
    std::string temp_name_;
    evp_md_ctx_st* hasher_ = nullptr;
    std::uint64_t written_ = 0;
    int fd_ = -1;
    bool persisted_ = false;
};

// ---- create-if-absent moves ----

// The error of a file system that cannot create a file without risk of replacing one.
inline constexpr std::string_view UNSUPPORTED_LANDING =
    "这个磁盘无法安全新建同步文件。已保留本地和云端原件，请选择本机 APFS 磁盘上的同步文件夹。";

// Moves a file or directory to `destination`, which must not exist ("already exists" when it
// does; nothing is replaced). A file system without the exclusive rename gives kind
// "unsupported" with UNSUPPORTED_LANDING (or "invalid input" where the system reports EINVAL).
Status move_new_entry(const std::filesystem::path& source, const std::filesystem::path& destination);

// The same for the entry `source` of the open directory `from`, moved to the name `destination`
// in the open directory `to`; `context` names them in error texts.
Status move_new_entry_at(const platform::DirHandle& from, std::string_view source, const platform::DirHandle& to,
                         std::string_view destination, std::string_view context);

// Lands `staged` at `target`, where nothing may exist. Falls back to a hard link plus removal of
// the staged name when the exclusive rename is not available. True when the staged name is gone
// afterwards; false when the link landed the file but the staged name could not be removed.
Result<bool> install_new_file(const std::filesystem::path& staged, const std::filesystem::path& target);

// True when both paths (links followed) can be read and lie on the same device, reached through
// the same mount where the system tells mounts apart.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

// The path as the system takes it; on this platform unchanged.
std::filesystem::path long_path(const std::filesystem::path& path);

// ---- conflict-copy names ----

// The default device label, and the limits of names.
inline constexpr std::string_view DEFAULT_DEVICE = "本机";
inline constexpr std::size_t MAX_DEVICE_BYTES = 48;
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// Replaces characters a file name cannot hold (" * / : < > ? \ |) and control characters by
// "_", trims white space at both ends; an empty result is "本机". Invalid UTF-8 is replaced
// by U+FFFD first.
std::string sanitize_device(std::string_view label);

// True when `dir` lies in a Git repository's reference tree (".git/refs/...",
// ".git/logs/refs/...", "x.git/refs/...", ".git/worktrees/*/refs/...", ".git/modules/*/refs/...").
bool inside_git_refs(const std::filesystem::path& dir);

// The recovery name "vesk-recovered-{stem}-{24 hex}" for a Git reference file that was given
// a conflict name, or none when the name is not such a conflict name inside a reference tree.
std::optional<std::string> legacy_git_ref_name(const std::filesystem::path& path);

// Candidate `n` (0 = first) of the conflict names for `path` at `millis`, joined to the
// path's parent ("." when it has none). Exposed for the name search and the tests.
std::filesystem::path eddy_candidate(const std::filesystem::path& path, std::string_view device,
                                     u128 millis, std::uint64_t n);

// The first conflict-copy path beside `path` that does not exist (a final link is not
// followed). Nothing is created.
std::filesystem::path eddy_path(const std::filesystem::path& path, std::string_view device);
std::filesystem::path eddy_path_at(const std::filesystem::path& path, std::string_view device, u128 millis);

// Maps a disk path to its cloud path (the round's bound folder supplies it).
using LogicalPath = std::function<std::string(const std::filesystem::path& disk_path)>;
// Tells whether a cloud path is reserved.
using ReservedTest = std::function<bool(std::string_view cloud_path)>;

// As eddy_path, but also skips every free candidate whose cloud path (through `logical`) is
// reserved.
std::filesystem::path eddy_path_unreserved(const std::filesystem::path& path, std::string_view device,
                                           const ReservedTest& reserved, const LogicalPath& logical);
std::filesystem::path eddy_path_unreserved_at(const std::filesystem::path& path, std::string_view device,
                                              const ReservedTest& reserved, const LogicalPath& logical,
                                              u128 millis);

// The same with a set or map keyed by cloud path (anything with contains(std::string)).
template <class Set>
    requires requires(const Set& s, const std::string& k) {
        { s.contains(k) } -> std::convertible_to<bool>;
    }
std::filesystem::path eddy_path_unreserved(const std::filesystem::path& path, std::string_view device,
                                           const Set& reserved, const LogicalPath& logical) {
    return eddy_path_unreserved(
        path, device, [&reserved](std::string_view cloud) { return reserved.contains(std::string(cloud)); },
        logical);
}

// Milliseconds since 1970 now (0 when the clock reads earlier).
u128 now_millis();

}  // namespace vesk::settle
