/*
 * Wraps the file-system calls of Linux and Darwin so that callers get a Result or Status, with
 * errno turned into an error that carries context. Most operations take the same path: validate
 * the path or entry name, ask enter() whether a test wants this call to fail, make the system
 * call, then wrap errno. The path forms and the `_at` forms report under the same Call values, so
 * one test plan covers both. The plans and counters are process-wide; the plans are guarded by
 * g_mutex. open_elsewhere tries a lease first and falls back to scanning /proc when leases are
 * refused.
 */
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#if !defined(__APPLE__)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "folder_identity.h"

namespace vesk::platform {

// ---- test seam ----

namespace {

// Sizes the tables below, which are indexed by the numeric value of a Call. Count_ must therefore
// stay the last enumerator, and the others must keep their consecutive default values.
constexpr std::size_t CALLS = static_cast<std::size_t>(Call::Count_);

// What the seam does to one kind of call: let `after` calls through, then fail `times` calls with
// `err`. With times at 0 the plan is spent or was never armed, so a default Plan does nothing.
struct Plan {
    int err = 0;  // -1: kill the process
    unsigned after = 0;
    unsigned times = 0;
};

// Lets enter() skip the mutex while no test has armed anything. It stays true once a plan is
// spent; only reset() clears it.
std::atomic<bool> g_armed{false};
std::mutex g_mutex;
std::array<Plan, CALLS> g_plans;
// Atomics of their own, because calls are counted before the armed check and so without the mutex.
std::array<std::atomic<std::size_t>, CALLS> g_counts;

// Counts one call and returns the errno to inject for it, or 0 to make the real call.
int enter(Call call) {
    auto i = static_cast<std::size_t>(call);
    // Counted before any decision, so injected failures and calls made with nothing armed both
    // show up in seam::count.
    g_counts[i].fetch_add(1, std::memory_order_relaxed);
    if (!g_armed.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(g_mutex);
    Plan& plan = g_plans[i];
    if (plan.times == 0) return 0;
    // Calls let through use up `after` before `times` is touched. With after = 1 and times = 2,
    // the first call passes, the second and third get `err`, and the fourth passes again.
    if (plan.after > 0) {
        --plan.after;
        return 0;
    }
    --plan.times;
    // SIGKILL cannot be caught, so no destructor or exit handler runs and the files stay as they
    // were just before this call.
    if (plan.err < 0) ::kill(::getpid(), SIGKILL);
    return plan.err;
}

}  // namespace

namespace seam {

int enter(Call call) { return vesk::platform::enter(call); }

void fail_next(Call call, int err, unsigned times, unsigned after) {
    std::lock_guard lock(g_mutex);
    // The whole entry is replaced, so what was left of an earlier plan for this call is dropped. A
    // negative `err` would be taken by enter() as the order to kill the process.
    g_plans[static_cast<std::size_t>(call)] = Plan{err, after, times};
    g_armed.store(true, std::memory_order_release);
}

void kill_at(Call call, unsigned after) {
    std::lock_guard lock(g_mutex);
    g_plans[static_cast<std::size_t>(call)] = Plan{-1, after, 1};
    g_armed.store(true, std::memory_order_release);
}

std::size_t count(Call call) {
    return g_counts[static_cast<std::size_t>(call)].load(std::memory_order_relaxed);
}

void reset() {
    std::lock_guard lock(g_mutex);
    g_armed.store(false, std::memory_order_release);
    g_plans.fill(Plan{});
    for (auto& c : g_counts) c.store(0, std::memory_order_relaxed);
}

}  // namespace seam

// ---- helpers ----

namespace {

// The system calls take C strings, which end at the first NUL: "a\0b" would silently act on "a".
// The public functions check this before enter(), so a refused path is neither counted nor charged
// to a test's plan.
Status check_path(const std::filesystem::path& p) {
    if (p.native().find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidInput, "路径中含有 NUL 字节，无法使用");
    return {};
}

std::string two(const std::filesystem::path& a, const std::filesystem::path& b) {
    return fmt::format("{} -> {}", a.native(), b.native());
}

// One full sync attempt, not repeated: -1 with errno on failure.
int full_sync_once(int fd) {
#if defined(__APPLE__)
    // On Darwin a plain fsync may leave data in the drive's own cache; F_FULLFSYNC asks the drive
    // to flush it too.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // Some file systems refuse the full sync; a plain one is the best they offer.
    if (errno != ENOTSUP && errno != ENOTTY && errno != EINVAL) return -1;
    return ::fsync(fd);
#else
    return ::fsync(fd);
#endif
}

Timespec make_time(std::int64_t sec, std::int64_t nsec) { return Timespec{sec, nsec}; }

#if defined(__APPLE__)

FileMeta from_stat(const struct stat& st) {
    FileMeta m;
    m.dev = identity_device(st);  // as the folder identity reads it
    m.ino = static_cast<std::uint64_t>(st.st_ino);
    m.mode = static_cast<std::uint32_t>(st.st_mode);
    m.nlink = static_cast<std::uint64_t>(st.st_nlink);
    m.uid = st.st_uid;
    m.gid = st.st_gid;
    // A negative size cast to unsigned would become enormous, -1 turning into 2^64 - 1, so it is
    // clamped to 0.
    m.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    m.atime = make_time(st.st_atimespec.tv_sec, st.st_atimespec.tv_nsec);
    m.mtime = make_time(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
    m.ctime = make_time(st.st_ctimespec.tv_sec, st.st_ctimespec.tv_nsec);
    m.birthtime = make_time(st.st_birthtimespec.tv_sec, st.st_birthtimespec.tv_nsec);
    return m;
}

#else

// struct stat has no birth time or mount id here, so both optionals stay empty on this path.
// Callers must cope with that even on Linux.
FileMeta from_stat(const struct stat& st) {
    FileMeta m;
    m.dev = identity_device(st);  // as the folder identity reads it
    m.ino = static_cast<std::uint64_t>(st.st_ino);
    m.mode = static_cast<std::uint32_t>(st.st_mode);
    m.nlink = static_cast<std::uint64_t>(st.st_nlink);
    m.uid = st.st_uid;
    m.gid = st.st_gid;
    m.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    m.atime = make_time(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    m.mtime = make_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    m.ctime = make_time(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    return m;
}

FileMeta from_statx(const struct statx& sx) {
    FileMeta m;
    // The same device number that stat(2) reports, so that keys made from either agree.
    m.dev = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    m.ino = sx.stx_ino;
    m.mode = sx.stx_mode;
    m.nlink = sx.stx_nlink;
    m.uid = sx.stx_uid;
    m.gid = sx.stx_gid;
    m.size = sx.stx_size;
    m.atime = make_time(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    m.mtime = make_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    m.ctime = make_time(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    // The kernel sets a mask bit only for a field it really filled in. Without the test, a missing
    // birth time would read as 1970-01-01 instead of as absent.
    if (sx.stx_mask & STATX_BTIME) m.birthtime = make_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    if (sx.stx_mask & STATX_MNT_ID) m.mount_id = sx.stx_mnt_id;
    return m;
}

// statx where the kernel has it; the classic call where it does not (ENOSYS).
enum class Target { Lstat, Stat, Fstat };

// Serves all three metadata calls. `path` is used for Lstat and Stat, `fd` only for Fstat, where
// `path` may be null.
Result<FileMeta> read_meta(Target target, const char* path, int fd, std::string_view context) {
    struct statx sx{};
    int dirfd = target == Target::Fstat ? fd : AT_FDCWD;
    int flags = target == Target::Lstat ? AT_SYMLINK_NOFOLLOW : 0;
    const char* name = path;
    if (target == Target::Fstat) {
        // With AT_EMPTY_PATH and an empty name, statx describes the descriptor itself rather than
        // something looked up below it.
        flags |= AT_EMPTY_PATH;
        name = "";
    }
    if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx) == 0) return from_statx(sx);
    // Only a missing system call leads to the fallback. Any other errno, such as ENOENT, is the
    // real answer about the entry and is returned as it is.
    if (errno != ENOSYS) return fail_errno(errno, context);
    struct stat st{};
    int r = target == Target::Lstat  ? ::lstat(path, &st)
            : target == Target::Stat ? ::stat(path, &st)
                                     : ::fstat(fd, &st);
    if (r != 0) return fail_errno(errno, context);
    return from_stat(st);
}

#endif

}  // namespace

// ---- metadata ----

std::int64_t Timespec::nanos_saturating() const {
    // The product can exceed 64 bits, so it is formed in 128 and clamped afterwards. For sec =
    // 9,223,372,037 the result is just above the signed 64-bit maximum and becomes that maximum;
    // sec = -1 with nsec = 500,000,000 gives -500,000,000.
    __int128 n = static_cast<__int128>(sec) * 1'000'000'000 + nsec;
    if (n > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (n < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(n);
}

bool FileMeta::is_dir() const { return S_ISDIR(mode); }
bool FileMeta::is_file() const { return S_ISREG(mode); }
bool FileMeta::is_symlink() const { return S_ISLNK(mode); }

Result<FileMeta> lstat(const std::filesystem::path& path) {
    VESK_TRY(check_path(path));
    // An injected error gets the same context as a real one, so callers cannot tell them apart.
    if (int err = enter(Call::Lstat)) return fail_errno(err, path.native());
#if defined(__APPLE__)
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno, path.native());
    return from_stat(st);
#else
    return read_meta(Target::Lstat, path.c_str(), -1, path.native());
#endif
}

Result<FileMeta> stat(const std::filesystem::path& path) {
    VESK_TRY(check_path(path));
    if (int err = enter(Call::Stat)) return fail_errno(err, path.native());
#if defined(__APPLE__)
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail_errno(errno, path.native());
    return from_stat(st);
#else
    return read_meta(Target::Stat, path.c_str(), -1, path.native());
#endif
}

Result<FileMeta> fstat(int fd) {
    if (int err = enter(Call::Fstat)) return fail_errno(err, "fstat");
#if defined(__APPLE__)
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail_errno(errno, "fstat");
    return from_stat(st);
#else
    return read_meta(Target::Fstat, nullptr, fd, "fstat");
#endif
}

namespace {

// `lstat_at` with the error text's context made by `context()`, only when the call fails.
template <class Context>
Result<FileMeta> lstat_at_with(int dirfd, const char* name, const Context& context) {
#if !defined(__APPLE__)
    struct statx sx{};
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx) == 0) return from_statx(sx);
    // errno is copied before context() runs, because building the text may allocate and change
    // errno. On ENOSYS control falls through to fstatat below, which is the only route on Darwin.
    if (int err = errno; err != ENOSYS) return fail_errno(err, context());
#endif
    struct stat st{};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        return fail_errno(err, context());
    }
    return from_stat(st);
}

}  // namespace

// Does not pass through enter(), so a plan or count for Call::Lstat is not affected by it.
Result<FileMeta> lstat_at(int dirfd, const char* name, std::string_view context) {
    return lstat_at_with(dirfd, name, [context] { return context; });
}

Result<FileMeta> lstat_entry(int dirfd, const char* name, const std::filesystem::path& dir) {
    // The join sits in the lambda, so reading the metadata of a large directory builds no path
    // string for entries that succeed.
    return lstat_at_with(dirfd, name, [&] { return (dir / name).native(); });
}

// ---- renames, links, removal ----

Status rename_excl(const std::filesystem::path& from, const std::filesystem::path& to) {
    VESK_TRY(check_path(from));
    VESK_TRY(check_path(to));
    if (int err = enter(Call::RenameExcl)) return fail_errno(err, two(from, to));
#if defined(__APPLE__)
    int r = ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
    // The kernel tests for `to` and renames in one step. A separate existence check would leave a
    // gap in which another process could create `to` and have it overwritten.
    int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
    if (r != 0) return fail_errno(errno, two(from, to));
    return {};
}

Status rename_swap(const std::filesystem::path& a, const std::filesystem::path& b) {
    VESK_TRY(check_path(a));
    VESK_TRY(check_path(b));
    if (int err = enter(Call::RenameSwap)) return fail_errno(err, two(a, b));
#if defined(__APPLE__)
    int r = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
    // At no moment is either name missing, which a sequence of three plain renames through a
    // temporary name could not give.
    int r = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
    if (r != 0) return fail_errno(errno, two(a, b));
    return {};
}

Status rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    VESK_TRY(check_path(from));
    VESK_TRY(check_path(to));
    if (int err = enter(Call::Rename)) return fail_errno(err, two(from, to));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno, two(from, to));
    return {};
}

Status link(const std::filesystem::path& existing, const std::filesystem::path& new_path) {
    VESK_TRY(check_path(existing));
    VESK_TRY(check_path(new_path));
    if (int err = enter(Call::Link)) return fail_errno(err, two(existing, new_path));
    // Flags 0 leaves out AT_SYMLINK_FOLLOW, so a symbolic link is itself given the second name,
    // not its target.
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_path.c_str(), 0) != 0)
        return fail_errno(errno, two(existing, new_path));
    return {};
}

