// The exchange steps of a round.
#include <fmt/format.h>

#include <cerrno>
#include <set>

#include "commands/catalog.h"
#include "commands/directory_exchanges.h"
#include "commands/directory_moves.h"
#include "commands/local_names.h"
#include "commands/open_edits.h"
#include "commands/priority.h"
#include "settle.h"
#include "listing_flags.h"

namespace vesk::directory_exchanges {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STILL_MOVING = "两个文件夹的位置仍在变化，正在等待确认原来的父文件夹";
constexpr std::string_view RECORD_MISMATCH = "本地目录交换记录与绑定版本不符，已保留原件";
constexpr std::string_view UNKNOWN_STATE = "云端返回了未知的目录交换状态";
constexpr std::string_view REPLACED = "原目录已被其他项目替换，请核对同步位置";
constexpr std::string_view THIRD_ITEM = "目录交换期间出现了另外一个本地项目，已保留现场供核对";

std::unexpected<Error> recheck() { return fail(priority::recheck()); }

// `path` lies strictly below `base`.
bool below(std::string_view path, std::string_view base) {
    return path.size() > base.size() && directory_moves::under(path, base);
}

bool related(std::string_view a, std::string_view b) { return directory_moves::under(a, b) || directory_moves::under(b, a); }

// The exchange another device made, when the listing carries one on top of the local head.
struct Received {
    PathPair paths;
    std::string head;
};

std::optional<Received> received_exchange(const listing::ListingView& view, std::string_view head) {
    const json::Value& listing = view.head();
    if (!listing.is_object()) return std::nullopt;
    auto it = listing.find("directoryExchange");
    if (it == listing.end() || !it->is_object()) return std::nullopt;
    auto remote = it->find("head");
    auto paths = it->find("paths");
    auto base = it->find("base");
    if (remote == it->end() || !remote->is_string() || !transfer::is_lower_hex64(remote->get_ref<const std::string&>()))
        return std::nullopt;
    if (paths == it->end() || !paths->is_array() || paths->size() != 2 || !(*paths)[0].is_string() ||
        !(*paths)[1].is_string())
        return std::nullopt;
    if (base == it->end() || !base->is_string() || base->get_ref<const std::string&>() != head) return std::nullopt;
    Received out{{(*paths)[0].get<std::string>(), (*paths)[1].get<std::string>()}, remote->get<std::string>()};
    // Two folders one inside the other cannot trade places: placing them would park the outer
    // one under the stage name for good. No server sends that; such a listing is not followed.
    if (out.paths.first != out.paths.second && related(out.paths.first, out.paths.second)) return std::nullopt;
    // The state directory (in whatever spelling) and the engine's temporary names are never the
    // user's folders: an exchange naming one is not followed.
    if (commands::engine_private_path(out.paths.first) || commands::engine_private_path(out.paths.second))
        return std::nullopt;
    return out;
}

// The current directory keys of the two folders.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> current_keys(const commands::SyncRoot& root,
                                                                                      const PathPair& paths) {
    VESK_ASSIGN(fs::path first, root.join(paths.first));
    VESK_ASSIGN(fs::path second, root.join(paths.second));
    VESK_ASSIGN(std::optional<std::string> k1, read_key(first));
    VESK_ASSIGN(std::optional<std::string> k2, read_key(second));
    return std::pair{std::move(k1), std::move(k2)};
}

// Both folders stand where they were when the intent was stored.
Result<bool> back_in_place(const commands::SyncRoot& root, const Intent& intent) {
    VESK_ASSIGN(auto keys, current_keys(root, intent.paths));
    return keys.first == intent.witnesses.first && keys.second == intent.witnesses.second;
}

// Clears the stored intent (only while it is still exactly `text`) and asks for another attempt.
Status cancel_and_recheck(anchor::Anchor& anchor, std::string_view text) {
    VESK_TRY(anchor.cancel_directory_exchange(text));
    return recheck();
}

