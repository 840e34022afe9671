// The record of one file that an editor still held open when a round ended. The app watches these
// records after a successful round and starts a new round once a held file changes or goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.h"

namespace vesk::held_file_watch {

struct HeldFileWatch {
    // Path of the held file on disk, as the held-edit code gives it.
    std::string path;
    // Size in bytes.
    std::uint64_t size = 0;
    // Modification time in nanoseconds since 1970-01-01 UTC, negative before 1970.
    std::int64_t modified_ns = 0;
    // Status-change time in nanoseconds since 1970; always present when made by `observe`.
    std::optional<std::int64_t> changed_ns;

    // Reads the metadata of `path` without following a final link. Both times saturate at the
    // limits of a signed 64-bit number.
    static Result<HeldFileWatch> observe(const std::filesystem::path& path);

    bool operator==(const HeldFileWatch&) const = default;
};

}  // namespace vesk::held_file_watch
