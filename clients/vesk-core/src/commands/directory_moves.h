// Server-confirmed directory moves: making the local tree follow a directory move that the server
// reports in the listing's "directoryMove" ({"from", "to"}), before the walk.
//
// The local folder is moved with one rename that never replaces anything, but only once every item
// under the old path has been proven to be exactly what the listing expects under the new one:
// the same anchor rows, the same listing entries, no extra local item, and every file's body either
// vouched for by its volume receipt or read again (within a budget of 64 MiB per move). Anything
// that cannot be proven leaves the folder alone, silently; the round then follows the move as the
// removal and arrival of the entries involved. The anchor store is never written here: the walk
// that follows finds the moved items at their new paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "anchor.h"
#include "commands.h"
#include "commands/by_path.h"
#include "commands/catalog.h"
#include "error.h"
#include "ignore.h"
#include "json.h"
#include "listing_store.h"

namespace vesk::directory_moves {

using commands::AnchorByPath;

// Bytes of file bodies one move may read to prove them.
inline constexpr std::uint64_t READ_BUDGET = 64ull << 20;

// Applies locally the directory move confirmed in the listing. Success whether or not the folder
// moved; failures are store and I/O failures, a cancelled or replaced binding, and a folder that
// turned out to be something else right after the rename (a local change naming "to").
Status apply(commands::SyncRoot& root, const AnchorByPath& anchor_by_path, anchor::Anchor& anchor,
             const listing::ListingView& listing, const ignore::Rules& rules,
             const std::filesystem::path& state_dir);

// Whether the immediate parent of `cloud` still is the directory the anchor recorded there: true
// for a top-level path; otherwise the parent needs a "dir" row with a directory identity equal to
// the key of the parent on disk.
Result<bool> same_parent(const commands::SyncRoot& root, const AnchorByPath& anchor_by_path, std::string_view cloud);

// The directory key of the entry at `path` (not following a final link); none when nothing is
// there or it is not a directory.
Result<std::optional<std::string>> directory_key(const std::filesystem::path& path);

// `path` equals `base` or lies below it.
bool under(std::string_view path, std::string_view base);

// Whether `path` may name either end of a move: non-empty, and every component a plain name
// that is neither ".vesk" (in any spelling a folding volume takes for it) nor an engine temporary name and holds no NUL or backslash.
bool valid_move_path(std::string_view path);

// The proof of one move.
struct ConfirmedMove {
    const commands::SyncRoot& root;
    const AnchorByPath& anchor_by_path;
    // The listing, neither changed nor let go while the proof is made.
    listing::ListingView listing;
    // The places in `listing` of its entries at or under `to`, by path.
    std::map<std::string, std::size_t, std::less<>> targets;
    std::string from;
    std::string to;
    const ignore::Rules& rules;
    commands::Catalog catalog;

    struct Proof {
        bool verified = false;
        std::uint64_t files = 0;
    };
    // Walks the old folder and proves each item against the anchor and the listing.
    Result<Proof> verified_descendants() const;
};

}  // namespace vesk::directory_moves
