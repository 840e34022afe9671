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

}  // namespace vesk::platform
