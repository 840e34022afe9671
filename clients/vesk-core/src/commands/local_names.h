// Local name aliases: the disk spelling of cloud names that the local disk cannot hold as the
// cloud spells them.
//
// This build keeps no aliases: every cloud path is spelt on disk exactly as the cloud spells it,
// and nothing is stored under "local-name-aliases-v1". The set still has its two lookups and its
// places in the round, so that the round and the bound folder go through it everywhere.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "anchor.h"
#include "error.h"
#include "json.h"

namespace vesk::commands {
struct WalkEntry;
}

namespace vesk::local_names {

class LocalNames {
public:
    LocalNames() = default;

    // The aliases for the paths of the listing's "entries", starting from the binding's saved map.
    // Without alias support the set is always empty; nothing is read or written.
    static Result<LocalNames> for_current(const std::filesystem::path& folder, anchor::Anchor& anchor,
                                          const json::Value& listing);

    // The path as spelt on disk: the longest aliased leading part of `cloud` (whole components)
    // replaced by its disk spelling; the input itself when no alias applies.
    std::string disk(std::string_view cloud) const;
    // The reverse lookup, for a "/"-separated path relative to the folder.
    std::string cloud(std::string_view disk) const;

    // Re-keys the aliases under directories the user moved locally and stores the new map; true
    // tells the caller to reload the aliases and walk again. Without aliases there is nothing to
    // re-key: false.
    Result<bool> follow_moved_parents(const std::filesystem::path& folder, anchor::Anchor& anchor,
                                      const std::unordered_map<std::string, anchor::Entry>& anchor_by_path,
                                      const std::vector<commands::WalkEntry>& walked) const;

    // Cloud path -> disk path, in cloud-path order.
    const std::map<std::string, std::string>& aliases() const { return to_disk_; }
    std::size_t size() const { return to_disk_.size(); }
    bool empty() const { return to_disk_.empty(); }

    bool operator==(const LocalNames&) const = default;

private:
    std::map<std::string, std::string> to_disk_;
    std::map<std::string, std::string> to_cloud_;
};

}  // namespace vesk::local_names
