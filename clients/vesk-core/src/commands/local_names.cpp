/*
 * Keeps aliases for cloud paths whose names cannot stand side by side in one local directory, and
 * translates paths between their cloud and disk spellings. One map leads from a full cloud path to
 * the alias of its last component; its mirror leads from the cloud parent plus alias back to the
 * cloud name, and the two must change together. The map is saved as JSON text in the anchor and
 * replaced by compare-and-set, so a concurrent change is noticed. A round loads and checks it,
 * drops stale aliases, renames taken ones and assigns new ones from the outermost folder inwards.
 * The other operations set aside items that use an aliased name, add a single alias, or carry
 * aliases along when folders move or are exchanged.
 */
#include "commands/local_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "activity.h"
#include "commands.h"
#include "commands/catalog.h"
#include "commands/classify.h"
#include "commands/console.h"
#include "commands/member_name.h"
#include "commands/names.h"
#include "commands/walk.h"
#include "platform/dir_handle.h"
#include "platform/platform.h"
#include "platform/volume.h"
#include "settle.h"
#include "text.h"

namespace vesk::local_names {

namespace fs = std::filesystem;

namespace {

// These limits count bytes. alias_name builds the marker first, with its tag, counter and
// shortened extension, and gives the stem only what is left of 255, so a long name never loses the
// part that makes it distinct.
constexpr std::size_t MAX_ALIAS_BYTES = 255;
constexpr std::size_t MAX_EXTENSION_BYTES = 40;
constexpr std::size_t TAG_DIGITS = 10;
// Alias names tried for one path before giving up, so that a volume that reports every name as
// taken cannot hold the round forever.
constexpr std::uint64_t MAX_ALIAS_ATTEMPTS = 10'000;

// "a/b/c" gives "a/b" and a top-level name gives an empty view. The result points into the
// argument, so the argument must outlive it.
std::string_view parent_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view last_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Builds the key of the mirror map: the parent stays in its cloud spelling and only the last
// component is the alias. For cloud "Docs/a.txt" and alias "X" it is "Docs/X", even when "Docs"
// itself has an alias on disk.
std::string local_path(std::string_view cloud, std::string_view alias) {
    std::string_view parent = parent_of(cloud);
    if (cloud.find('/') == std::string_view::npos) return std::string(alias);
    return std::string(parent) + "/" + std::string(alias);
}

std::string joined(std::string_view parent, std::string_view name) {
    return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

char ascii_lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether no two of the plain-ASCII `paths`, nor two of the folders they imply, are one name in
// one directory on a volume that folds names (for ASCII, folding is lower-casing). Sorted without
// regard to case, the paths that share a folded leading part of whole components lie side by side,
// so two differently spelt ones meet somewhere as neighbours. Reorders `paths`.
bool no_ascii_twins(std::vector<std::string_view>& paths, bool upper_case) {
    // Without an upper-case letter every spelling is its own folded key.
    if (!upper_case) return true;
    auto folded_less = [](std::string_view a, std::string_view b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return ascii_lowered(x) < ascii_lowered(y); });
    };
    std::sort(paths.begin(), paths.end(), folded_less);
    for (std::size_t k = 1; k < paths.size(); ++k) {
        std::string_view a = paths[k - 1];
        std::string_view b = paths[k];
        std::size_t same = 0;
        while (same < a.size() && same < b.size() && ascii_lowered(a[same]) == ascii_lowered(b[same])) ++same;
        // The folded leading part in whole components.
        const bool whole = (same == a.size() || a[same] == '/') && (same == b.size() || b[same] == '/');
        std::size_t shared = same;
        if (!whole) {
            std::size_t slash = a.substr(0, same).rfind('/');
            shared = slash == std::string_view::npos ? 0 : slash;
        }
        if (a.substr(0, shared) != b.substr(0, shared)) return false;
    }
    return true;
}

// Calls `f` with each component and the offset where it ends, so `path.substr(0, end)` is the path
// up to and including it. "a/bc" yields ("a", 1) and ("bc", 4). Empty components are passed on
// too, and an empty path gives one call with an empty part.
template <class F>
void for_each_component(std::string_view path, F&& f) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        f(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start),
          slash == std::string_view::npos ? path.size() : slash);
        if (slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

Error refused() { return Error(ErrorKind::Other, std::string(SAVED_MAP_REFUSED)); }

// A file standing where a parent folder was expected means that nothing can exist below it, so
// not-a-directory is read like not-found.
bool missing_kind(const Error& e) {
    return e.kind() == ErrorKind::NotFound || e.kind() == ErrorKind::NotADirectory;
}

// Whether something exists at `path` (no link followed); not-found and not-a-directory mean no.
Result<bool> exists_no_follow(const fs::path& path) {
    auto meta = platform::lstat(path);
    if (meta) return true;
    if (missing_kind(meta.error())) return false;
    return std::unexpected(std::move(meta).error());
}

// Like exists_no_follow, but a symbolic link counts as nothing.
Result<bool> item_inside(const fs::path& path) {
    auto meta = platform::lstat(path);
    if (meta) return !meta->is_symlink();
    if (missing_kind(meta.error())) return false;
    return std::unexpected(std::move(meta).error());
}

// The first alias name of `cloud` (counter 0, 1, ...) whose folded key `taken` lets pass and that
// nothing in `dir` holds.
Result<std::string> free_alias(const fs::path& dir, std::string_view cloud,
                               const std::function<bool(const std::string&)>& taken) {
    for (std::uint64_t counter = 0; counter < MAX_ALIAS_ATTEMPTS; ++counter) {
        std::string candidate = alias_name(cloud, counter);
        // The folded key is asked first, which spares a disk lookup for names already spoken for.
        // The lookup after it follows the volume's own rules, so a name present under another
        // spelling is refused there as well.
        if (taken(names::folded_key(candidate))) continue;
        VESK_ASSIGN(bool on_disk, exists_no_follow(dir / candidate));
        if (!on_disk) return candidate;
    }
    return std::unexpected(commands::cli_err(fmt::format("{}{}", ALIAS_EXHAUSTED, cloud)));
}

// Checks only the shape: an object whose values are all strings. Whether the paths and aliases
// make sense together is judged by from_saved.
Result<std::map<std::string, std::string>> parse_saved(std::string_view text) {
    VESK_ASSIGN(json::Value value, json::parse(text));
    if (!value.is_object()) return std::unexpected(json::error("本地名称映射不是 JSON 对象"));
    std::map<std::string, std::string> out;
    for (const auto& [key, alias] : value.items()) {
        if (!alias.is_string()) return std::unexpected(json::error("本地名称映射的值不是字符串"));
        out.emplace(key, alias.get<std::string>());
    }
    return out;
}

// The map is walked in key order, so equal maps give equal text. persist depends on this when it
// compares its own text with the stored one.
std::string serialise(const std::map<std::string, std::string>& forward) {
    json::Value object = json::Value::object();
    for (const auto& [cloud, alias] : forward) object[cloud] = alias;
    return json::dump(object);
}

// The names `dir` holds, byte for byte (on a volume that folds names, a lookup would find another
// spelling); none when it is missing.
Status names_in(const fs::path& dir, std::set<std::string>& into) {
    if (auto handle = platform::DirHandle::open(dir)) {
        VESK_ASSIGN(auto found, handle->entries());
        for (auto& e : found) into.insert(std::move(e.name));
    } else if (!missing_kind(handle.error())) {
        return std::unexpected(std::move(handle).error());
    }
    return {};
}

// An empty relative path means the root itself and is answered without checked_join.
Result<fs::path> join_dir(const fs::path& root, std::string_view relative) {
    if (relative.empty()) return root;
    return commands::checked_join(root, relative, false);
}

}  // namespace

