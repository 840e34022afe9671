#include "platform/volume.h"

#include <sys/mount.h>
#if !defined(__APPLE__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

namespace vesk::platform {

namespace {

Status no_nul(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidInput, "路径中含有 NUL 字节，无法使用");
    return {};
}

#if !defined(__APPLE__)
// statfs f_type values (linux/magic.h).
constexpr std::uint64_t EXT4_MAGIC = 0xEF53;  // ext2, ext3 and ext4 share it
constexpr std::uint64_t XFS_MAGIC = 0x58465342;
constexpr std::uint64_t BTRFS_MAGIC = 0x9123683E;
constexpr std::uint64_t TMPFS_MAGIC = 0x01021994;
constexpr std::uint64_t F2FS_MAGIC = 0xF2F52010;
#endif

}  // namespace

Result<std::uint64_t> filesystem_magic(const std::filesystem::path& path) {
    VESK_TRY(no_nul(path));
#if defined(__APPLE__)
    return fail(ErrorKind::Unsupported, "filesystem_magic");
#else
    struct statfs fs{};
    int r;
    do {
        r = ::statfs(path.c_str(), &fs);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail_errno(errno, path.native());
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_type));
#endif
}

Result<bool> receipt_volume(const std::filesystem::path& path) {
    VESK_TRY(no_nul(path));
#if defined(__APPLE__)
    struct statfs fs{};
    if (::statfs(path.c_str(), &fs) != 0) return fail_errno(errno, path.native());
    return (fs.f_flags & MNT_LOCAL) != 0 && std::strcmp(fs.f_fstypename, "apfs") == 0;
#else
    VESK_ASSIGN(std::uint64_t magic, filesystem_magic(path));
    switch (magic) {
        case EXT4_MAGIC:
        case XFS_MAGIC:
        case BTRFS_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_MAGIC:
            return true;
        default:
            return false;
    }
#endif
}

}  // namespace vesk::platform
