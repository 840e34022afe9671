#include "commands/names.h"

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "commands/publisher.h"
#include "commands/upload_scan.h"
#include "platform/dir_handle.h"
#include "settle.h"
#include "text.h"
#include "transfer/pages.h"
#include "listing_flags.h"

namespace vesk::names {

namespace fs = std::filesystem;
using commands::WalkEntry;

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t ONES = 0x0101010101010101ULL;

bool pure_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & HIGH_BITS) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

icu::UnicodeString nfc_of(std::string_view name) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) return text;
    icu::UnicodeString normal = normalizer->normalize(text, status);
    return U_FAILURE(status) ? text : normal;
}

std::string utf8_of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::size_t depth_of(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string_view last_component(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The deepest path of `set` that is `path` or one of its ancestors.
std::optional<std::string> deepest_in(const std::set<std::string>& set, std::string_view path) {
    std::string_view p = path;
    for (;;) {
        if (set.contains(std::string(p))) return std::string(p);
        std::size_t slash = p.rfind('/');
        if (slash == std::string_view::npos) return std::nullopt;
        p = p.substr(0, slash);
    }
}

bool excluded_with_ancestors(const ignore::Rules& rules, std::string_view path, bool is_dir) {
    if (rules.excluded(path, is_dir)) return true;
    for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1))
        if (rules.excluded(path.substr(0, i), true)) return true;
    return false;
}

}  // namespace

std::string spelling_key(std::string_view name) {
    if (pure_ascii(name)) return text::ascii_lower(name);
    icu::UnicodeString text = nfc_of(name);
    text.toLower(icu::Locale::getRoot());
    return utf8_of(text);
}

std::string folded_key(std::string_view name) {
    if (pure_ascii(name)) return text::ascii_lower(name);
    icu::UnicodeString text = nfc_of(name);
    text.foldCase(U_FOLD_CASE_DEFAULT);
    return nfc(utf8_of(text));
}

std::string nfc(std::string_view name) {
    if (pure_ascii(name)) return std::string(name);
    return utf8_of(nfc_of(name));
}

Result<bool> is_same_observed_item(const fs::path& root, const WalkEntry& item, const fs::path& path,
                                   const platform::FileMeta& meta) {
    VESK_ASSIGN(platform::FileMeta again, platform::lstat(item.disk_path(root)));
    if (again.is_symlink() || meta.is_symlink()) return false;
    if (item.is_dir != meta.is_dir() || item.is_dir != again.is_dir()) return false;
    if (commands::mtime_ns(again) != item.mtime_ns) return false;
    if (!item.is_dir) {
        if (!again.is_file() || !meta.is_file() || again.size != item.size) return false;
        VESK_ASSIGN(auto walked, commands::LocalFileVersion::from_path(item.disk_path(root)));
        VESK_ASSIGN(auto reached, commands::LocalFileVersion::from_path(path));
        return walked == reached;
    }
    if (!item.directory_key) return false;
    return commands::disk_directory_key(again) == item.directory_key &&
           commands::disk_directory_key(meta) == item.directory_key;
}

// ---- case alignment ----

namespace {

// Whether the listed entry is still what this device last agreed on at its path, so that the local
// item of another spelling in its place is this device's own change (a re-spelling, a file
// removed), which the round publishes. A listed folder in the place of a local file is never
// that: the download pass makes the folder.
bool still_as_agreed(const anchor::Row* agreed, const commands::CloudEntry& entry, const WalkEntry& item) {
    if (!agreed) return false;
    if (entry.is_dir()) return agreed->kind() == "dir" && item.is_dir;
    const auto digest = agreed->weave_digest();
    return entry.is_file() && agreed->kind() == "file" && digest && digest == entry.weave_digest;
}

// The whole-body digests of agreed rows and listed weaves, the catalog read once when first asked.
class Wholes {
public:
    explicit Wholes(const AgreedState& state) : state_(state) {}