// The swap failures after which the exchange is made by plain moves.
bool cannot_swap(const Error& e) {
    if (e.kind() == ErrorKind::Unsupported) return true;
    std::optional<int> err = e.raw_os_error();
    // ENOTSUP and EOPNOTSUPP are one number here; EINVAL is how Linux says a file system cannot
    // exchange entries.
    return err && (*err == ENOTSUP || *err == EOPNOTSUPP || *err == ENOTEMPTY || *err == EINVAL);
}

Status flush_parents(const fs::path& a, const fs::path& b) {
    VESK_TRY(open_edits::sync_dir(a.parent_path()));
    if (commands::path_components(a.parent_path()) != commands::path_components(b.parent_path()))
        VESK_TRY(open_edits::sync_dir(b.parent_path()));
    return {};
}

// The entry at `path` (a final link not followed); none when nothing is there.
Result<std::optional<platform::FileMeta>> entry_at(const fs::path& path) {
    auto meta = platform::lstat(path);
    if (meta) return std::optional<platform::FileMeta>(std::move(*meta));
    if (meta.error().kind() == ErrorKind::NotFound) return std::optional<platform::FileMeta>{};
    return fail(std::move(meta).error());
}

// What stands at the stage name: nothing, a folder's key, or (anything but a folder) an empty key
// that matches no witness.
Result<std::optional<std::string>> stage_key(const fs::path& stage) {
    VESK_ASSIGN(std::optional<platform::FileMeta> meta, entry_at(stage));
    if (!meta) return std::optional<std::string>{};
    if (!meta->is_dir()) return std::optional<std::string>("");
    return std::optional<std::string>(commands::disk_directory_key(*meta).value_or(""));
}

std::string_view device_of(std::string_view identity) { return identity.substr(0, identity.find(':')); }

}  // namespace

Status require_supported(const AnchorByPath& anchor_by_path, const std::vector<commands::WalkEntry>& walked,
                         const listing::ListingView& listing) {
    const ListingFlags flags = ListingFlags::of(listing);
    const bool exchanges = flags.exchanges;
    if (exchanges && flags.cross_parent_exchanges) return {};
    for (const PathPair& pair : candidates(anchor_by_path, walked, true)) {
        if (!exchanges || parent_of(pair.first) != parent_of(pair.second))
            return fail(commands::cli_err(fmt::format(
                "当前服务还不能同步这次文件夹互换。将本地“{}”和“{}”换回原位后会自动继续，两个目录里的编辑均已保留",
                pair.first, pair.second)));
    }
    return {};
}

Result<std::optional<std::string>> read_key(const fs::path& path) {
    VESK_ASSIGN(std::optional<platform::FileMeta> meta, entry_at(path));
    if (!meta) return std::optional<std::string>{};
    if (!meta->is_dir()) return fail(ErrorKind::Other, std::string(REPLACED));
    return commands::disk_directory_key(*meta);
}

