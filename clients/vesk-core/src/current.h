// Tree entries: one entry of the tree listing the upload pass posts as the channel's new
// current listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace vesk::current {

enum class EntryKind { File, Dir };

// "File" or "Dir".
std::string_view kind_text(EntryKind kind);

struct TreeEntry {
    std::string path;                         // "/"-separated, relative to the synced folder
    std::optional<std::string> weave_digest;  // digest of the file's weave; absent for a directory
    std::int64_t mtime_ns = 0;                // nanoseconds since 1970-01-01 UTC, may be negative
    std::uint64_t size = 0;
    EntryKind kind = EntryKind::File;

    // JSON object with keys in byte order: "kind", "mtime_ns", "path", "size", "weave_digest"
    // ("weave_digest" is null when absent; the key is always there).
    json::Value to_value() const;

    bool operator==(const TreeEntry&) const = default;
};

}  // namespace vesk::current
