// Which file systems identify a file version well enough for volume receipts.
//
// A receipt lets a round accept a file without reading it again, on the strength of its device,
// inode and status-change time alone. That is only sound where the file system is local (no other
// machine changes files behind the system's back) and keeps those fields faithfully:
//   Darwin  a local volume (MNT_LOCAL) whose type name is exactly "apfs";
//   Linux   ext4, xfs, btrfs, tmpfs or f2fs, told by the statfs type magic. Network file systems,
//           FUSE and everything else get no receipts.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.h"

namespace vesk::platform {

// Whether the file system holding `path` (links followed) qualifies. A failing statfs (or a NUL in
// the path) is returned.
Result<bool> receipt_volume(const std::filesystem::path& path);

// The statfs type magic of the file system holding `path` (Linux); on Darwin an "unsupported" error.
Result<std::uint64_t> filesystem_magic(const std::filesystem::path& path);

// Whether names that differ only in letter case are different names in the existing directory
// `dir`. Never fails: whatever cannot be decided counts as case-insensitive.
//   Darwin  the volume's format capabilities (getattrlist).
//   Linux   ext4, xfs, btrfs, tmpfs and f2fs are case-sensitive unless the directory carries the
//           case-folding flag; vfat, exfat, ntfs, ntfs3, cifs, smb2 and hfsplus are not. Any other
//           type (FUSE, network file systems) is asked without writing anything: a case variant of
//           an existing component of `dir` (or of an entry in it) is looked up, and the volume is
//           case-sensitive exactly when that variant does not reach the same device and inode.
bool case_sensitive_directory(const std::filesystem::path& dir);

}  // namespace vesk::platform
