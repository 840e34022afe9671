// Repair of tree layouts left by older clients: a listing that holds a file at a path that is also
// a directory (other entries lie below it, or the web drive shows a folder there). No disk can hold
// both, so the file is kept under a recovery name beside the folder, "{stem} (旧版重名-{10 digest
// digits}[-n]){.ext}", its weave republished under that name, and one new listing is committed with
// the old listing as its parent. The folder keeps the path.
//
// Nothing is stored locally. The names depend only on the listing, the weave digests and the local
// disk, so an attempt that failed before its commit picks the same names again.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "commands/walk.h"
#include "error.h"
#include "ignore.h"
#include "json.h"
#include "listing_store.h"
#include "transfer.h"

namespace vesk::commands {
class ListedEntries;
}

namespace vesk::legacy_tree {

// Folded keys (`names::folded_key`) of names already in use: a name a volume folds onto one of
// them is taken too.
using ReservedKeys = std::set<std::string, std::less<>>;

inline constexpr std::string_view RECOVERY_MARK = " (旧版重名-";

// The recovery path of the file at `cloud_path` whose weave digest is `weave_digest` (64
// characters): the parent prefix, the stem cut at a character boundary, the mark with the first 10
// digest characters, "-n" for n > 0, ")" and "." with the extension cut to 40 bytes. A name is at
// most 255 bytes and the whole path at most 1024. Candidates whose folded key is reserved, or
// that exist on disk below `root`, are skipped. "路径过长，无法为旧文件分配保留名称" (kind other) when
// not even the mark fits.
Result<std::string> recovery_path(std::string_view cloud_path, std::string_view weave_digest,
                                  const ReservedKeys& reserved, const commands::SyncRoot& root);

// Repairs the listing, where `read` is the reading of its entries (`commands::ListedEntries::of`):
// true when a new listing was committed (the caller fetches the listing again, reloads the aliases
// and walks again), false when there was nothing to repair.
Result<bool> repair(const listing::ListingView& listing, const commands::ListedEntries& read, std::string_view channel,
                    commands::SyncRoot& root, const std::vector<commands::WalkEntry>& walked,
                    const ignore::Rules& rules, const transfer::Client& client);
inline Result<bool> repair(const json::Value& listing, const commands::ListedEntries& read, std::string_view channel,
                           commands::SyncRoot& root, const std::vector<commands::WalkEntry>& walked,
                           const ignore::Rules& rules, const transfer::Client& client) {
    return repair(listing::ListingView(listing), read, channel, root, walked, rules, client);
}

}  // namespace vesk::legacy_tree