bool clean_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the searched set. Built from the literal alone, the
    // view would end at that NUL and be empty, and every name would pass.
    return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

// The tag comes from the whole cloud path, not just the name, so it depends on spelling and folder
// but not on the round: the same path and counter give the same alias again. "docs/Plan.txt" with
// counter 2 becomes "Plan (同名-{10 digits}-2).txt"; counter 0 leaves the "-2" part out.
std::string alias_name(std::string_view cloud_path, std::uint64_t counter) {
    std::string_view name = last_of(cloud_path);
    std::string_view stem = name;
    std::string_view extension;
    std::size_t dot = name.rfind('.');
    // For ".bashrc" the only dot is the first character, so the whole name is the stem. ".a.txt"
    // still splits into ".a" and "txt".
    bool hidden_without_extension = !name.empty() && name[0] == '.' && dot == 0;
    if (dot != std::string_view::npos && !hidden_without_extension) {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    std::string tag = commands::hex_digest(cloud_path).substr(0, TAG_DIGITS);
    std::string marker = " (同名-" + tag + (counter ? fmt::format("-{}", counter) : std::string()) + ")";
    if (!extension.empty()) marker += "." + std::string(text::cut_utf8(extension, MAX_EXTENSION_BYTES));
    // With counter 0 and extension "txt" the marker takes 24 bytes: 9 for " (同名-", 10 for the tag,
    // 1 for ")" and 4 for ".txt". That leaves 231 bytes for the stem.
    std::size_t room = marker.size() < MAX_ALIAS_BYTES ? MAX_ALIAS_BYTES - marker.size() : 0;
    return std::string(text::cut_utf8(stem, room)) + marker;
}

// ---- the set ----

Result<LocalNames> LocalNames::from_saved(const std::map<std::string, std::string>& saved) {
    // One bad pair refuses the whole map; nothing is repaired or skipped. An alias must be a
    // single clean component and differ from the name it replaces.
    LocalNames out;
    for (const auto& [cloud, alias] : saved) {
        bool clean = !cloud.empty();
        for_each_component(cloud, [&](std::string_view part, std::size_t) { clean = clean && clean_component(part); });
        if (!clean || !clean_component(alias) || alias == last_of(cloud)) return std::unexpected(refused());
        // Two cloud paths sharing one local path could not be told apart on the way back: "d/A"
        // and "d/a" both aliased to "x" would each claim "d/x", and the mirror map holds one cloud
        // name per key.
        if (out.reverse_.contains(local_path(cloud, alias))) return std::unexpected(refused());
        out.insert(cloud, alias);
    }
    return out;
}

// Each leading part of the path is looked up in its cloud spelling, so aliased folders are
// translated at every level. If "Docs" has alias "Docs (T)", then "Docs/a.txt" becomes "Docs
// (T)/a.txt".
std::string LocalNames::disk(std::string_view cloud) const {
    if (forward_.empty()) return std::string(cloud);
    std::string out;
    out.reserve(cloud.size());
    bool first = true;
    for_each_component(cloud, [&](std::string_view part, std::size_t end) {
        if (!first) out += '/';
        first = false;
        auto it = forward_.find(std::string(cloud.substr(0, end)));
        out += it != forward_.end() ? std::string_view(it->second) : part;
    });
    return out;
}

// The inverse of disk(). The lookup uses `out`, whose earlier components are already back in cloud
// spelling, because the mirror map's keys have cloud parents. "Docs (T)/a.txt" first turns into
// "Docs", and the next lookup is then for "Docs/a.txt".
std::string LocalNames::cloud(std::string_view disk) const {
    if (reverse_.empty()) return std::string(disk);
    std::string out;
    out.reserve(disk.size());
    bool first = true;
    for_each_component(disk, [&](std::string_view part, std::size_t) {
        if (!first) out += '/';
        first = false;
        std::size_t start = out.size();
        out += part;
        auto it = reverse_.find(out);
        if (it != reverse_.end()) out.replace(start, std::string::npos, it->second);
    });
    return out;
}

std::string LocalNames::visible(std::string_view cloud) const {
    auto it = forward_.find(std::string(cloud));
    return it != forward_.end() ? it->second : std::string(last_of(cloud));
}

// True when a disk path translates to an aliased cloud path without using the alias. If "a.txt"
// has alias "a (T).txt", then "a.txt" on disk is a shadow and "a (T).txt" is not.
bool LocalNames::shadows_alias(std::string_view disk) const {
    if (forward_.empty()) return false;
    auto it = forward_.find(cloud(disk));
    return it != forward_.end() && it->second != last_of(disk);
}

// Writes both maps but does not remove the mirror entry of an alias it replaces. A caller that
// changes an existing alias must erase the old local path first, or that path would go on
// translating to this name.
void LocalNames::insert(std::string_view cloud, std::string_view alias) {
    reverse_[local_path(cloud, alias)] = std::string(last_of(cloud));
    forward_[std::string(cloud)] = std::string(alias);
}

std::string LocalNames::stored_text() const { return serialise(forward_); }

// `expected` is the text the caller based its change on, or nothing if none was stored. When the
// compare-and-set fails, the stored text is read again: if it already equals this set, another
// writer reached the same result and that counts as success.
Status LocalNames::persist(anchor::Anchor& anchor, std::optional<std::string_view> expected) const {
    std::string text = stored_text();
    VESK_ASSIGN(bool changed, anchor.meta_compare_set(ALIASES_KEY, expected, text));
    if (changed) return {};
    VESK_ASSIGN(std::optional<std::string> now, anchor.meta_get(ALIASES_KEY));
    if (now && *now == text) return {};
    return fail(commands::cli_err(STORED_BY_OTHER));
}

// ---- building the aliases of a listing ----

Result<LocalNames> LocalNames::for_current(const fs::path& root, anchor::Anchor& anchor,
                                           const listing::ListingView& listing) {
    using commands::ListedEntries;
    return for_current(root, anchor, listing, ListedEntries::of(listing, ListedEntries::Paths::Viewed));
}

Result<LocalNames> LocalNames::for_current(const fs::path& root, anchor::Anchor& anchor,
                                           const listing::ListingView& listing, const commands::ListedEntries& read) {
    // The stored text is kept until the end as the expected value of the compare-and-set, and the
    // parsed map is kept to tell whether anything changed.
    VESK_ASSIGN(std::optional<std::string> stored, anchor.meta_get(ALIASES_KEY));
    std::map<std::string, std::string> loaded;
    if (stored) {
        VESK_ASSIGN(loaded, parse_saved(*stored));
    }
    VESK_ASSIGN(LocalNames names, from_saved(loaded));

    if (!listing.has_entry_array()) return std::unexpected(commands::cli_err(MISSING_ENTRIES));
    if (read.first_without_path() != read.size()) return std::unexpected(commands::cli_err(ENTRY_WITHOUT_NAME));
    // Without stored aliases, a listing of plain-ASCII names of which no two fold alike needs
    // none: no table of names is built.
    if (loaded.empty()) {
        std::vector<std::string_view> paths;
        paths.reserve(read.size());
        bool ascii = true;
        bool upper_case = false;
        for (const auto& [path, _] : read.items()) {
            for (char c : path) {
                ascii = ascii && static_cast<unsigned char>(c) < 0x80;
                upper_case = upper_case || (c >= 'A' && c <= 'Z');
            }
            paths.emplace_back(path);
        }
        if (ascii && no_ascii_twins(paths, upper_case)) {
            activity::local_aliases(names.size());
            return names;
        }
    }
    // Views into the reading's texts and the set's own keys, which outlive this call's tables.
    std::unordered_set<std::string_view> in_use;
    in_use.reserve(read.size() * 2);
    for (const auto& [path, _] : read.items()) {
        // Folders that the listing only implies occupy names as well. "a/b/c" puts "a", "a/b" and
        // "a/b/c" in use, so a file can collide with a folder that has no entry of its own.
        for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1))
            in_use.insert(path.substr(0, i));
        in_use.insert(path);
    }

    // Aliases of names that nothing knows any more are dropped.
    std::map<std::string, std::string> remaining;
    bool dropped = false;
    for (const auto& [cloud, alias] : loaded) {
        // An alias survives if any of three sources still knows its path, asked in this order: the
        // listing, the anchor, then the disk at the translated place. Dropping it while the item
        // remains on disk would make that item look like a new path named after the alias.
        bool keep = in_use.contains(std::string_view(cloud));
        if (!keep) {
            VESK_ASSIGN(auto row, anchor.get(cloud));
            keep = row.has_value();
        }
        if (!keep) {
            auto joined_path = commands::checked_join(root, names.disk(cloud), false);
            if (!joined_path) {
                if (!missing_kind(joined_path.error())) return std::unexpected(std::move(joined_path).error());
            } else {
                VESK_ASSIGN(keep, exists_no_follow(*joined_path));
            }
        }
        if (keep)
            remaining.emplace(cloud, alias);
        else
            dropped = true;
    }
    if (dropped) {
        // Rebuilding through from_saved clears the dropped aliases from the mirror map as well as
        // the forward one.
        VESK_ASSIGN(names, from_saved(remaining));
    }
    // Must follow the rebuild above, since these views point at the map's own keys and replacing
    // the set would leave them dangling. Paths known only to the anchor or the disk thereby keep
    // their names occupied.
    for (const auto& [cloud, alias] : names.forward_) in_use.insert(cloud);

    // Names that one directory of this volume may not hold side by side. The table of names in
    // use is keyed by parent, NUL (which no name holds) and folded key: a volume that ignores case
    // folds more than lower-casing tells ("ß" and "ss" are one name there), and names that are
    // twins only by lower-casing or only by normalisation share a folded key as well.
    auto table_key = [](std::string_view parent, std::string_view key) {
        std::string out;
        out.reserve(parent.size() + 1 + key.size());
        out.append(parent).push_back('\0');
        out.append(key);
        return out;
    };
    std::unordered_map<std::string, std::string_view> first_seen;
    first_seen.reserve(in_use.size());
    using Groups = std::map<std::string, std::vector<std::string>>;  // folded key -> paths
    // Depth leads the key so that outer directories are handled first: "" has depth 0, "a" has 1
    // and "a/b" has 2. An alias given to a folder is then already in the set when the disk place
    // of its children is worked out.
    std::map<std::tuple<std::size_t, std::string>, Groups> collisions;
    for (std::string_view path : in_use) {
        std::string_view parent = parent_of(path);
        std::string key = names.empty() ? names::folded_key(last_of(path)) : names::folded_key(names.visible(path));
        auto [it, fresh] = first_seen.try_emplace(table_key(parent, key), path);
        if (fresh) continue;
        std::size_t depth = parent.empty() ? 0 : static_cast<std::size_t>(std::count(parent.begin(), parent.end(), '/') + 1);
        // The first holder of a key sits only in first_seen until a second path arrives, and then
        // both join the group. "d/A" and "d/a" end up together under depth 1, parent "d". The
        // order of arrival is arbitrary, so the ranking further down decides who keeps the name.
        auto& group = collisions[{depth, std::string(parent)}][key];
        if (group.empty()) group.emplace_back(it->second);
        group.emplace_back(path);
    }

    // An alias that a volume folding names finds under another spelling (the user re-spelt it, or
    // put an item of such a name in its place) is that other item's name now: the walk takes the
    // item for a path of its own, so the aliased path takes another alias, or every landing,
    // removal and check of it would reach the other item.
    std::map<std::string, std::set<std::string>> listings;  // directory on disk -> its names
    // Reads each directory at most once per call. The returned pointer stays good while other
    // directories are added, because map nodes do not move.
    auto listing_of = [&](const fs::path& dir) -> Result<const std::set<std::string>*> {
        auto [held, fresh] = listings.try_emplace(dir.native());
        if (fresh) {
            VESK_TRY(names_in(dir, held->second));
        }
        return &held->second;
    };
    // Collected first and changed in a second loop, because insert overwrites the very alias that
    // this loop holds by reference.
    std::map<std::string, std::string> taken_aliases;
    for (const auto& [cloud, alias] : names.forward_) {
        auto dir = join_dir(root, names.disk(parent_of(cloud)));
        if (!dir) {
            if (missing_kind(dir.error())) continue;
            return std::unexpected(std::move(dir).error());
        }
        VESK_ASSIGN(bool reached, exists_no_follow(*dir / alias));
        if (!reached) continue;
        VESK_ASSIGN(const std::set<std::string>* held, listing_of(*dir));
        // The lookup above goes by the volume's rules and this one byte for byte. If the alias is
        // "x (T)" and the disk holds only "X (T)", the first finds it and the second does not,
        // which marks the alias as taken.
        if (!held->contains(alias)) taken_aliases.emplace(cloud, alias);
    }
    for (const auto& [cloud, alias] : taken_aliases) {
        std::string_view parent = parent_of(cloud);
        VESK_ASSIGN(fs::path dir, join_dir(root, names.disk(parent)));
        // The old alias is still in first_seen, entered as the visible name of its path, so it
        // cannot be chosen again. If it was the counter 0 name, the search moves on to "-1".
        VESK_ASSIGN(std::string fresh, free_alias(dir, cloud, [&](const std::string& key) {
                        return first_seen.contains(table_key(parent, key));
                    }));
        names.reverse_.erase(local_path(cloud, alias));
        names.insert(cloud, fresh);
        std::string key = table_key(parent, names::folded_key(fresh));
        // Records the new name so that later searches in this directory avoid it. The stored view
        // refers to the key inside the alias map, which stays in place while entries are added.
        first_seen.try_emplace(std::move(key), names.forward_.find(cloud)->first);
    }

    for (auto& [where, groups] : collisions) {
        const std::string& parent = std::get<1>(where);
        VESK_ASSIGN(fs::path dir, join_dir(root, names.disk(parent)));
        VESK_ASSIGN(const std::set<std::string>* held, listing_of(dir));
        const std::set<std::string>& listed = *held;
        // The directory may not exist yet, for example when the listing brings a new folder. The
        // nearest existing ancestor is asked about case sensitivity instead, falling back to the
        // root when the climb runs out of parents.
        fs::path asked = dir;
        for (;;) {
            auto meta = platform::lstat(asked);
            if (meta && meta->is_dir()) break;
            if (!asked.has_relative_path() || asked == asked.parent_path()) {
                asked = root;
                break;
            }
            asked = asked.parent_path();
        }
        const bool sensitive = platform::case_sensitive_directory(asked);

        // The directory holds the path's own item: its name is there byte for byte and is not the
        // alias of another path (that item stands for the other path).
        auto own_on_disk = [&](const std::string& p, const std::string& v) {
            if (!listed.contains(v)) return false;
            auto holder = names.reverse_.find(joined(parent, v));
            return holder == names.reverse_.end() || holder->second == last_of(p);
        };
        std::set<std::string> assigned;
        for (auto& [key, paths] : groups) {
            std::set<std::string> visible_names;
            bool all_listed = !listed.empty();
            for (const auto& p : paths) {
                std::string v = names.visible(p);
                all_listed = all_listed && own_on_disk(p, v);
                visible_names.insert(std::move(v));
            }
            // Every path of the group has its own distinct item here, so the volume demonstrably
            // holds them side by side and no alias is needed.
            if (all_listed && visible_names.size() == paths.size()) continue;

            // Decides who keeps its present name: paths already aliased, then paths whose own item
            // is on disk, then byte order. With neither alias nor item, "d/A" sorts before "d/a",
            // so "A" keeps its name and "a" takes an alias.
            auto rank = [&](const std::string& p) {
                return std::make_tuple(names.forward_.contains(p) ? 0 : 1, own_on_disk(p, names.visible(p)) ? 0 : 1,
                                       std::string_view(p));
            };
            std::stable_sort(paths.begin(), paths.end(),
                             [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
            std::set<std::string> seen;
            for (const auto& p : paths) {
                std::string v = names.visible(p);
                // A case-sensitive directory can hold "A" and "a" together, so there only names
                // with equal normalised forms collide. Elsewhere the full folded key decides.
                std::string local_key = sensitive ? names::nfc(v) : names::folded_key(v);
                // A name that this directory already holds byte for byte is that path's own item,
                // which the volume plainly keeps beside the others: it is never given another name
                // (that would leave the item behind as a second one standing for the same path).
                bool on_disk = own_on_disk(p, v);
                // The insertion has to come first in this test: a name excused for being on disk
                // must still be recorded, so that a later path with the same key is seen as its
                // twin.
                if (seen.insert(local_key).second || on_disk) continue;
                if (names.forward_.contains(p)) return std::unexpected(commands::cli_err(SECOND_ALIAS));
                // first_seen is not updated in this loop, so aliases handed out earlier in the
                // same directory are remembered in `assigned` and checked along with it.
                VESK_ASSIGN(std::string candidate, free_alias(dir, p, [&](const std::string& candidate_key) {
                                return assigned.contains(candidate_key) ||
                                       first_seen.contains(table_key(parent, candidate_key));
                            }));
                assigned.insert(names::folded_key(candidate));
                names.insert(p, candidate);
            }
        }
    }

    // Nothing is written when the aliases came out as they were stored, so an unchanged round
    // leaves the anchor alone.
    if (names.forward_ != loaded) {
        std::optional<std::string_view> expected;
        if (stored) expected = *stored;
        VESK_TRY(names.persist(anchor, expected));
    }
    activity::local_aliases(names.size());
    return names;
}

// ---- items that take an aliased name ----

Result<std::uint64_t> set_aside_alias_shadows(const commands::SyncRoot& root, const ignore::Rules& rules,
                                              const listing::ListingView& listing, std::string_view device) {
    // An item on disk under the original name of an aliased path would translate to the same cloud
    // path as the aliased item. Each such item is moved to a conflict copy name, so one cloud path
    // has one item; the number moved is returned.
    const LocalNames& names = root.names();
    if (names.empty()) return 0;
    std::map<std::string, std::set<std::string>> listed;  // disk-relative directory -> names in it
    std::set<std::string> reserved;                       // cloud paths a conflict copy must not take
    auto logical = [&root](const fs::path& p) { return root.logical(p); };
    std::uint64_t moved = 0;
    for (const auto& [cloud, alias] : names.aliases()) {
        std::string parent = names.disk(parent_of(cloud));
        std::string plain = joined(parent, last_of(cloud));
        if (!names.shadows_alias(plain)) continue;
        VESK_ASSIGN(fs::path dir, join_dir(root.root, parent));
        auto [held, fresh] = listed.try_emplace(parent);
        if (fresh) {
            VESK_TRY(names_in(dir, held->second));
        }
        // Asked of the directory's exact names before any lookup. If "a.txt" is the aliased one
        // and its twin "A.txt" is on disk, a volume that folds names would answer a lookup of
        // "a.txt" with the twin, and the wrong item would be moved.
        if (!held->second.contains(std::string(last_of(cloud)))) continue;
        fs::path disk = dir / std::string(last_of(cloud));
        auto status = platform::lstat(disk);
        if (!status) {
            if (missing_kind(status.error())) continue;  // gone meanwhile: nothing to set aside
            return std::unexpected(std::move(status).error());
        }
        const platform::FileMeta& meta = *status;
        // The walk leaves links and excluded items out; nothing to tell apart there.
        if (meta.is_symlink() || rules.excluded(cloud, meta.is_dir())) continue;

        // Filled only when the first item really has to move. It holds every listed path and every
        // aliased one, so a copy cannot take the place of something the cloud already names.
        if (reserved.empty()) {
            for (std::size_t i = 0; i < listing.size(); ++i)
                if (auto p = listing.text(i, listing::Name::Path)) reserved.emplace(*p);
            for (const auto& [aliased, unused] : names.aliases()) reserved.insert(aliased);
        }
        fs::path copy = settle::eddy_path_unreserved(disk, device, reserved, logical);
        commands::WalkEntry item;
        item.path = cloud;
        item.disk = disk.native();
        item.is_dir = meta.is_dir();
        // The filter check and the root check both come before the move, so a failure in either
        // leaves this item where it was. Items moved earlier in the loop stay moved.
        VESK_TRY(commands::check_conflict_filters(root, item, copy, rules));
        VESK_TRY(root.check());
        VESK_TRY(settle::move_new_entry(disk, copy));
        activity::conflict();
        commands::print_stdout(fmt::format("{}{} -> {}\n", SHADOW_SET_ASIDE, plain, root.logical(copy)));
        ++moved;
    }
    return moved;
}

// ---- one more alias ----

Result<LocalNames> LocalNames::with_alias(const fs::path& root, anchor::Anchor& anchor, std::string_view cloud,
                                          const std::function<bool(const std::string&)>& taken) const {
    VESK_ASSIGN(std::optional<std::string> stored, anchor.meta_get(ALIASES_KEY));
    std::map<std::string, std::string> now;
    if (stored) {
        VESK_ASSIGN(now, parse_saved(*stored));
    }
    // The stored map must still equal this set; otherwise the new alias would be built on aliases
    // another writer has changed. With nothing stored, this set has to be empty.
    if (now != forward_) return std::unexpected(commands::cli_err(STORED_BY_OTHER));
    if (forward_.contains(std::string(cloud))) return std::unexpected(commands::cli_err(SECOND_ALIAS));
    VESK_ASSIGN(fs::path dir, join_dir(root, disk(parent_of(cloud))));
    VESK_ASSIGN(std::string alias, free_alias(dir, cloud, taken));
    // The alias goes into a copy that is returned only after it has been stored, so a failed write
    // leaves the caller's set as it was.
    LocalNames next = *this;
    next.insert(cloud, alias);
    std::optional<std::string_view> expected;
    if (stored) expected = *stored;
    VESK_TRY(next.persist(anchor, expected));
    activity::local_aliases(next.size());
    return next;
}

// ---- folders exchanged ----

Result<std::optional<std::string>> exchanged_aliases(std::string_view stored, std::string_view first,
                                                     std::string_view second) {
    // Works on the saved text and writes nothing itself. With "a" and "b" exchanged, the alias of
    // "a/x" moves to "b/x" and that of "b/y" to "a/y", the alias names staying the same. An empty
    // optional means that no alias was affected.
    VESK_ASSIGN(auto saved, parse_saved(stored));
    std::map<std::string, std::string> traded;
    for (const auto& [cloud, alias] : saved) {
        std::string path = cloud;
        if (text::starts_below(cloud, first))
            path = std::string(second) + cloud.substr(first.size());
        else if (text::starts_below(cloud, second))
            path = std::string(first) + cloud.substr(second.size());
        traded.emplace(std::move(path), alias);
    }
    if (traded == saved) return std::optional<std::string>{};
    // The exchanged map passes through the same checks as a loaded one, so a text that the next
    // load would refuse is not returned.
    VESK_ASSIGN(LocalNames names, LocalNames::from_saved(traded));
    return std::optional<std::string>(names.stored_text());
}

// ---- folders moved locally ----

Result<bool> LocalNames::follow_moved_parents(const fs::path& root, anchor::Anchor& anchor,
                                              const commands::AnchorByPath& anchor_by_path,
                                              const std::vector<commands::WalkEntry>& walked) const {
    if (forward_.empty()) return false;
    std::unordered_map<std::string, const commands::WalkEntry*> by_key;
    std::set<std::string> ambiguous;
    for (const auto& w : walked) {
        if (!w.is_dir || !w.directory_key) continue;
        // A directory key seen on two walked folders cannot say which of them is the moved one, so
        // such keys are left out of the matching below.
        if (!by_key.emplace(*w.directory_key, &w).second) ambiguous.insert(*w.directory_key);
    }
    struct Moved {
        std::string relative;
        fs::path disk;
    };
    std::map<std::string, Moved> moved;
    for (const auto& [cloud, alias] : forward_) {
        std::string parent(parent_of(cloud));
        if (moved.contains(parent)) continue;
        auto agreed = anchor_by_path.find(parent);
        if (agreed == anchor_by_path.end() || !agreed->directory_identity()) continue;
        const std::string identity = agreed->directory_identity()->str();
        auto found = by_key.find(identity);
        if (found == by_key.end() || ambiguous.contains(identity)) continue;
        std::string now = commands::relative_path(root, found->second->disk_path(root));
        // The folder's identity in the anchor is matched with a walked folder. It counts as moved
        // only if that folder's place on disk differs from where the current aliases put the
        // parent.
        if (now != disk(parent)) moved.emplace(parent, Moved{std::move(now), found->second->disk_path(root)});
    }
    if (moved.empty()) return false;

    VESK_ASSIGN(LocalNames next, from_saved(forward_));
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& [cloud, alias] : forward_)
        if (moved.contains(std::string(parent_of(cloud)))) order.emplace_back(cloud, alias);
    // Outer paths go first, by number of slashes. Translating a nested folder's new place relies
    // on `next` already holding the aliases carried over for the folders above it.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return std::count(a.first.begin(), a.first.end(), '/') < std::count(b.first.begin(), b.first.end(), '/');
    });
    for (const auto& [cloud, alias] : order) {
        const Moved& to = moved.at(std::string(parent_of(cloud)));
        std::string new_parent = next.cloud(to.relative);
        std::string moved_cloud = joined(new_parent, last_of(cloud));
        if (moved_cloud == cloud) continue;
        auto existing = next.forward_.find(moved_cloud);
        if (existing != next.forward_.end() && existing->second == alias) continue;
        // The alias follows the folder only if its item really came along. If it is absent from
        // the new place, or only a link stands there, this path is passed over.
        VESK_ASSIGN(bool present, item_inside(to.disk / alias));
        if (!present) continue;
        auto taken = next.reverse_.find(local_path(moved_cloud, alias));
        if (taken != next.reverse_.end() && taken->second != last_of(cloud))
            return std::unexpected(commands::cli_err(MOVED_ONTO_TAKEN));
        // The new path may already have a different alias. If that alias also has an item in the
        // folder, two items would stand for one cloud path, so this fails; otherwise its mirror
        // entry is erased before the alias is replaced.
        if (existing != next.forward_.end()) {
            VESK_ASSIGN(bool other, item_inside(to.disk / existing->second));
            if (other) return std::unexpected(commands::cli_err(BOTH_ALIASES_PRESENT));
            next.reverse_.erase(local_path(moved_cloud, existing->second));
        }
        // The entry for the old path is left in the map. for_current drops it once the listing,
        // the anchor and the disk no longer know that path.
        next.insert(moved_cloud, alias);
    }
    if (next.forward_ == forward_) return false;
    // This set's own text is the expected value, so the write succeeds only on top of the aliases
    // that the moves were worked out from. This object itself stays unchanged; true means that the
    // stored map is now newer than it.
    VESK_TRY(next.persist(anchor, stored_text()));
    return true;
}

}  // namespace vesk::local_names
