// Name spelling repairs of a round: retiring cloud entries whose kind the user changed locally,
// following case-only renames made elsewhere, and telling whether a local item may be replaced by
// the cloud's item of the other kind.
//
// This build makes none of these repairs: each reports that nothing changed, and no local item is
// ever taken as unchanged before a replacement, so a local item that the cloud's item of the other
// kind meets is always moved aside under a conflict-copy name, never deleted.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "anchor.h"
#include "commands.h"
#include "commands/catalog.h"
#include "commands/classify.h"
#include "commands/walk.h"
#include "error.h"
#include "ignore.h"
#include "json.h"
#include "transfer.h"

namespace vesk::names {

using commands::AnchorByPath;
using commands::CloudEntries;

// Retires on the server the cloud entries of paths whose kind the user changed locally; true makes
// the caller fetch the listing and walk again. Nothing is retired here: false.
Result<bool> retire_replaced_entries(commands::SyncRoot& root, const ignore::Rules& rules,
                                     const std::vector<commands::WalkEntry>& walked, const AnchorByPath& anchor_by_path,
                                     const json::Value& listing, const transfer::Client& client,
                                     std::string_view channel);

// Renames local items whose name differs from the cloud's only in letter case; true makes the
// caller walk again. Nothing is renamed here: false.
Result<bool> align_remote_spelling(commands::SyncRoot& root, const ignore::Rules& rules,
                                   const std::vector<commands::WalkEntry>& walked, const CloudEntries& cloud_by_path,
                                   const AnchorByPath& anchor_by_path, std::string_view device);

// Whether a local item is still exactly what was last agreed, so that the cloud's item of the
// other kind may replace it. Never confirmed here: false, and the item is kept aside instead.
Result<bool> unchanged_before_replacement(const commands::SyncRoot& root, const commands::WalkEntry& entry,
                                          const AnchorByPath& anchor_by_path, const commands::Catalog& catalog,
                                          const ignore::Rules& rules);

}  // namespace vesk::names