    // The agreed body of a file row (`commands::common_whole`).
    Result<std::optional<std::string>> agreed(const anchor::Row& row) {
        VESK_TRY(load());
        return commands::common_whole(&row, *catalog_);
    }
    // The body of a listed weave: the catalog's, else the server's.
    Result<std::optional<std::string>> listed(std::string_view digest) {
        VESK_TRY(load());
        if (auto outline = catalog_->outline(digest)) return outline->whole;
        VESK_ASSIGN(json::Value weave, state_.client.get_weave(digest));
        return json::text_member(weave, "whole");
    }
    // Whether the listed file holds the body agreed in `row`.
    Result<bool> same_body(const anchor::Row& row, const commands::CloudEntry& entry) {
        if (row.kind() != "file" || !entry.is_file() || !entry.weave_digest) return false;
        if (row.weave_digest() == entry.weave_digest) return true;
        VESK_ASSIGN(auto mine, agreed(row));
        if (!mine) return false;
        VESK_ASSIGN(auto theirs, listed(*entry.weave_digest));
        return theirs && text::equal_ignore_ascii_case(*mine, *theirs);
    }

private:
    Status load() {
        if (catalog_) return {};
        VESK_ASSIGN(commands::Catalog catalog, commands::load_catalog(state_.catalog_path));
        catalog_ = std::move(catalog);
        return {};
    }

    const AgreedState& state_;
    std::optional<commands::Catalog> catalog_;
};

// Whether the listed item at `to` is the agreed item of the walked one under another spelling: a
// file whose listed body is its agreed body, or a folder below which an agreed file is listed
// under the new spelling with its agreed body.
Result<bool> agreed_item_respelt(Wholes& wholes, const AnchorByPath& anchor_by_path, const CloudEntries& cloud_by_path,
                                 const WalkEntry& item, std::string_view to, const commands::CloudEntry& entry) {
    auto row = anchor_by_path.find(item.path);
    if (row == anchor_by_path.end() || row->kind() != (item.is_dir ? "dir" : "file")) return false;
    if (!item.is_dir) return wholes.same_body(*row, entry);
    const std::string below = item.path.str() + "/";
    for (const anchor::Row& agreed : anchor_by_path) {
        const std::string_view path = agreed.path();
        if (agreed.kind() != "file" || !path.starts_with(below)) continue;
        auto twin = cloud_by_path.find(std::string(to).append(path.substr(item.path.size())));
        if (twin == cloud_by_path.end()) continue;
        VESK_ASSIGN(bool same, wholes.same_body(agreed, twin->second));
        if (same) return true;
    }
    return false;
}

// The agreed rows of a local item that now carries the server's spelling `to` (its own row for a
// file, and the rows below it) move to that spelling, so that what changed here since stays a
// change of the same item; a file row whose listed weave holds its agreed body takes that weave's
// digest. A folder's own row stays: the local folder moves find it by its directory key.
Status carry_agreed_rows(const AgreedState& state, Wholes& wholes, AnchorByPath& anchor_by_path,
                         const CloudEntries& cloud_by_path, const WalkEntry& item, std::string_view to) {
    std::vector<anchor::Entry> carried;
    std::vector<std::string> old_paths;
    const std::string below = item.path.str() + "/";
    for (const anchor::Row& row : anchor_by_path) {
        const std::string_view path = row.path();
        if (!(path == item.path && !item.is_dir) && !path.starts_with(below)) continue;
        std::string moved = std::string(to).append(path.substr(item.path.size()));
        if (anchor_by_path.contains(moved)) continue;
        anchor::Entry entry = row.entry();
        auto listed = cloud_by_path.find(moved);
        if (listed != cloud_by_path.end()) {
            VESK_ASSIGN(bool same, wholes.same_body(row, listed->second));
            if (same) entry.weave_digest = listed->second.weave_digest;
        }
        entry.path = std::move(moved);
        carried.push_back(std::move(entry));
        old_paths.emplace_back(path);
    }
    if (carried.empty()) return {};
    VESK_TRY(state.store.upsert_many(carried));
    VESK_TRY(state.store.remove_many(old_paths));
    // The old paths came in path order.
    anchor_by_path.erase_if([&old_paths](const anchor::Row& row) {
        return std::binary_search(old_paths.begin(), old_paths.end(), row.path());
    });
    anchor_by_path.merge(carried);
    return {};
}

}  // namespace

