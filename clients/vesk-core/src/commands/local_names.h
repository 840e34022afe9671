// Local name aliases: the disk spelling of cloud names that the local volume cannot hold beside
// each other (Report.txt and report.txt on a volume that ignores case, two normalisations of one
// word). One of them keeps its name; the others get a stable alias such as
// "report (同名-0123456789).txt", stored in the anchor meta "local-name-aliases-v1" as one JSON
// object from cloud path to alias component, sorted, compact, with raw UTF-8.
//
// The bound folder translates every path through the set: `disk` for cloud paths going to the
// disk, `cloud` for disk paths coming back, so everything that works on cloud paths sees cloud
// names only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "anchor.h"
#include "commands/by_path.h"
#include "error.h"
#include "json.h"
#include "listing_store.h"

namespace vesk::commands {
struct WalkEntry;
class SyncRoot;
class ListedEntries;
}

namespace vesk::ignore {
class Rules;
}

namespace vesk::local_names {

inline constexpr std::string_view ALIASES_KEY = "local-name-aliases-v1";

inline constexpr std::string_view SAVED_MAP_REFUSED = "本地名称映射无法核对，请保留同步目录与绑定记录";
inline constexpr std::string_view MISSING_ENTRIES = "云端目录缺少条目";
inline constexpr std::string_view ENTRY_WITHOUT_NAME = "云端条目缺少名称";
inline constexpr std::string_view SECOND_ALIAS = "本机已有两份同名映射，已保留绑定记录与文件";
inline constexpr std::string_view ALIAS_EXHAUSTED = "本机找不到可用的同名映射名称，已保留云端与本地文件：";
inline constexpr std::string_view STORED_BY_OTHER = "另一轮同步已更新本机名称映射，请重试";
inline constexpr std::string_view MOVED_ONTO_TAKEN = "移动目录后有两个原名对应同一本地文件，请保留该目录并调整重名条目";
inline constexpr std::string_view BOTH_ALIASES_PRESENT = "移动前后的两个本地映射都有文件，请保留两份文件并调整名称";

inline constexpr std::string_view SHADOW_SET_ASIDE = "已保留与同名映射重名的本地条目：";

// A non-empty name that is neither "." nor ".." and holds no NUL, "/" or "\".
bool clean_component(std::string_view name);

// The `counter`-th alias name for `cloud_path` (0: no counter suffix): the stem of its last
// component cut to fit, then " (同名-" + 10 hex digits of the path's SHA-256 + ("-" counter) + ")",
// then "." and the extension (at most 40 bytes). At most 255 bytes, never cut inside a character.
std::string alias_name(std::string_view cloud_path, std::uint64_t counter);

class LocalNames {
public:
    LocalNames() = default;

    // The set of a saved map (cloud path -> alias). Refused ("本地名称映射无法核对，请保留同步目录与
    // 绑定记录", kind other) when a component is not clean, an alias equals its cloud name, or two
    // cloud paths would share one local path.
    static Result<LocalNames> from_saved(const std::map<std::string, std::string>& saved);

    // The aliases for the listing's "entries", starting from the binding's stored map: stale
    // aliases dropped, colliding names given new ones, the map stored when it changed.
    static Result<LocalNames> for_current(const std::filesystem::path& root, anchor::Anchor& anchor,
                                          const listing::ListingView& listing);
    // The same where `read` is the reading of the listing's entries (`commands::ListedEntries::of`).
    static Result<LocalNames> for_current(const std::filesystem::path& root, anchor::Anchor& anchor,
                                          const listing::ListingView& listing, const commands::ListedEntries& read);

    // The set with an alias for `cloud` as well, stored compare-and-set from the map this set was
    // built from: for a listed item whose name a local item of another spelling holds. The alias is
    // the first alias name whose folded key (`names::folded_key`) `taken` lets pass (the names in use in its directory)
    // and that nothing on disk holds.
    Result<LocalNames> with_alias(const std::filesystem::path& root, anchor::Anchor& anchor, std::string_view cloud,
                                  const std::function<bool(const std::string&)>& taken) const;

    // The disk-relative spelling of a cloud path (an aliased folder applies to everything below it).
    std::string disk(std::string_view cloud) const;
    // The cloud path of a disk-relative path.
    std::string cloud(std::string_view disk) const;
    // Whether `cloud` gives every disk path back as it is (no alias is in the set).
    bool cloud_is_disk() const { return reverse_.empty(); }
    // The name on disk of the last component of a cloud path.
    std::string visible(std::string_view cloud) const;
    // Whether a disk-relative path spells a cloud path that lives under another name on disk (its
    // alias): the item there is not that cloud item but a distinct one.
    bool shadows_alias(std::string_view disk) const;
    // Sets the alias of a cloud path (an earlier reverse entry of it is kept).
    void insert(std::string_view cloud, std::string_view alias);

    // Stores the forward map, compare-and-set from `expected` (none: only when the key is absent).
    Status persist(anchor::Anchor& anchor, std::optional<std::string_view> expected) const;
    // The stored form of the forward map.
    std::string stored_text() const;

    // Re-keys the aliases under folders the user moved locally (found by their directory key) and
    // stores the new map; true tells the caller to load the aliases again and walk again.
    Result<bool> follow_moved_parents(const std::filesystem::path& root, anchor::Anchor& anchor,
                                      const commands::AnchorByPath& anchor_by_path,
                                      const std::vector<commands::WalkEntry>& walked) const;

    // Cloud path -> alias component, in cloud-path order.
    const std::map<std::string, std::string>& aliases() const { return forward_; }
    std::size_t size() const { return forward_.size(); }
    bool empty() const { return forward_.empty(); }

    bool operator==(const LocalNames&) const = default;

private:
    std::map<std::string, std::string> forward_;  // cloud path -> alias
    std::map<std::string, std::string> reverse_;  // cloud parent + "/" + alias -> cloud name
};

// The stored map `stored` with the aliases below the folder `first` and those below `second`
// trading places, as the rows of two exchanged folders do; none when that changes nothing.
Result<std::optional<std::string>> exchanged_aliases(std::string_view stored, std::string_view first,
                                                     std::string_view second);

// Moves every disk item that shadows an alias (see LocalNames::shadows_alias) of the bound
// folder's set aside under a conflict-copy name carrying the device label and no cloud path of
// the listing, so that it syncs as the new item it is. Returns how many were moved.
Result<std::uint64_t> set_aside_alias_shadows(const commands::SyncRoot& root, const ignore::Rules& rules,
                                              const listing::ListingView& listing, std::string_view device);

}  // namespace vesk::local_names
