// The engine's thin layer over the file-system calls whose form differs between systems.
//
// Every call that the engine makes for an exclusive or swapping rename, a full sync to stable
// storage, a hard link, an unlink, a metadata read with nanosecond times and birth time, or an
// advisory lock goes through this module, so the rest of the engine never names a system's own
// calls, flags or structure fields. On Linux:
//   rename_excl     renameat2(RENAME_NOREPLACE)   (Darwin: renamex_np(RENAME_EXCL))
//   rename_swap     renameat2(RENAME_EXCHANGE)    (Darwin: renamex_np(RENAME_SWAP))
//   full_fsync      fsync                         (Darwin: fcntl(F_FULLFSYNC), fsync if refused)
//   lstat/stat/fstat statx, falling back to the classic calls where statx is missing
//   open_elsewhere  a write lease (F_SETLEASE) taken and dropped at once; where leases are
//                   refused, a scan of /proc/*/fd and /proc/*/maps   (Darwin: unlinkat 0x4000)
//
// Every call returns a Result. A failure is the OS error (kind mapped from errno by symbol, the
// errno kept as `raw_os_error()`) with the path or paths as context. A path that holds a NUL byte
// never reaches the system: it fails with kind "invalid input".
//
// Tests can make any call fail with a chosen errno through `platform::seam` (below), so the
// fallback and clean-up paths of the callers run for real.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"

namespace vesk::platform {

// A point in time as the file system reports it: seconds since 1970-01-01 UTC (negative
// before) and nanoseconds 0..999,999,999.
struct Timespec {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;

    // Nanoseconds since 1970, saturating at the limits of a signed 64-bit number.
    std::int64_t nanos_saturating() const;
    bool operator==(const Timespec&) const = default;
};

// Metadata of one file-system entry.
struct FileMeta {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;  // file type and permission bits, as st_mode
    std::uint64_t nlink = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t size = 0;
    Timespec atime;
    Timespec mtime;
    Timespec ctime;
    // Creation time, when the file system reports one.
    std::optional<Timespec> birthtime;
    // The mount the entry was reached through, when the system says (Linux statx). Two bind
    // mounts of one file system share `dev` but not this, and renames between them fail.
    std::optional<std::uint64_t> mount_id;

    bool is_dir() const;
    bool is_file() const;
    bool is_symlink() const;
};

// Metadata without following a final symbolic link.
Result<FileMeta> lstat(const std::filesystem::path& path);
// Metadata following symbolic links.
Result<FileMeta> stat(const std::filesystem::path& path);
// Metadata of an open file.
Result<FileMeta> fstat(int fd);
// Metadata of the entry `name` of the open directory `dirfd`, without following a final link.
// `context` names the entry in error texts.
Result<FileMeta> lstat_at(int dirfd, const char* name, std::string_view context);
// The same, the error texts naming `dir / name` (joined only when the call fails).
Result<FileMeta> lstat_entry(int dirfd, const char* name, const std::filesystem::path& dir);

// Renames `from` to `to` only if `to` does not exist (else "already exists"). A file system that
// cannot promise this fails with EINVAL (Linux) or ENOTSUP (Darwin); nothing is moved then.
Status rename_excl(const std::filesystem::path& from, const std::filesystem::path& to);
// Exchanges the two entries atomically; both must exist.
Status rename_swap(const std::filesystem::path& a, const std::filesystem::path& b);
// Plain rename: an existing `to` is replaced.
Status rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `new_path` a second name of `existing` (a final symbolic link is not followed). Fails
// with "already exists" when `new_path` exists.
Status link(const std::filesystem::path& existing, const std::filesystem::path& new_path);
// Removes a name that is not a directory.
Status unlink(const std::filesystem::path& path);
// Removes an empty directory.
Status remove_dir(const std::filesystem::path& path);

// The same moves and removals relative to open directories (platform::DirHandle): `from` and `to`
// are plain entry names (no "/", not empty), resolved in `from_dir` and `to_dir` alone, so no
// link or renamed directory on the way can send them elsewhere. `context` names the entries in
// error texts. They count, and fail under the seam, as the path forms above.
Status rename_excl_at(int from_dir, std::string_view from, int to_dir, std::string_view to, std::string_view context);
Status rename_swap_at(int a_dir, std::string_view a, int b_dir, std::string_view b, std::string_view context);
Status rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to, std::string_view context);
Status link_at(int from_dir, std::string_view from, int to_dir, std::string_view to, std::string_view context);
Status unlink_at(int dir, std::string_view name, std::string_view context);
Status remove_dir_at(int dir, std::string_view name, std::string_view context);
// sync_directory for an open directory.
Status sync_directory_fd(int dir, std::string_view context);

// Makes an open file's data and metadata durable on stable storage; repeated when interrupted.
Status full_fsync(int fd);
// Makes the entries of a directory (names added, removed or renamed in it) durable. A file
// system that does not sync directories on their own (EINVAL, ENOTSUP) counts as success.
Status sync_directory(const std::filesystem::path& dir);

// flock(2) on an open file (LOCK_SH, LOCK_EX, LOCK_UN, optionally | LOCK_NB); repeated when
// interrupted. A non-blocking lock that is held elsewhere fails with kind "would block".
Status flock(int fd, int operation);
// An exclusive flock that waits at most `limit` for another holder to let go; still held after
// that: kind "would block".
Status flock_exclusive_within(int fd, std::chrono::milliseconds limit);

// Whether the file open as `fd` (a regular file) is also open anywhere else: another descriptor
// of this or any other process, or a mapping. `fd` itself never counts. When the system cannot
// tell (leases refused, and /proc unreadable or some process in it closed to us), the answer is
// true: a caller that would act on a file nobody holds must never act on one that somebody might.
Result<bool> open_elsewhere(int fd);

// The calls, as the test seam names them.
enum class Call : unsigned {
    Lstat,
    Stat,
    Fstat,
    RenameExcl,
    RenameSwap,
    Rename,
    Link,
    Unlink,
    RemoveDir,
    FullFsync,      // each attempt, so an interrupted sync counts once per try
    SyncDirectory,  // the whole open-and-sync of one directory
    Flock,          // each attempt
    Lease,          // the lease test of open_elsewhere (an injected failure makes it scan /proc)
    ProcScan,       // the /proc scan of open_elsewhere (an injected failure leaves it undecided)
    OpenBeneath,    // the one-call resolution of DirHandle::open_beneath (an injected failure
                    // makes it walk the components one by one)
    Count_,
};

// Test seam. Production code never calls these; while nothing is armed, a call costs one
// relaxed atomic load. The table is process-wide (tests run one at a time in a process).
namespace seam {

// Counts one call of `call` and gives the errno injected for it, or 0 to make the real call
// (for the other files of this layer).
int enter(Call call);

// After `after` further calls of `call` have gone through, the next `times` calls fail with
// `err` without reaching the system. Arming a call again replaces its earlier plan.
void fail_next(Call call, int err, unsigned times = 1, unsigned after = 0);
// After `after` further calls of `call` have gone through, the next one kills the process with
// SIGKILL before it reaches the system: a crash at that very step, for tests run in a child.
void kill_at(Call call, unsigned after = 0);
// Number of calls of `call` made since the last reset (injected failures included).
std::size_t count(Call call);
// Clears every plan and count.
void reset();

// Resets the seam when made and when dropped.
class Scope {
public:
    Scope() { reset(); }
    ~Scope() { reset(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace seam

}  // namespace vesk::platform
