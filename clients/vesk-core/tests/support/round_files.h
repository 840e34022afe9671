// What a round left behind, read back for the tests: the anchor store's meta values, the activity
// snapshot of a session, the names in a folder, and a walk of the folder as a round makes it.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "activity.h"
#include "commands/classify.h"
#include "round_settings.h"

namespace vesk::testing {

// The meta value under `key` in the state directory's "anchor.db"; none when the key, the store or
// a read is missing.
std::optional<std::string> anchor_meta(const std::filesystem::path& state, std::string_view key);

// The activity snapshot of `session` in the state directory (a test failure when it is unreadable).
activity::Snapshot session_snapshot(const std::filesystem::path& state, std::string_view session);

// Names (relative, "/"-separated) of everything below `dir`; empty when it does not exist.
std::set<std::string> tree(const std::filesystem::path& dir);

// The regular files of a walk of the folder that `options` bind, as the folder is now (a test
// failure where it cannot be walked).
commands::LocalEntries walked_files(const SyncOptions& options);

// Whether `s` is well-formed UTF-8: lead bytes followed by the right number of continuation bytes.
bool valid_utf8(const std::string& s);

}  // namespace vesk::testing
