/*
 * Answers two questions about the file system under a path: whether volume receipts may be used
 * there, and whether two names that differ in letter case are distinct. On Linux both start from
 * the statfs type; the case question then reads the directory's case-folding flag where the type
 * is known to have one, and otherwise probes existing names with their case swapped. Failures of
 * the receipt and type queries go back to the caller, while the case query turns a failure or
 * doubt into false. No state is kept between calls.
 */
#include "platform/volume.h"

#include <sys/mount.h>
#if !defined(__APPLE__)
#include <sys/vfs.h>
#endif

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/attr.h>
#else
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/dir_handle.h"
#include "platform/platform.h"

namespace vesk::platform {

namespace {

// System calls take the path as a C string, which ends at the first NUL: "a\0b" would silently ask
// about "a". The public functions therefore test this before anything else.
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
// File systems that never tell two spellings of one name apart.
constexpr std::uint64_t VFAT_MAGIC = 0x4d44;
constexpr std::uint64_t EXFAT_MAGIC = 0x2011BAB0;
constexpr std::uint64_t NTFS_MAGIC = 0x5346544e;
constexpr std::uint64_t NTFS3_MAGIC = 0x7366746e;
constexpr std::uint64_t CIFS_MAGIC = 0xFF534D42;
constexpr std::uint64_t SMB2_MAGIC = 0xFE534D42;
constexpr std::uint64_t HFSPLUS_MAGIC = 0x482b;
#ifndef FS_CASEFOLD_FL
// Defined here for system headers that lack the flag, so that casefold_flag builds against them
// too.
#define FS_CASEFOLD_FL 0x40000000
#endif

// The name with every ASCII letter's case swapped; none when it has no ASCII letter.
std::optional<std::string> case_variant(const std::string& name) {
    std::string out = name;
    bool changed = false;
    for (char& c : out) {
        // The test is on single bytes, so the bytes of a multi-byte UTF-8 character pass through
        // unchanged: "Ab1é" becomes "aB1é".
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            changed = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    return out;
}

// Looks `variant` up beside `original` (both in `parent`): true or false when that decides the
// question, none when it does not.
std::optional<bool> variant_decides(const std::filesystem::path& parent, const std::string& original,
                                    const FileMeta& meta) {
    auto variant = case_variant(original);
    if (!variant) return std::nullopt;
    auto other = lstat(parent / *variant);
    // The variant exists. The same device and inode mean both spellings reached one entry, so the
    // lookup ignores case and the answer is false.
    if (other) return !(other->dev == meta.dev && other->ino == meta.ino);
    // A missing variant shows that the lookup told the two spellings apart. Another error, such as
    // a refused permission, proves nothing either way.
    if (other.error().kind() == ErrorKind::NotFound) return true;
    return std::nullopt;
}

// The empirical answer: a case variant of a component of `dir` on the same file system, else of
// an entry of `dir`. Nothing is written.
std::optional<bool> probe_case_variants(const std::filesystem::path& dir) {
    std::filesystem::path p = std::filesystem::absolute(dir).lexically_normal();
    // A trailing slash leaves an empty last component, so "/data/Sync/" becomes "/data/Sync" here;
    // otherwise the loop below would end at once.
    if (!p.has_filename()) p = p.parent_path();
    auto dir_meta = lstat(p);
    if (!dir_meta) return std::nullopt;
    // Climbs from the directory towards the root until one component decides. For "/data/Sync" it
    // looks up "/data/sYNC" first and then "/DATA".
    for (std::filesystem::path here = p; here.has_relative_path() && here.has_filename();
         here = here.parent_path()) {
        auto meta = lstat(here);
        auto parent_meta = lstat(here.parent_path());
        // A parent on another device follows the rules of its own file system, so the climb ends
        // at the mount point.
        if (!meta || !parent_meta || meta->dev != dir_meta->dev || parent_meta->dev != dir_meta->dev) break;
        if (auto decided = variant_decides(here.parent_path(), here.filename().native(), *meta)) return decided;
    }
    // Reached when no component settled the matter, for instance at a mount root or where the
    // names hold no ASCII letters. The directory's own entries are tried next.
    auto opened = DirHandle::open(p);
    if (!opened) return std::nullopt;
    auto names = opened->entries();
    if (!names) return std::nullopt;
    for (const auto& entry : *names) {
        auto meta = lstat(p / entry.name);
        // An entry that vanished since the listing, or that is a mount point of another file
        // system, is passed over.
        if (!meta || meta->dev != dir_meta->dev) continue;
        if (auto decided = variant_decides(p, entry.name, *meta)) return decided;
    }
    return std::nullopt;
}

// Whether the directory carries the case-folding flag; none when the flags cannot be read.
std::optional<bool> casefold_flag(const std::filesystem::path& dir) {
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    int flags = 0;
    int r = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (r == 0) return (flags & FS_CASEFOLD_FL) != 0;
    // A file system without inode flags has no case folding either.
    if (err == ENOTTY || err == EINVAL || err == EOPNOTSUPP) return false;
    return std::nullopt;
}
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
    // Where f_type is a signed 32-bit type, widening it directly would extend the sign: 0xFF534D42
    // would become 0xFFFFFFFFFF534D42 and no longer equal CIFS_MAGIC.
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

bool case_sensitive_directory(const std::filesystem::path& dir) {
    if (!no_nul(dir)) return false;
#if defined(__APPLE__)
    struct attrlist list{};
    list.bitmapcount = ATTR_BIT_MAP_COUNT;
    list.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES;
    struct {
        std::uint32_t length;
        vol_capabilities_attr_t caps;
    } __attribute__((packed)) buffer{};
    if (::getattrlist(dir.c_str(), &list, &buffer, sizeof buffer, 0) != 0) return false;
    // A shorter answer would leave part of the capabilities unfilled, so it is not read.
    if (buffer.length != sizeof buffer) return false;
    // The valid mask tells whether the volume reports this capability at all; the capability bit
    // has a meaning only together with it.
    return (buffer.caps.valid[VOL_CAPABILITIES_FORMAT] & VOL_CAP_FMT_CASE_SENSITIVE) != 0 &&
           (buffer.caps.capabilities[VOL_CAPABILITIES_FORMAT] & VOL_CAP_FMT_CASE_SENSITIVE) != 0;
#else
    auto magic = filesystem_magic(dir);
    if (!magic) return false;
    switch (*magic) {
        case EXT4_MAGIC:
        case XFS_MAGIC:
        case BTRFS_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_MAGIC:
            // A flag that was read decides the answer. When it could not be read, control leaves
            // the switch and the probe below takes over.
            if (auto folded = casefold_flag(dir)) return !*folded;
            break;
        case VFAT_MAGIC:
        case EXFAT_MAGIC:
        case NTFS_MAGIC:
        case NTFS3_MAGIC:
        case CIFS_MAGIC:
        case SMB2_MAGIC:
        case HFSPLUS_MAGIC:
            return false;
        default:
            break;
    }
    return probe_case_variants(dir).value_or(false);
#endif
}

}  // namespace vesk::platform