Result<bool> align_remote_spelling(commands::SyncRoot& root, const ignore::Rules& rules,
                                   const std::vector<WalkEntry>& walked, const CloudEntries& cloud_by_path,
                                   AnchorByPath& anchor_by_path, const AgreedState* agreed_state,
                                   std::string_view device) {
    if (cloud_by_path.empty()) return false;
    commands::PathCursor listed(cloud_by_path);  // the walk is in path order
    if (std::all_of(walked.begin(), walked.end(), [&](const WalkEntry& w) { return listed.contains(w.path); }))
        return false;

    std::set<std::string_view> walked_paths;
    for (const auto& w : walked) walked_paths.insert(w.path);
    std::vector<std::pair<std::string_view, const commands::CloudEntry*>> candidates;
    for (const auto& [path, entry] : cloud_by_path)
        if (!walked_paths.contains(path)) candidates.emplace_back(path, &entry);
    if (candidates.empty()) return false;

    std::unordered_map<std::string, std::vector<const WalkEntry*>> groups;
    for (const auto& w : walked)
        if (!cloud_by_path.contains(w.path)) groups[folded_key(w.path)].push_back(&w);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return depth_of(a.first) < depth_of(b.first); });

    auto logical = [&root](const fs::path& p) { return root.logical(p); };
    std::optional<Wholes> wholes;
    if (agreed_state) wholes.emplace(*agreed_state);
    bool renamed = false;
    for (const auto& [path, entry] : candidates) {
        auto group = groups.find(folded_key(path));
        if (group == groups.end() || group->second.size() != 1) continue;
        const WalkEntry& item = *group->second.front();
        // A name this device has never seen, spelt elsewhere for an item of the local one's kind,
        // re-spells that very item. Any other listed item whose name a local item of another
        // spelling holds on this volume (an item of the other kind, or one changed elsewhere
        // while re-spelt here) takes an alias, and both are kept.
        auto agreed_it = anchor_by_path.find(std::string(path));
        const anchor::Row* agreed = agreed_it == anchor_by_path.end() ? nullptr : &*agreed_it;
        const bool respell = !agreed && entry->is_dir() == item.is_dir;
        const bool same_name =
            fs::path(item.disk_path(root.root)).has_filename() && fs::path(item.disk_path(root.root)).filename().native() == last_component(path);
        if (same_name && respell) continue;  // the difference lies in a folder above, a candidate of its own
        if (!respell && (!agreed_state || still_as_agreed(agreed, *entry, item))) continue;

        VESK_ASSIGN(fs::path target, root.join(path));
        auto meta = platform::lstat(target);
        if (!meta) {
            if (meta.error().kind() != ErrorKind::NotFound) return std::unexpected(std::move(meta).error());
            // On this volume the two spellings are two names: the local item takes the server's
            // spelling only when the server's item is the agreed one re-spelt.
            if (!respell || !agreed_state) continue;
            // A listed folder above that this device keeps as another item (an aliased twin not
            // made here yet) makes the listed item a different one: the download pass brings it.
            auto above = platform::lstat(target.parent_path());
            if (!above) {
                if (above.error().kind() != ErrorKind::NotFound) return std::unexpected(std::move(above).error());
                continue;
            }
            if (!above->is_dir()) continue;
            VESK_ASSIGN(bool respelt, agreed_item_respelt(*wholes, anchor_by_path, cloud_by_path, item, path, *entry));
            if (!respelt) continue;
            VESK_TRY(commands::check_conflict_filters(root, item, target, rules));
            VESK_TRY(root.check());
            VESK_ASSIGN(fs::path current, root.join(item.path));
            VESK_ASSIGN(auto now, platform::lstat(current));
            VESK_ASSIGN(bool unchanged, is_same_observed_item(root.root, item, current, now));
            if (!unchanged) return std::unexpected(commands::local_file_changed(item.path));
            VESK_TRY(settle::move_new_entry(current, target));
            VESK_TRY(carry_agreed_rows(*agreed_state, *wholes, anchor_by_path, cloud_by_path, item, path));
            renamed = true;
            continue;
        }
        VESK_ASSIGN(bool same, is_same_observed_item(root.root, item, target, *meta));
        if (!same) continue;
        if (!respell) {
            // The alias goes to the first listed component that the local item spells otherwise:
            // the item itself, or the folder above it that was re-spelt here.
            std::string_view aliased = path;
            if (same_name) {
                std::string_view mine = item.path;
                std::size_t end = 0;
                for (;;) {
                    std::size_t next = path.find('/', end);
                    std::size_t len = next == std::string_view::npos ? path.size() : next;
                    bool differs = mine.substr(0, len) != path.substr(0, len) || (mine.size() > len && mine[len] != '/');
                    if (differs || next == std::string_view::npos) {
                        aliased = path.substr(0, len);
                        break;
                    }
                    end = next + 1;
                }
                if (aliased == path || root.names().aliases().contains(std::string(aliased))) continue;
            }
            std::string_view parent = parent_of(aliased);
            VESK_TRY(root.add_alias(agreed_state->store, aliased, [&](const std::string& key) {
                for (const auto& [other, e] : cloud_by_path)
                    if (parent_of(other) == parent && folded_key(root.names().visible(other)) == key) return true;
                return false;
            }));
            continue;
        }

        fs::path detour = settle::eddy_path_unreserved(item.disk_path(root.root), device, cloud_by_path, logical);
        VESK_TRY(commands::check_conflict_filters(root, item, target, rules));
        VESK_TRY(commands::check_conflict_filters(root, item, detour, rules));
        VESK_TRY(root.check());

        VESK_ASSIGN(fs::path current, root.join(item.path));
        VESK_ASSIGN(auto recheck, platform::lstat(target));
        VESK_ASSIGN(bool still, is_same_observed_item(root.root, item, target, recheck));
        if (!still) return std::unexpected(commands::local_file_changed(item.path));

        // Through the parents, opened from the folder without following a link.
        VESK_ASSIGN(auto here, root.open_parent(item.path));
        VESK_ASSIGN(auto there, root.open_parent(path));
        const auto& [dir, name] = here;
        const std::string detour_name = detour.filename().native();
        auto move = [&](const platform::DirHandle& from, std::string_view a, const platform::DirHandle& to,
                        std::string_view b) {
            return settle::move_new_entry_at(from, a, to, b, fmt::format("{} -> {}", current.native(), target.native()));
        };
        VESK_TRY(move(dir, name, dir, detour_name));
        // Under the detour name the item would look like a new local item to the next round:
        // whatever stops the rename half way puts it back first.
        if (auto guard = root.check(); !guard) {
            (void)move(dir, detour_name, dir, name);
            return std::unexpected(std::move(guard).error());
        }
        if (auto forward = move(dir, detour_name, there.first, there.second); !forward) {
            (void)move(dir, detour_name, dir, name);
            return std::unexpected(std::move(forward).error());
        }
        if (agreed_state)
            VESK_TRY(carry_agreed_rows(*agreed_state, *wholes, anchor_by_path, cloud_by_path, item, path));
        renamed = true;
    }
    return renamed;
}