Status unlink(const std::filesystem::path& path) {
    VESK_TRY(check_path(path));
    if (int err = enter(Call::Unlink)) return fail_errno(err, path.native());
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0) return fail_errno(errno, path.native());
    return {};
}

Status remove_dir(const std::filesystem::path& path) {
    VESK_TRY(check_path(path));
    if (int err = enter(Call::RemoveDir)) return fail_errno(err, path.native());
    // AT_REMOVEDIR gives unlinkat the behaviour of rmdir: a directory that still has entries is
    // refused, and so is anything but a directory.
    if (::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0) return fail_errno(errno, path.native());
    return {};
}

// ---- the same relative to open directories ----

namespace {

// Returns an owned copy because a string_view need not end in a NUL, which the system calls need.
// A "/" is refused since "a/b" would make the kernel resolve "a" as a further directory, outside
// the promise that names are looked up in the given descriptor alone.
Result<std::string> entry_name(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos)
        return fail(ErrorKind::InvalidInput, "目录条目名称无效：" + std::string(name));
    return std::string(name);
}

#if defined(__APPLE__)
int rename2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return ::renameatx_np(from_dir, from, to_dir, to, flags);
}
constexpr unsigned NOREPLACE = RENAME_EXCL;
constexpr unsigned EXCHANGE = RENAME_SWAP;
#else
int rename2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return ::renameat2(from_dir, from, to_dir, to, flags);
}
constexpr unsigned NOREPLACE = RENAME_NOREPLACE;
constexpr unsigned EXCHANGE = RENAME_EXCHANGE;
#endif

