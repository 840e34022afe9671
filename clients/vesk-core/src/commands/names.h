// Name spellings: the one comparison key of names, and the spelling repairs of a round.
//
// The server compares names byte for byte; the local volume may take names that differ only in
// letter case or in Unicode normalisation for one name. The repairs run inside each reconcile
// attempt: retiring the server's entries of paths whose kind the user changed locally, following
// case-only (or normalisation-only) renames made elsewhere with a rename of the very same local
// item, and telling whether a local item is still exactly what was last agreed, so that the
// server's item of the other kind may replace it without a conflict copy.
#pragma once

#include <filesystem>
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
#include "platform/platform.h"
#include "transfer.h"

namespace vesk::names {

using commands::AnchorByPath;
using commands::CloudEntries;

inline constexpr std::string_view MISSING_ENTRIES = "云端目录缺少条目";
inline constexpr std::string_view ENTRY_WITHOUT_PATH = "云端条目缺少路径";
inline constexpr std::string_view RETIRE_PHASE_DETAIL = "正在回收同一路径的旧条目";
inline constexpr std::string_view RETIRE_PENDING = "正在等待云端确认原路径已回收，本地文件已保留";

// The comparison key of a name (one component or a whole path). Pure ASCII: only "A"-"Z" are
// lowered, nothing else changes. Anything else: Unicode NFC, then the default full lower-case
// mapping (final sigma included), not normalised again.
std::string spelling_key(std::string_view name);

// The key under which a volume that folds names takes two names for one and the same: Unicode
// NFC, then full case folding, then NFC again ("ſ" and "s", "ß" and "ss", the Kelvin sign and
// "k" alike). Pure ASCII: only "A"-"Z" are lowered. Used to recognise the engine's own names, and
// to tell which names one directory may not hold side by side (local aliases, case alignment).
std::string folded_key(std::string_view name);

// The NFC form of a name (pure ASCII is returned as it is).
std::string nfc(std::string_view name);

// Whether `path` (whose no-follow metadata is `meta`) reaches the very item the walk saw as
// `item` in the folder `root`: same kind, same modification time, and the same file version or directory key.
Result<bool> is_same_observed_item(const std::filesystem::path& root, const commands::WalkEntry& item,
                                   const std::filesystem::path& path, const platform::FileMeta& meta);

// Retires on the server the cloud entries of paths whose kind the user changed locally (a file
// that became a folder, or a folder that became a file) and waits until the web drive no longer
// shows them; true makes the caller fetch the listing again and walk again.
Result<bool> retire_replaced_entries(commands::SyncRoot& root, const ignore::Rules& rules,
                                     const std::vector<commands::WalkEntry>& walked, const AnchorByPath& anchor_by_path,
                                     const listing::ListingView& listing, const transfer::Client& client,
                                     std::string_view channel);

// What lets the case alignment carry the agreed state of a re-spelt item along and give aliases:
// the binding's anchor store, its weave catalog (read when first needed) and the client that
// fetches a listed weave the catalog lacks.
struct AgreedState {
    anchor::Anchor& store;
    std::filesystem::path catalog_path;
    const transfer::Client& client;
};

// Renames local items whose name the server now spells differently (only in letter case or
// normalisation) to the server's spelling, through a temporary conflict-copy name; true makes the
// caller walk again. With the agreed state, the anchor rows of a renamed item move to the new
// spelling (in the store and in `anchor_by_path`; a file's row takes the listed weave digest when
// that weave holds the agreed body), a local file takes the server's spelling on a disk that
// holds both spellings when the server's file is its agreed body re-spelt, and a listed item
// whose name a local item of another spelling holds on this volume (one of the other kind, or one
// re-spelt here while it changed elsewhere) gets an alias of its own in the bound folder.
Result<bool> align_remote_spelling(commands::SyncRoot& root, const ignore::Rules& rules,
                                   const std::vector<commands::WalkEntry>& walked, const CloudEntries& cloud_by_path,
                                   AnchorByPath& anchor_by_path, const AgreedState* agreed_state,
                                   std::string_view device);

// Whether a local item, and everything below it, is still exactly what was last agreed, so that
// the cloud's item of the other kind may replace it.
Result<bool> unchanged_before_replacement(const commands::SyncRoot& root, const commands::WalkEntry& entry,
                                          const AnchorByPath& anchor_by_path, const commands::Catalog& catalog,
                                          const ignore::Rules& rules);

}  // namespace vesk::names
