#include "platform/dir_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#if !defined(__APPLE__)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cerrno>

namespace vesk::platform {

namespace {

Status check_name(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos)
        return fail(ErrorKind::InvalidInput, "目录条目名称无效：" + std::string(name));
    return {};
}

int open_retry(int dirfd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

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

Result<DirHandle> DirHandle::open(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidInput, "路径中含有 NUL 字节，无法使用");
    int fd = open_retry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, path.native());
    return DirHandle(fd, path);
}

Result<DirHandle> DirHandle::open_at(std::string_view name) const {
    VESK_TRY(check_name(name));
    std::string n(name);
    std::filesystem::path child = path_ / n;
    int fd = open_retry(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, child.native());
    return DirHandle(fd, std::move(child));
}

Result<std::vector<DirEntryName>> DirHandle::entries() const {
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
