// Open directories, read and examined relative to their own descriptor.
//
// A walk of a deep tree must never build a path longer than the system takes, and must never
// follow a link into another place: it opens each directory relative to its parent's descriptor
// (a final link refused), reads the names in it, and reads each entry's metadata relative to the
// same descriptor. This is the directory half of the platform layer:
//   open_at / open  openat(O_DIRECTORY | O_NOFOLLOW) / open(O_DIRECTORY)
//   entries         fdopendir + readdir on a duplicate of the descriptor
//   lstat_at        statx(AT_SYMLINK_NOFOLLOW) with the birth time    (Darwin: fstatat)
//   meta            the metadata of the open directory itself (platform::fstat)
//   open_beneath    openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, else
//                   one openat(O_DIRECTORY | O_NOFOLLOW) per component   (Darwin: the walk)
//   make_beneath    the same walk, each missing component made with mkdirat
//   create_file     openat(O_CREAT | O_EXCL | O_NOFOLLOW)
//
// A directory reached this way stays the directory that was opened, whatever another process
// renames, swaps or replaces by a link meanwhile: what is created, renamed or removed relative to
// its descriptor (platform::rename_excl_at and the other `_at` calls) lands in it and nowhere else.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/platform.h"

namespace vesk::platform {

// An entry's type as the directory listing gives it; Unknown when the file system does not say.
enum class EntryType { Unknown, Directory, Regular, Symlink, Other };

struct DirEntryName {
    std::string name;
    EntryType type = EntryType::Unknown;
};

// One open directory. Owns its descriptor; move only.
class DirHandle {
public:
    // Opens `path` as a directory; a final link is followed (the synced folder may be reached
    // through one).
    static Result<DirHandle> open(const std::filesystem::path& path);
    // Opens the directory `name` inside this one; a link, or anything but a directory, fails
    // (a link with "too many levels of links", anything else with "not a directory").
    Result<DirHandle> open_at(std::string_view name) const;
    // Opens the directory `relative` ("/"-separated plain names) below this one without following
    // any link on the way: a link among the components fails ("too many levels of links"), as
    // does anything but a directory ("not a directory") and a missing component ("not found").
    Result<DirHandle> open_beneath(std::string_view relative) const;
    // The same, making each missing directory on the way (mode 0777 before the umask) and
    // syncing the directory it was made in. One made meanwhile by someone else is used.
    Result<DirHandle> make_beneath(std::string_view relative) const;
    // A second handle on the same directory.
    Result<DirHandle> duplicate() const;
    // Creates the regular file `name` in this directory, write-only, mode 0666 before the umask;
    // fails when any entry of that name exists (a link included). The caller owns the descriptor.
    Result<int> create_file(std::string_view name) const;
    // Makes the entries of this directory durable (platform::sync_directory for a handle).
    Status sync() const;

    DirHandle(DirHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    DirHandle& operator=(DirHandle&& other) noexcept;
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle();

    // Every name in the directory except "." and "..", in the order the system gives them.
    Result<std::vector<DirEntryName>> entries() const;
    // Metadata of the entry `name` in this directory, a final link not followed.
    Result<FileMeta> lstat_at(std::string_view name) const;
    // Metadata of this directory (the one that is open, wherever it now is).
    Result<FileMeta> meta() const;

    int fd() const { return fd_; }
    // The path the directory was opened under (for messages; it may have moved since).
    const std::filesystem::path& path() const { return path_; }

private:
    DirHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace vesk::platform
