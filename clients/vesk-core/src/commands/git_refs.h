// Version-control reference files received under conflict-copy names.
//
// `is_reference` tells whether bytes are the content of a Git reference file. The repair that
// moves received reference files back to usable names is not part of this build:
// `recover_received` reports that nothing changed.
#pragma once

#include <filesystem>
#include <string_view>

#include "anchor.h"
#include "commands.h"
#include "commands/classify.h"
#include "error.h"
#include "ignore.h"
#include "transfer.h"

namespace vesk::git_refs {

// True for 40 or 64 hexadecimal digits that are not all "0", or "ref: refs/" and a valid reference
// name; one trailing line feed and then one carriage return are ignored. Never fails.
bool is_reference(std::string_view bytes);

// Whether `name` (the text after "refs/" included) obeys Git's reference name rules.
bool valid_reference_name(std::string_view name);

// Repairs received reference files after the download pass; true would make the caller end the
// attempt with `priority::Recheck`. Nothing is repaired here: false.
Result<bool> recover_received(commands::SyncRoot& root, const commands::CloudEntries& cloud_by_path,
                              anchor::Anchor& anchor, const ignore::Rules& rules,
                              const std::filesystem::path& state_dir, const SyncOptions& options,
                              const transfer::Client& client, std::string_view channel);

}  // namespace vesk::git_refs
