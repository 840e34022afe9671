// Repair of tree layouts left by older clients (a file and a directory under one name).
//
// This build repairs no older layout: it reports that nothing changed.
#pragma once

#include <string_view>
#include <vector>

#include "commands.h"
#include "commands/walk.h"
#include "error.h"
#include "ignore.h"
#include "json.h"
#include "transfer.h"

namespace vesk::legacy_tree {

// True would make the caller fetch the listing and walk again; nothing is repaired here: false.
Result<bool> repair(const json::Value& listing, std::string_view channel, commands::SyncRoot& root,
                    const std::vector<commands::WalkEntry>& walked, const ignore::Rules& rules,
                    const transfer::Client& client);

}  // namespace vesk::legacy_tree
