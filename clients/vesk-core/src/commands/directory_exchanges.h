// Folder exchanges: two folders of the synced tree trading places.
//
// The one exchange in progress is kept as a JSON text in the anchor store under
// "directory-exchange-pending-v1", so that it survives a crash or a cancelled round. That text
// identifies the exchange byte for byte: the store compares and deletes the key against the exact
// text it was given, so the exchange always passes on the very text it wrote or read, never a new
// encoding of a decoded record (members in another order, or blanks, encode differently).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "json.h"
#include "listing_store.h"

namespace vesk::directory_exchanges {

// The pending folder exchange.
struct Intent {
    // The revision id the exchange request is based on.
    std::string base{};
    // A further text the exchange records with the request; absent is written as null.
    std::optional<std::string> remote{};
    // The two folders that trade places, relative to the synced folder, in request order.
    std::pair<std::string, std::string> paths{};
    // The directory identities of the two folders when the exchange was requested, in the order
    // of `paths` (the anchor rows of both paths must still carry them when the swap is applied).
    std::pair<std::string, std::string> witnesses{};
    // A temporary entry name made when the exchange was requested.
    std::string stage{};

    bool operator==(const Intent&) const = default;

    // {"base","remote","paths","witnesses","stage"} in that order; "remote" null when absent.
    json::Ordered to_ordered() const;
    // to_ordered() written compactly (no blanks, no line breaks): the stored text.
    std::string to_text() const;

    // Reads an object (members in any order, unknown ones skipped, "remote" may be missing or
    // null) or an array of the five values in declared order. "paths" and "witnesses" must be
    // arrays of exactly two strings.
    static Result<Intent> from_json(const json::Value& v);
    static Result<Intent> from_json(const json::Ordered& v);
    // Parses a stored text (exactly one JSON value, a member given twice fails) and reads it.
    static Result<Intent> parse(std::string_view text);
};

}  // namespace vesk::directory_exchanges

// ==== The exchange steps of a round ====
//
// Two local folders that traded places are found by their recorded directory identities: the key
// now found at each path is the one the anchor recorded for the other. The exchange is stored as
// the pending intent before anything else happens (only while no other intent is stored), then
// asked of the server ("current/exchange-directories") and finally applied to the anchor rows in
// one transaction that also clears the intent. An exchange that another device made arrives in the
// listing as "directoryExchange" and is placed on the disk: one atomic swap where the volume can
// swap, else three moves through the intent's stage name in the first folder's parent, each of
// which leaves a state the next attempt recognises and continues from.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "anchor.h"
#include "commands.h"
#include "commands/by_path.h"
#include "commands/walk.h"
#include "transfer.h"

namespace vesk::directory_exchanges {

using PathPair = std::pair<std::string, std::string>;
using commands::AnchorByPath;

// The text before the last "/" ("" for a top-level path).
inline std::string_view parent_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Local directories whose recorded identities (the anchor's `directory_identity` of kind "dir")
// now stand at each other's paths in the walk, each pair once (first path before second in byte
// order), sorted. Without `across_parents` only folders under the same parent pair up. Works on
// `AnchorByPath` and on any map from path to `anchor::Entry` with find().
template <class AnchorEntries>
std::vector<PathPair> candidates(const AnchorEntries& anchor_by_path, const std::vector<commands::WalkEntry>& walked,
                                 bool across_parents) {
    // recorded identity -> (path where it stands now, that folder's key now)
    std::map<std::string, std::pair<std::string, std::string>> moved;
    for (const commands::WalkEntry& w : walked) {
        if (!w.is_dir || !w.directory_key) continue;
        auto it = anchor_by_path.find(w.path);
        if (it == anchor_by_path.end()) continue;
        const anchor::Entry& recorded = commands::entry_of(commands::row_of(it));
        if (recorded.kind != "dir" || !recorded.directory_identity || *recorded.directory_identity == *w.directory_key)
            continue;
        moved[*recorded.directory_identity] = {w.path.str(), *w.directory_key};
    }
    std::vector<PathPair> pairs;
    for (const auto& [identity, at] : moved) {
        auto other = moved.find(at.second);
        if (other == moved.end() || other->second.second != identity || !(at.first < other->second.first)) continue;
        if (!across_parents && parent_of(at.first) != parent_of(other->second.first)) continue;
        pairs.emplace_back(at.first, other->second.first);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// Succeeds at once when the listing's "directoryExchanges" and "crossParentDirectoryExchanges" are
// both the integer 1. Otherwise a swap the server cannot take (any swap without the first, one
// across parents without the second) fails with
// "当前服务还不能同步这次文件夹互换。将本地“{}”和“{}”换回原位后会自动继续，两个目录里的编辑均已保留".
Status require_supported(const AnchorByPath& anchor_by_path, const std::vector<commands::WalkEntry>& walked,
                         const listing::ListingView& listing);

// Resumes the stored exchange, or takes up one received in the listing or found among the walked
// entries (`walked` may be empty). Success: nothing is left to do. The recheck error after every
// step that changed something or has to wait (so the next attempt starts from disk and store);
// a receive-only run never contacts the server and answers recheck whenever there is work.
Status reconcile(commands::SyncRoot& root, const AnchorByPath& anchor_by_path,
                 const std::vector<commands::WalkEntry>& walked, anchor::Anchor& anchor,
                 const transfer::Client& client, std::string_view channel,
                 const listing::ListingView& listing, const std::filesystem::path& state_dir, bool receive_only);

// The directory key at `path` (a final link not followed); none when nothing is there; anything
// but a directory fails with "原目录已被其他项目替换，请核对同步位置".
Result<std::optional<std::string>> read_key(const std::filesystem::path& path);

// Places a received exchange on the disk: at the end the first path holds the folder that
// carried the second witness and the other way round. `disks` are the first, second and stage
// disk paths; `cloud` the round's folder, its anchor rows and the two cloud paths.
Status place_received(
    const std::tuple<std::filesystem::path, std::filesystem::path, std::filesystem::path>& disks,
    const PathPair& witnesses,
    const std::tuple<const commands::SyncRoot&, const AnchorByPath&, std::string_view, std::string_view>& cloud);

// The weaves of the files of both folders at their new paths: new path -> the weave digest there.
// The weaves come from the catalog (missing ones fetched and checked against their ids); the
// renamed copies are added to the catalog, which is saved.
Result<std::map<std::string, std::string>> name_manifests(const AnchorByPath& anchor_by_path,
                                                          const transfer::Client& client,
                                                          const std::filesystem::path& state_dir,
                                                          std::string_view first, std::string_view second);

}  // namespace vesk::directory_exchanges