Status place_received(const std::tuple<fs::path, fs::path, fs::path>& disks, const PathPair& witnesses,
                      const std::tuple<const commands::SyncRoot&, const AnchorByPath&, std::string_view,
                                       std::string_view>& cloud) {
    const auto& [a, b, stage] = disks;
    const auto& [w1, w2] = witnesses;
    const auto& [root, anchor_by_path, first, second] = cloud;
    if (!a.has_parent_path() || a.parent_path() == a) return fail(ErrorKind::Other, "缺少目录的父级");
    if (!b.has_parent_path() || b.parent_path() == b) return fail(ErrorKind::Other, "缺少目标目录的父级");
    if (device_of(w1) != device_of(w2) || !settle::same_volume(a.parent_path(), b.parent_path()))
        return fail(ErrorKind::Other, "两个文件夹位于不同磁盘，已保留原位");

    // The moves go through the two parents, opened from the folder without following a link: a
    // parent swapped for a link meanwhile cannot send a folder elsewhere.
    VESK_ASSIGN(auto first_place, root.open_parent(first));
    VESK_ASSIGN(auto second_place, root.open_parent(second));
    const auto& [pa, na] = first_place;
    const auto& [pb, nb] = second_place;
    const std::string ns = stage.filename().native();
    const std::string context = fmt::format("{} <-> {}", a.native(), b.native());
    bool swap_allowed = true;
    for (int pass = 0; pass < 5; ++pass) {
        VESK_TRY(root.check());
        VESK_ASSIGN(bool first_parent, directory_moves::same_parent(root, anchor_by_path, first));
        VESK_ASSIGN(bool second_parent, directory_moves::same_parent(root, anchor_by_path, second));
        if (!first_parent || !second_parent) return fail(ErrorKind::Other, "原来的父文件夹已移动");
        VESK_ASSIGN(std::optional<std::string> ka, read_key(a));
        VESK_ASSIGN(std::optional<std::string> kb, read_key(b));
        VESK_ASSIGN(std::optional<std::string> ks, stage_key(stage));

        if (ka == w2 && kb == w1 && !ks) return flush_parents(a, b);
        if (ka == w1 && kb == w2 && !ks) {
            if (swap_allowed) {
                auto swapped = open_edits::exchange_entries_at(pa, na, pb, nb, context);
                if (swapped) continue;
                if (!cannot_swap(swapped.error())) return fail(std::move(swapped).error());
                swap_allowed = false;
            }
            VESK_TRY(settle::move_new_entry_at(pa, na, pa, ns, context));
        } else if (!ka && kb == w2 && ks == w1) {
            VESK_TRY(settle::move_new_entry_at(pb, nb, pa, na, context));
        } else if (ka == w2 && !kb && ks == w1) {
            VESK_TRY(settle::move_new_entry_at(pa, ns, pb, nb, context));
        } else {
            return fail(ErrorKind::Other, std::string(THIRD_ITEM));
        }
        VESK_TRY(flush_parents(a, b));
    }
    return fail(ErrorKind::Other, "本地目录持续变化，请稍后重新同步");
}

Result<std::map<std::string, std::string>> name_manifests(const AnchorByPath& anchor_by_path,
                                                          const transfer::Client& client, const fs::path& state_dir,
                                                          std::string_view first, std::string_view second) {
    const fs::path catalog_path = state_dir / commands::CATALOG_FILE;
    VESK_ASSIGN(commands::Catalog catalog, commands::load_catalog(catalog_path));

    std::vector<std::pair<std::string, std::string>> moved;  // (weave digest, new path)
    for (const anchor::Row& entry : anchor_by_path) {
        const std::string_view path = entry.path();
        const auto digest = entry.weave_digest();
        if (entry.kind() != "file" || !digest) continue;
        if (below(path, first))
            moved.emplace_back(digest->str(), std::string(second).append(path.substr(first.size())));
        else if (below(path, second))
            moved.emplace_back(digest->str(), std::string(first).append(path.substr(second.size())));
    }

    std::set<std::string> missing;
    for (const auto& [digest, path] : moved)
        if (!catalog.contains(digest)) missing.insert(digest);
    if (!missing.empty()) {
        std::vector<std::string> ids(missing.begin(), missing.end());
        VESK_ASSIGN(std::vector<json::Value> fetched, client.get_weaves(ids));
        for (json::Value& weave : fetched) {
            VESK_ASSIGN(std::string id, commands::string_field(weave, "id"));
            std::optional<std::string> own = commands::catalog_entry_digest(weave);
            if (!own || *own != id) return fail(commands::cli_err("云端清单校验失败，已保留本地目录记录"));
            catalog.insert_or_assign(std::move(id), weave);
        }
    }

    std::map<std::string, std::string> renamed;
    for (const auto& [digest, path] : moved) {
        std::optional<json::Value> found = catalog.find(digest);
        if (!found) return fail(commands::cli_err("原文件清单尚未恢复"));
        json::Value copy = std::move(*found);
        copy["path"] = path;
        std::optional<std::string> own = commands::catalog_entry_digest(copy);
        if (!own) return fail(commands::cli_err("原文件清单字段缺失"));
        copy["id"] = *own;
        catalog.insert_or_assign(*own, copy);
        renamed.insert_or_assign(path, *own);
    }
    if (!renamed.empty()) VESK_TRY(commands::save_catalog(catalog_path, catalog));
    return renamed;
}

