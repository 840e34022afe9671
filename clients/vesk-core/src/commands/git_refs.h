// Version-control reference files received under conflict-copy names.
//
// Git keeps references as small text files under the "refs" directories of its repositories. When
// two devices changed one reference, the server may hold a conflict copy "main (eddy {device}
// {ms})", a name Git refuses, so the repository breaks on every device that receives it. After the
// download of a two-way round, every received conflict copy of a reference that is still exactly
// what the server holds is moved, unchanged, to "vesk-recovered-{stem}-{24 hex}" (plus "-n" when
// taken) in the same directory; the next attempt publishes the move like any local rename.
#pragma once

#include <filesystem>
#include <string_view>

#include "anchor.h"
#include "commands.h"
#include "commands/classify.h"
#include "error.h"
#include "ignore.h"

namespace vesk::git_refs {

// True for 40 or 64 hexadecimal digits that are not all "0", or "ref: refs/" and a valid reference
// name; one trailing line feed and then one carriage return are ignored. Never fails.
bool is_reference(std::string_view bytes);

// Whether `name`, the part of a symbolic reference after "refs/", obeys Git's reference name
// rules: not empty; not ending in "."; no ".." and no "@{"; no empty component; no component
// beginning with "." or ending with ".lock"; no byte below 0x21 or 0x7F; none of "*:?[\^~".
bool valid_reference_name(std::string_view name);

// False when no cloud entry can be a received reference file (no path holds the conflict-copy
// mark): `recover_received` then moves nothing, whatever else it is given.
bool may_recover(const commands::CloudEntries& cloud_by_path);

// Moves the received reference files of the folder back to names Git accepts. True when at least
// one file moved: the caller ends the attempt with `priority::Recheck`. The first failure ends the
// repair; files moved before it stay moved.
Result<bool> recover_received(commands::SyncRoot& root, const commands::CloudEntries& cloud_by_path,
                              anchor::Anchor& anchor, const ignore::Rules& rules,
                              const std::filesystem::path& state_dir, const RoundSettings& settings);

}  // namespace vesk::git_refs