// Common body of the two-name `_at` calls. Both names are checked before enter(), so an invalid
// one is not counted.
Status two_names(Call call, int from_dir, std::string_view from, int to_dir, std::string_view to,
                 std::string_view context, unsigned flags) {
    VESK_ASSIGN(std::string a, entry_name(from));
    VESK_ASSIGN(std::string b, entry_name(to));
    if (int err = enter(call)) return fail_errno(err, context);
    // Link has to be tested first: link_at also passes flags 0 and would otherwise be carried out
    // as a replacing rename. A plain rename uses renameat, so it does not depend on the file
    // system supporting the rename flags.
    int r = call == Call::Link ? ::linkat(from_dir, a.c_str(), to_dir, b.c_str(), 0)
            : flags == 0       ? ::renameat(from_dir, a.c_str(), to_dir, b.c_str())
                               : rename2(from_dir, a.c_str(), to_dir, b.c_str(), flags);
    if (r != 0) return fail_errno(errno, context);
    return {};
}

// `flags` alone decides what may be removed: 0 for a name that is not a directory, AT_REMOVEDIR
// for an empty directory. `call` only selects the seam entry and must match it.
Status one_name(Call call, int dir, std::string_view name, std::string_view context, int flags) {
    VESK_ASSIGN(std::string n, entry_name(name));
    if (int err = enter(call)) return fail_errno(err, context);
    if (::unlinkat(dir, n.c_str(), flags) != 0) return fail_errno(errno, context);
    return {};
}

}  // namespace