Status reconcile(commands::SyncRoot& root, const AnchorByPath& anchor_by_path,
                 const std::vector<commands::WalkEntry>& walked, anchor::Anchor& anchor,
                 const transfer::Client& client, std::string_view channel,
                 const listing::ListingView& listing, const fs::path& state_dir, bool receive_only) {
    VESK_ASSIGN(std::optional<std::string> head, anchor.directory_head());
    if (!head) return {};
    VESK_ASSIGN(std::optional<std::string> text, anchor.meta_get(anchor::DIRECTORY_EXCHANGE_PENDING));
    // A receive-only run changes nothing: a stored intent, whatever its state, waits for the full
    // round, which resumes, refuses or drops it.
    if (text && receive_only) return recheck();

    if (!text) {
        // What to exchange: one received from another device, else the first local swap.
        const bool across = ListingFlags::of(listing).cross_parent_exchanges;
        std::optional<Received> received = received_exchange(listing, *head);
        PathPair paths;
        // A folder reached through a local alias (its own name or a parent's) is not exchanged.
        // The alias stays for as long as its twin is listed, so waiting would change nothing: such
        // a swap, sent or received, is synced by path like any other change, and the other pairs
        // still go on.
        auto aliased = [&](const PathPair& pair) {
            return root.names().disk(pair.first) != pair.first || root.names().disk(pair.second) != pair.second;
        };
        // Nor is one whose parent folder is not the recorded one any more (the user moved or
        // replaced it): nothing but a round by path records the parent where it stands now.
        auto parents_in_place = [&](const PathPair& pair) -> Result<bool> {
            VESK_ASSIGN(bool first, directory_moves::same_parent(root, anchor_by_path, pair.first));
            if (!first) return false;
            return directory_moves::same_parent(root, anchor_by_path, pair.second);
        };
        if (received) {
            if (aliased(received->paths)) return {};
            VESK_ASSIGN(bool in_place, parents_in_place(received->paths));
            if (!in_place) return {};
            paths = received->paths;
        } else {
            std::vector<PathPair> pairs = candidates(anchor_by_path, walked, across);
            std::erase_if(pairs, aliased);
            std::optional<PathPair> chosen;
            for (const PathPair& pair : pairs) {
                VESK_ASSIGN(bool in_place, parents_in_place(pair));
                if (in_place) {
                    chosen = pair;
                    break;
                }
            }
            if (!chosen) return {};
            paths = std::move(*chosen);
        }
        if (receive_only) return recheck();

        if (paths.first == paths.second || (!across && parent_of(paths.first) != parent_of(paths.second)))
            return fail(commands::cli_err(STILL_MOVING));

        auto e1 = anchor_by_path.find(paths.first);
        auto e2 = anchor_by_path.find(paths.second);
        if (e1 == anchor_by_path.end() || e2 == anchor_by_path.end() || !e1->directory_identity() ||
            !e2->directory_identity())
            return {};
        const std::string w1 = e1->directory_identity()->str();
        const std::string w2 = e2->directory_identity()->str();
        VESK_ASSIGN(auto keys, current_keys(root, paths));
        const bool swapped = keys.first == w2 && keys.second == w1;
        const bool unchanged = keys.first == w1 && keys.second == w2;

        if (swapped || (received && unchanged)) {
            Intent intent{*head, received ? std::optional<std::string>(received->head) : std::nullopt, paths, {w1, w2},
                          settle::temp_name()};
            std::string stored = intent.to_text();
            VESK_ASSIGN(bool written, anchor.meta_compare_set(anchor::DIRECTORY_EXCHANGE_PENDING, std::nullopt, stored));
            if (!written) return recheck();
            text = std::move(stored);
        } else if (received) {
            // A local swap of the same folders stands in the way: the user has to undo it.
            for (const PathPair& pair : candidates(anchor_by_path, walked, true)) {
                for (const std::string* mine : {&pair.first, &pair.second})
                    if (related(*mine, paths.first) || related(*mine, paths.second))
                        return fail(commands::cli_err(fmt::format(
                            "另一台设备已移动了相关目录。将本地“{}”和“{}”换回原位后会自动继续同步", pair.first,
                            pair.second)));
            }
            // Neither swapped nor unchanged here (one of them removed or replaced, say): the
            // exchange cannot be placed, and waiting would not change that. The round goes on by
            // path, where the held-edit guards keep every local file that is still needed.
            return {};
        } else {
            return recheck();
        }
    }

    // The stored intent, resumed from its exact text.
    VESK_ASSIGN(Intent intent, Intent::parse(*text));
    if (intent.base != *head) {
        // Recorded on top of a head the binding has since left: nothing can be resumed. With both
        // folders where they were when it was stored, it is dropped; otherwise it stays for the
        // user to see.
        VESK_ASSIGN(bool in_place, back_in_place(root, intent));
        if (in_place) return cancel_and_recheck(anchor, *text);
        return fail(commands::cli_err(RECORD_MISMATCH));
    }
    if (!commands::is_staged_download(intent.stage)) return fail(commands::cli_err(RECORD_MISMATCH));

    std::string remote_head;
    if (!intent.remote) {
        VESK_ASSIGN(transfer::ExchangeReply reply,
                    client.exchange_directories(channel, intent.base, intent.paths.first, intent.paths.second));
        if (reply.state == "applied" && reply.head) {
            remote_head = *reply.head;
        } else if (reply.state == "pending") {
            return recheck();
        } else if (reply.state == "apply_prior") {
            // The server has moved past the base: its newer revisions have to be taken first, and
            // only the round by path takes them. Asking again would meet the same answer on every
            // attempt for good, so the swap is left to the round, which sends it as changes by path.
            VESK_TRY(anchor.cancel_directory_exchange(*text));
            return {};
        } else if (reply.state == "unconfirmed" || reply.state == "superseded" || reply.state == "path_limit") {
            VESK_ASSIGN(bool in_place, back_in_place(root, intent));
            if (in_place) return cancel_and_recheck(anchor, *text);
            std::string_view reason = reply.state == "path_limit" ? "交换后有路径超过云端长度限制" : "云端原目录身份已变化";
            return fail(commands::cli_err(fmt::format("{}，已保留“{}”和“{}”。将这两个本地文件夹换回原位后会自动继续同步",
                                                      reason, intent.paths.first, intent.paths.second)));
        } else {
            return fail(commands::cli_err(UNKNOWN_STATE));
        }
    } else {
        VESK_ASSIGN(fs::path a, root.join(intent.paths.first));
        VESK_ASSIGN(fs::path b, root.join(intent.paths.second));
        fs::path stage = a.parent_path() / intent.stage;
        VESK_TRY(place_received({a, b, stage}, intent.witnesses,
                                {root, anchor_by_path, intent.paths.first, intent.paths.second}));
        remote_head = *intent.remote;
    }

    VESK_ASSIGN(auto digests, name_manifests(anchor_by_path, client, state_dir, intent.paths.first, intent.paths.second));
    // The aliases of items below the two folders go along with their rows, in the same transaction.
    std::optional<anchor::Anchor::MetaChange> aliases;
    VESK_ASSIGN(std::optional<std::string> stored_aliases, anchor.meta_get(local_names::ALIASES_KEY));
    if (stored_aliases) {
        VESK_ASSIGN(std::optional<std::string> traded,
                    local_names::exchanged_aliases(*stored_aliases, intent.paths.first, intent.paths.second));
        if (traded)
            aliases = anchor::Anchor::MetaChange{std::string(local_names::ALIASES_KEY), std::move(*stored_aliases),
                                                 std::move(*traded)};
    }
    VESK_TRY(anchor.exchange_subtrees(intent.paths, intent.witnesses, *text, remote_head, digests, aliases));
    return recheck();
}

}  // namespace vesk::directory_exchanges
