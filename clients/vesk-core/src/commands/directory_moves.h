// Server-confirmed directory moves: making the local tree follow a directory move that the server
// reports in the listing's "directoryMove", before the walk.
//
// This build does not follow confirmed moves itself: the local tree is left as it is, and the
// round then follows the move as the removal and arrival of the entries involved.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "anchor.h"
#include "commands.h"
#include "error.h"
#include "ignore.h"
#include "json.h"

namespace vesk::directory_moves {

// Applies locally the directory move confirmed in the listing. Nothing is moved here.
Status apply(commands::SyncRoot& root, const std::unordered_map<std::string, anchor::Entry>& anchor_by_path,
             anchor::Anchor& anchor, const json::Value& listing, const ignore::Rules& rules,
             const std::filesystem::path& state_dir);

}  // namespace vesk::directory_moves