Status rename_excl_at(int from_dir, std::string_view from, int to_dir, std::string_view to, std::string_view context) {
    return two_names(Call::RenameExcl, from_dir, from, to_dir, to, context, NOREPLACE);
}

Status rename_swap_at(int a_dir, std::string_view a, int b_dir, std::string_view b, std::string_view context) {
    return two_names(Call::RenameSwap, a_dir, a, b_dir, b, context, EXCHANGE);
}

Status rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to, std::string_view context) {
    return two_names(Call::Rename, from_dir, from, to_dir, to, context, 0);
}

Status link_at(int from_dir, std::string_view from, int to_dir, std::string_view to, std::string_view context) {
    return two_names(Call::Link, from_dir, from, to_dir, to, context, 0);
}

Status unlink_at(int dir, std::string_view name, std::string_view context) {
    return one_name(Call::Unlink, dir, name, context, 0);
}

Status remove_dir_at(int dir, std::string_view name, std::string_view context) {
    return one_name(Call::RemoveDir, dir, name, context, AT_REMOVEDIR);
}

// ---- durability and locks ----

Status full_fsync(int fd) {
    for (;;) {
        // Asked again on every attempt, so an injected EINTR takes the same retry as a real one.
        // Two injected EINTRs followed by a good sync return success and leave a count of 3.
        int err = enter(Call::FullFsync);
        if (err == 0) {
            if (full_sync_once(fd) == 0) return {};
            err = errno;
        }
        // Only an interruption is repeated. After another failure the kernel may already have
        // reported and dropped the write error, so a second fsync could succeed although data was
        // lost.
        if (err != EINTR) return fail_errno(err, "fsync");
    }
}