// ---- retiring replaced entries ----

Result<bool> retire_replaced_entries(commands::SyncRoot& root, const ignore::Rules& rules,
                                     const std::vector<WalkEntry>& walked, const AnchorByPath& anchor_by_path,
                                     const listing::ListingView& listing, const transfer::Client& client,
                                     std::string_view channel) {
    const ListingFlags flags = ListingFlags::of(listing.head());
    if (!flags.tree_deletes || !flags.attempts) return false;

    std::set<std::string> replaced;
    std::map<std::string, const WalkEntry*> replaced_items;
    commands::PathCursor agreed_rows(anchor_by_path);  // the walk is in path order
    for (const auto& w : walked) {
        auto a = agreed_rows.find(w.path);
        if (a == anchor_by_path.end()) continue;
        const anchor::Row& agreed = *a;
        bool changed = (agreed.kind() == "file" && w.is_dir) ||
                       (agreed.kind() == "dir" && agreed.directory_identity() && !w.is_dir);
        if (!changed || rules.excluded(w.path, agreed.kind() == "dir")) continue;
        replaced.insert(w.path.str());
        replaced_items.emplace(w.path, &w);
    }
    if (replaced.empty()) return false;

    const std::string* base = json::string_member(listing.head(), "id");
    if (!base) return false;
    if (!listing.has_entry_array()) return std::unexpected(commands::cli_err(MISSING_ENTRIES));

    // Each entry's path, viewed in the listing (which outlives this call).
    std::set<std::string> blocked;
    std::vector<std::string_view> entry_paths;
    entry_paths.reserve(listing.size());
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const listing::ListingView::Texts e = listing.texts(i);
        if (!e.path) return std::unexpected(commands::cli_err(ENTRY_WITHOUT_PATH));
        const std::string_view path = *e.path;
        entry_paths.push_back(path);
        auto q = deepest_in(replaced, path);
        if (!q) continue;
        const std::optional<std::string_view>& kind = e.kind;
        auto agreed = anchor_by_path.find(path);
        bool recorded = kind && agreed != anchor_by_path.end() && *kind == agreed->kind();
        if (recorded && agreed->kind() != "dir") recorded = e.weave_digest && agreed->weave_digest() == *e.weave_digest;
        if (recorded) recorded = !excluded_with_ancestors(rules, path, *kind == "dir");
        if (!recorded) blocked.insert(*q);
    }
    std::set<std::string> retiring;
    for (const auto& q : replaced)
        if (!blocked.contains(q)) retiring.insert(q);
    if (retiring.empty()) return false;

    VESK_ASSIGN(std::string cloud_root, client.channel_cloud_path(channel));

    // The entries kept go out as the listing wrote them.
    transfer::pages::EntryTexts kept;
    std::vector<std::string> directories;
    bool any_retired = false;
    std::string text;
    for (std::size_t i = 0; i < entry_paths.size(); ++i) {
        const std::string_view path = entry_paths[i];
        if (deepest_in(retiring, path)) {
            any_retired = true;
            if (listing.text(i, listing::Name::Kind) == "dir") directories.emplace_back(path);
        } else {
            text.clear();
            listing.append_text(i, text);
            kept.push_back(text, path.size());
        }
    }
    if (any_retired) {
        VESK_TRY(root.check());
        std::vector<WalkEntry> snapshot;
        for (const auto& q : retiring) snapshot.push_back(*replaced_items.at(q));
        VESK_TRY(commands::check_upload_snapshot(root.root, snapshot));
        commands::emit_phase("publish", RETIRE_PHASE_DETAIL);
        VESK_ASSIGN(std::string token, commands::attempt_token());
        VESK_ASSIGN(transfer::pages::PreparedEntries prepared,
                    transfer::pages::prepare_current_entries(client, channel, token, std::move(kept)));
        VESK_TRY(client.commit_prepared_entries(channel, *base, std::move(prepared), token, directories, {}));
    }

    static constexpr int SLEEPS_MS[] = {0, 100, 250, 500, 1000};
    std::set<std::string> pending = std::move(retiring);
    for (int ms : SLEEPS_MS) {
        if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        VESK_TRY(root.check());
        for (auto it = pending.begin(); it != pending.end();) {
            VESK_ASSIGN(bool exists, client.drive_path_exists(cloud_root, *it));
            it = exists ? std::next(it) : pending.erase(it);
        }
        if (pending.empty()) return true;
    }
    return std::unexpected(commands::cli_err(RETIRE_PENDING));
}

