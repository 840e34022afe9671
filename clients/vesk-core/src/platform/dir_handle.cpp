/*
 * Works on directories through an owned descriptor, so that children are reached relative to the
 * directory held open and not by resolving its path again. The path carried beside the descriptor
 * gives error texts and the paths of child handles. Single names go through a name check and then
 * one system call; relative paths are split into components, tried in one confined call and, where
 * that gives no final answer, walked one component at a time. Creating a path builds on both of
 * these, syncing a parent before going down into a directory it lacked.
 */
#include "platform/dir_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#if !defined(__APPLE__)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>

namespace vesk::platform {

namespace {

// A NUL would cut the name short at `c_str()`, and a slash would make the kernel resolve several
// components, where `O_NOFOLLOW` guards just the last.
Status check_name(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos)
        return fail(ErrorKind::InvalidInput, "目录条目名称无效：" + std::string(name));
    return {};
}

// No mode is passed, so `flags` must not hold `O_CREAT`; `create_file` has its own loop for that.
int open_retry(int dirfd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The components of `relative`, each a plain name; an empty text has none.
Result<std::vector<std::string>> components(std::string_view relative) {
    std::vector<std::string> out;
    if (relative.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = relative.find('/', start);
        std::string_view part = relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start);
        // Empty parts refuse leading, doubled and trailing slashes: for "a/", the second round
        // starts at 2, the end of the text, and finds an empty part.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
            return fail(ErrorKind::InvalidInput, "非法相对路径：" + std::string(relative));
        out.emplace_back(part);
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// openat2 confined below `dirfd` with no link followed: the descriptor, or -1 with errno; errno
// ENOSYS where the kernel (or a filter in front of it) does not offer the call.
int open_confined(int dirfd, const std::string& relative) {
    // A nonzero result stands in for the call's errno, so ENOSYS here sends `open_beneath` to its
    // walk.
    if (int err = seam::enter(Call::OpenBeneath)) {
        errno = err;
        return -1;
    }
#if defined(__linux__) && defined(SYS_openat2)
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(DIR_FLAGS);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
#else
    (void)dirfd;
    (void)relative;
    errno = ENOSYS;
    return -1;
#endif
}

// Some file systems report no type; `Unknown` then leaves it to the caller to ask, for instance
// with `lstat_at`.
EntryType type_of(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR: return EntryType::Directory;
        case DT_REG: return EntryType::Regular;
        case DT_LNK: return EntryType::Symlink;
        case DT_UNKNOWN: return EntryType::Unknown;
        default: return EntryType::Other;
    }
}

}  // namespace

// The source is left at -1 so that its destructor does not close the descriptor now owned here.
// Without the self check, the handle would close its own descriptor and lose it.
DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

DirHandle::~DirHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// Links in `path` are followed, the last component included, unlike in the opens below a handle.
Result<DirHandle> DirHandle::open(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidInput, "路径中含有 NUL 字节，无法使用");
    int fd = open_retry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, path.native());
    return DirHandle(fd, path);
}

Result<DirHandle> DirHandle::open_at(std::string_view name) const {
    VESK_TRY(check_name(name));
    // A view need not end in NUL, which the system call requires, hence the copy.
    std::string n(name);
    std::filesystem::path child = path_ / n;
    int fd = open_retry(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, child.native());
    return DirHandle(fd, std::move(child));
}

Result<DirHandle> DirHandle::open_beneath(std::string_view relative) const {
    VESK_ASSIGN(auto parts, components(relative));
    if (parts.empty()) return duplicate();
    std::string joined(relative);
    int fd = open_confined(fd_, joined);
    if (fd >= 0) return DirHandle(fd, path_ / joined);
    int err = errno;
    // Not offered, or refused by the resolution itself (an escape, a rename racing it, a final
    // link that is "not a directory"): the walk below gives the answer one component at a time.
    if (err != ENOSYS && err != EPERM && err != EINVAL && err != E2BIG && err != EAGAIN && err != EXDEV &&
        err != ENOTDIR)
        return fail_errno(err, (path_ / joined).native());
    // Placeholder without a descriptor: the first round opens from `*this`, later ones from the
    // directory just reached. Each move into `here` closes the one before.
    DirHandle here = DirHandle(-1, path_);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const DirHandle& from = i == 0 ? *this : here;
        auto next = from.open_at(parts[i]);
        if (!next) {
            // A link refused as "not a directory" is told as what it is, as the one call does.
            if (next.error().kind() == ErrorKind::NotADirectory) {
                auto meta = from.lstat_at(parts[i]);
                if (meta && meta->is_symlink()) return fail_errno(ELOOP, (from.path_ / parts[i]).native());
            }
            return fail(std::move(next).error());
        }
        here = std::move(*next);
    }
    return here;
}

Result<DirHandle> DirHandle::make_beneath(std::string_view relative) const {
    VESK_ASSIGN(auto parts, components(relative));
    // Creation starts only on `NotFound`; success or another error is returned as it is. An empty
    // path also ends here, with a duplicate.
    if (auto whole = open_beneath(relative); whole || whole.error().kind() != ErrorKind::NotFound) return whole;
    VESK_ASSIGN(DirHandle here, duplicate());
    for (const std::string& part : parts) {
        auto next = here.open_at(part);
        if (!next && next.error().kind() == ErrorKind::NotFound) {
            // EEXIST means someone else made the name since the failed open; the second `open_at`
            // decides whether it is a usable directory.
            if (::mkdirat(here.fd_, part.c_str(), 0777) != 0 && errno != EEXIST)
                return fail_errno(errno, (here.path_ / part).native());
            // Makes the new name durable in its parent before anything is built below it.
            VESK_TRY(here.sync());
            next = here.open_at(part);
        }
        if (!next) return fail(std::move(next).error());
        here = std::move(*next);
    }
    return here;
}

Result<DirHandle> DirHandle::duplicate() const {
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail_errno(errno, path_.native());
    return DirHandle(copy, path_);
}

// `O_EXCL` makes an existing name fail, a link included. The caller owns the returned descriptor
// and must close it.
Result<int> DirHandle::create_file(std::string_view name) const {
    VESK_TRY(check_name(name));
    std::string n(name);
    int fd;
    do {
        fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(errno, (path_ / n).native());
    return fd;
}

Status DirHandle::sync() const { return platform::sync_directory_fd(fd_, path_.native()); }

Result<std::vector<DirEntryName>> DirHandle::entries() const {
    // `closedir` closes the descriptor given to `fdopendir`, so the stream gets a duplicate and
    // `fd_` stays open.
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail_errno(errno, path_.native());
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        int err = errno;
        ::close(copy);
        return fail_errno(err, path_.native());
    }
    // The duplicate shares the descriptor's position: read from the start.
    ::rewinddir(dir);
    std::vector<DirEntryName> out;
    for (;;) {
        // `readdir` returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (!e) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return fail_errno(err, path_.native());
            return out;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        out.push_back(DirEntryName{std::string(name), type_of(e->d_type)});
    }
}

Result<FileMeta> DirHandle::lstat_at(std::string_view name) const {
    VESK_TRY(check_name(name));
    std::string n(name);
    return platform::lstat_entry(fd_, n.c_str(), path_);
}

Result<FileMeta> DirHandle::meta() const { return platform::fstat(fd_); }

}  // namespace vesk::platform