namespace {

// 0, or the errno of a failed sync of the open directory `fd` (a file system that does not sync
// directories on their own counts as success).
int sync_open_directory(int fd) {
    int r;
    do {
        r = full_sync_once(fd);
    } while (r != 0 && errno == EINTR);
    // errno is read only after a failure, since a successful call does not reset it.
    int err = r == 0 ? 0 : errno;
    return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP ? 0 : err;
}

}  // namespace

Status sync_directory(const std::filesystem::path& dir) {
    VESK_TRY(check_path(dir));
    // Returned directly, before the leniency of sync_open_directory applies: an injected EINVAL
    // fails here, while one from the file system itself counts as success.
    if (int err = enter(Call::SyncDirectory)) return fail_errno(err, dir.native());
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(errno, dir.native());
    // The result is held in `err`, so whatever close does to errno cannot change the reported
    // error.
    int err = sync_open_directory(fd);
    ::close(fd);
    if (err == 0) return {};
    return fail_errno(err, dir.native());
}

Status sync_directory_fd(int dir, std::string_view context) {
    if (int err = enter(Call::SyncDirectory)) return fail_errno(err, context);
    if (int err = sync_open_directory(dir)) return fail_errno(err, context);
    return {};
}

Status flock(int fd, int operation) {
    for (;;) {
        int err = enter(Call::Flock);
        if (err == 0) {
            if (::flock(fd, operation) == 0) return {};
            err = errno;
        }
        // A lock held elsewhere (EWOULDBLOCK with LOCK_NB) also leaves here at once; waiting for
        // it is the job of flock_exclusive_within.
        if (err != EINTR) return fail_errno(err, "flock");
    }
}