// ---- unchanged before replacement ----

Result<bool> unchanged_before_replacement(const commands::SyncRoot& root, const WalkEntry& entry,
                                          const AnchorByPath& anchor_by_path, const commands::Catalog& catalog,
                                          const ignore::Rules& rules) {
    std::vector<fs::path> stack{entry.disk_path(root.root)};
    while (!stack.empty()) {
        fs::path disk = std::move(stack.back());
        stack.pop_back();
        VESK_TRY(root.check_cancelled());
        std::string cloud = root.logical(disk);
        auto agreed_it = anchor_by_path.find(cloud);
        if (agreed_it == anchor_by_path.end()) return false;
        const anchor::Row& agreed = *agreed_it;
        VESK_ASSIGN(platform::FileMeta meta, platform::lstat(disk));
        if (meta.is_symlink() || rules.excluded(cloud, meta.is_dir())) return false;
        if (meta.is_dir()) {
            const auto identity = agreed.directory_identity();
            if (agreed.kind() != "dir" || !identity || commands::disk_directory_key(meta) != identity)
                return false;
            VESK_ASSIGN(auto dir, platform::DirHandle::open(disk));
            VESK_ASSIGN(auto children, dir.entries());
            for (const auto& child : children) stack.push_back(disk / child.name);
        } else if (meta.is_file()) {
            if (agreed.kind() != "file" || meta.size != agreed.size()) return false;
            auto whole = commands::common_whole(&agreed, catalog);
            if (!whole) return false;
            VESK_ASSIGN(commands::ObservedFile observed,
                        commands::observe_file(disk, cloud, static_cast<std::uint64_t>(commands::mtime_ns(meta)),
                                               meta.size));
            if (!text::equal_ignore_ascii_case(observed.whole, *whole)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace vesk::names