// Polls with a non-blocking lock, because a blocking flock has no time limit. The deadline uses
// the steady clock, so changes to the wall clock neither shorten nor stretch the wait.
Status flock_exclusive_within(int fd, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        auto locked = flock(fd, LOCK_EX | LOCK_NB);
        // Returns on success and on every error but "would block", as waiting helps only with the
        // latter.
        if (locked || locked.error().kind() != ErrorKind::WouldBlock) return locked;
        auto now = std::chrono::steady_clock::now();
        // Checked after the attempt, so a limit of zero still tries once, and the caller gets the
        // "would block" error of the last try.
        if (now >= deadline) return locked;
        // The sleep is cut to the time left, which gives a last attempt at about the deadline.
        // With a limit of 50 ms and negligible overhead, the tries fall near 0, 5, 15, 35 and 50
        // ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// ---- is a file open elsewhere ----

namespace {

#if !defined(__APPLE__)

// Unknown is kept apart from No so that a process that could not be examined is not taken for one
// that does not hold the file.
enum class Seen { No, Yes, Unknown };

// Picks out the numeric names in /proc and its fd directories, which are process ids and
// descriptor numbers; "." and ".." drop out too.
bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Whether one process has a descriptor of (dev, ino) other than `own_fd` (own process only).
Seen scan_fds(const std::string& pid, bool self, int own_fd, std::uint64_t dev, std::uint64_t ino) {
    std::string dir = "/proc/" + pid + "/fd";
    DIR* d = ::opendir(dir.c_str());
    // ENOENT or ESRCH means the process has ended and holds nothing any more. Any other failure,
    // such as a refused permission, leaves the question open.
    if (!d) return errno == ENOENT || errno == ESRCH ? Seen::No : Seen::Unknown;
    Seen seen = Seen::No;
    while (dirent* e = ::readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        // Only the caller's own descriptor is skipped. The same number in another process is a
        // different descriptor, and a second one in this process counts.
        if (self && std::stoi(e->d_name) == own_fd) continue;
        struct stat st{};
        std::string link = dir + "/" + e->d_name;
        // stat follows the /proc link to the open file itself, so a file renamed or unlinked since
        // it was opened is still recognised.
        if (::stat(link.c_str(), &st) != 0) continue;  // closed meanwhile, or not a file
        if (static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino) {
            seen = Seen::Yes;
            break;
        }
    }
    ::closedir(d);
    return seen;
}

// Whether one process maps (dev, ino): "start-end perms offset major:minor inode path".
Seen scan_maps(const std::string& pid, std::uint64_t dev, std::uint64_t ino) {
    std::string path = "/proc/" + pid + "/maps";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return errno == ENOENT || errno == ESRCH ? Seen::No : Seen::Unknown;
    Seen seen = Seen::No;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The three skipped fields do not count towards sscanf's result, so a full match gives 3.
        // A line "7f00-7f10 r--s 00000000 08:02 1234 /x" yields major 8, minor 2 (both read as
        // hex) and inode 1234.
        if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) != 3) continue;
        if (inode == ino && static_cast<std::uint64_t>(makedev(major, minor)) == dev) {
            seen = Seen::Yes;
            break;
        }
    }
    std::fclose(f);
    return seen;
}

// Combines the answers of all processes: one Yes settles it and ends the scan, and No remains only
// if each process examined gave a definite No.
Seen scan_proc(int own_fd, std::uint64_t dev, std::uint64_t ino) {
    if (enter(Call::ProcScan)) return Seen::Unknown;
    DIR* d = ::opendir("/proc");
    if (!d) return Seen::Unknown;
    const std::string self = std::to_string(::getpid());
    Seen result = Seen::No;
    while (dirent* e = ::readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        std::string pid = e->d_name;
        Seen fds = scan_fds(pid, pid == self, own_fd, dev, ino);
        // The maps are read only when the descriptors have not already given a Yes.
        Seen maps = fds == Seen::Yes ? Seen::Yes : scan_maps(pid, dev, ino);
        if (fds == Seen::Yes || maps == Seen::Yes) {
            result = Seen::Yes;
            break;
        }
        // Remembered without stopping, since a later process may still give a definite Yes.
        if (fds == Seen::Unknown || maps == Seen::Unknown) result = Seen::Unknown;
    }
    ::closedir(d);
    return result;
}

#endif

}  // namespace

Result<bool> open_elsewhere(int fd) {
#if defined(__APPLE__)
    (void)fd;
    return fail(ErrorKind::Unsupported, "open_elsewhere");
#else
    // A write lease is granted only while no other open file description (nor a mapping) refers
    // to the file. A break of the lease would be signalled; SIGURG is ignored by default, where
    // the default SIGIO would end the process.
    int err = enter(Call::Lease);
    // An injected error skips the lease and is then sorted by the same tests as a real one.
    if (err == 0) {
        if (::fcntl(fd, F_SETSIG, SIGURG) != 0) {
            err = errno;
        } else if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
            (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
            return false;
        } else {
            err = errno;
        }
    }
    // The kernel refuses a write lease this way when the file is open elsewhere, so this errno is
    // an answer and not a failure.
    if (err == EAGAIN || err == EBUSY) return true;
    // These codes mean that leases cannot be had here, for instance on a file owned by another
    // user or a file system without them; they say nothing about other holders, so the scan
    // decides. Other codes go back as errors.
    if (err != EACCES && err != EINVAL && err != ENOLCK && err != EPERM) return fail_errno(err, "F_SETLEASE");
    VESK_ASSIGN(FileMeta meta, fstat(fd));
    // Unknown counts as open: only a scan that ended in No lets the caller treat the file as
    // unused.
    return scan_proc(fd, meta.dev, meta.ino) != Seen::No;
#endif
}

}  // namespace vesk::platform
