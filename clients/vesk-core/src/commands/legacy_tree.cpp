#include "commands/legacy_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "commands/classify.h"
#include "commands/names.h"
#include "commands/publisher.h"
#include "platform/platform.h"
#include "text.h"
#include "transfer/pages.h"
#include "weave.h"
#include "listing_flags.h"

namespace vesk::legacy_tree {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t NAME_LIMIT = 255;
constexpr std::size_t PATH_LIMIT = 1024;
constexpr std::size_t EXTENSION_LIMIT = 40;

constexpr std::string_view PATH_TOO_LONG = "路径过长，无法为旧文件分配保留名称";
constexpr std::string_view NO_ENTRIES = "云端目录缺少条目";
constexpr std::string_view NO_SIZE = "旧版文件缺少大小";
constexpr std::string_view CANNOT_KEEP_BOTH = "旧同步记录中的文件与目录同名，当前连接尚不能安全保留两份";
constexpr std::string_view NO_VERSION = "缺少云端目录版本";
constexpr std::string_view NO_PATH = "云端条目缺少路径";
constexpr std::string_view UNKNOWN_KIND = "旧版重名条目的类型未知，已保留原目录";
constexpr std::string_view NO_MANIFEST = "旧版重名文件缺少有效的内容清单";
constexpr std::string_view NEW_NAME_EXCLUDED = "保留旧文件的新名称被排除，本次保留原目录";
constexpr std::string_view MANIFEST_MISMATCH = "旧版重名文件的内容清单不一致，已保留原目录";
constexpr std::string_view BODY_CHANGED = "网页与同步清单中的正文已变化，等待重新核对";
constexpr std::string_view NO_WHOLE = "旧版重名文件缺少正文校验值，已保留原目录";

using json::string_member;

std::optional<std::uint64_t> unsigned_member(const json::Value& entry, const char* member) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(member);
    if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Whether a candidate name is free on disk: missing, or a component on the way is no directory.
Result<bool> free_on_disk(const commands::SyncRoot& root, std::string_view candidate) {
    VESK_ASSIGN(fs::path disk, root.join(candidate));
    auto meta = platform::lstat(disk);
    if (meta) return false;
    if (meta.error().kind() == ErrorKind::NotFound || meta.error().kind() == ErrorKind::NotADirectory) return true;
    return fail(std::move(meta).error());
}

// One file of the old listing kept under its recovery name: the weave republished under that name
// and the entry that points at it.
Result<json::Value> republish(const json::Value& entry, const std::string& path, const ReservedKeys& reserved,
                              const std::map<std::string, std::string>& drive_digests, commands::SyncRoot& root,
                              const ignore::Rules& rules, const transfer::Client& client) {
    const std::string* listed = string_member(entry, "weave_digest");
    if (!listed || !text::is_hex64(*listed)) return fail(commands::cli_err(NO_MANIFEST));
    const std::string& digest = *listed;

    VESK_TRY(root.check());
    VESK_ASSIGN(std::string chosen, recovery_path(path, digest, reserved, root));
    if (rules.excluded(chosen, false)) return fail(commands::cli_err(NEW_NAME_EXCLUDED));

    VESK_ASSIGN(json::Value served, client.get_weave(digest));
    const std::string* id = string_member(served, "id");
    std::optional<std::uint64_t> size = unsigned_member(served, "size");
    if (!id || *id != digest || !size || unsigned_member(entry, "size") != size)
        return fail(commands::cli_err(MANIFEST_MISMATCH));

    VESK_ASSIGN(weave::Weave weave, weave::Weave::from_json(served));
    if (auto valid = weave.validate(); !valid) return fail(ErrorKind::Other, valid.error().message());
    // The web drive may spell its digest in upper case; both name the same body.
    auto drive = drive_digests.find(path);
    if (drive != drive_digests.end() && !text::equal_ignore_ascii_case(drive->second, weave.whole))
        return fail(commands::cli_err(BODY_CHANGED));
    if (!text::is_hex64(weave.whole)) return fail(commands::cli_err(NO_WHOLE));

    weave.path = chosen;
    VESK_ASSIGN(std::string republished, client.post_weave(weave));
    json::Value kept = entry;
    kept["path"] = chosen;
    kept["weave_digest"] = std::move(republished);
    return kept;
}

}  // namespace

Result<std::string> recovery_path(std::string_view cloud_path, std::string_view weave_digest,
                                  const ReservedKeys& reserved, const commands::SyncRoot& root) {
    std::size_t slash = cloud_path.rfind('/');
    std::string_view prefix = slash == std::string_view::npos ? std::string_view() : cloud_path.substr(0, slash + 1);
    std::string_view name = cloud_path.substr(prefix.size());

    std::string_view stem = name;
    std::string extension_part;
    if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        std::string_view extension = name.substr(dot + 1);
        if (!extension.empty()) extension_part = fmt::format(".{}", text::cut_utf8(extension, EXTENSION_LIMIT));
    }

    // The parent prefix is counted in bytes, so the whole path stays within the limit in bytes.
    std::size_t budget = std::min(NAME_LIMIT, prefix.size() >= PATH_LIMIT ? 0 : PATH_LIMIT - prefix.size());
    std::string_view short_digest = weave_digest.substr(0, 10);
    for (std::uint64_t n = 0;; ++n) {
        std::string counter = n == 0 ? std::string() : fmt::format("-{}", n);
        std::string marker = fmt::format(" (旧版重名-{}{}){}", short_digest, counter, extension_part);
        if (marker.size() > budget) return fail(ErrorKind::Other, std::string(PATH_TOO_LONG));
        std::string candidate = fmt::format("{}{}{}", prefix, text::cut_utf8(stem, budget - marker.size()), marker);
        if (reserved.contains(names::folded_key(candidate))) continue;
        VESK_ASSIGN(bool free, free_on_disk(root, candidate));
        if (free) return candidate;
    }
}

Result<bool> repair(const listing::ListingView& listing, const commands::ListedEntries& read, std::string_view channel,
                    commands::SyncRoot& root, const std::vector<commands::WalkEntry>& walked,
                    const ignore::Rules& rules, const transfer::Client& client) {
    if (!listing.has_entry_array()) return fail(commands::cli_err(NO_ENTRIES));
    const json::Value& head = listing.head();

    // The places in `read` of the entries that are files with a path, ordered by path: a round
    // without an older layout copies no path, and holds four bytes for each file.
    auto path_of = [&read](std::uint32_t place) { return read[place].first; };
    auto file_at = [&read](std::size_t index) { return read[index].second.is_file() && read.has_path(index); };
    std::vector<std::uint32_t> files;
    files.reserve(read.size());
    // Ancestors (of an entry with a path) that end beyond the part the entry shares with the
    // entry before it: those are the ones to ask about. In a listing in path order, the whole of
    // it is read once here.
    std::vector<std::string_view> ancestors;
    std::string_view previous;
    bool sorted = true;
    for (std::size_t index = 0; index < read.size(); ++index) {
        if (!read.has_path(index)) continue;
        const std::string_view path = read[index].first;
        if (file_at(index)) {
            sorted = sorted && (files.empty() || !(path < path_of(files.back())));
            files.push_back(static_cast<std::uint32_t>(index));
        }
        std::size_t shared = static_cast<std::size_t>(
            std::mismatch(path.begin(), path.end(), previous.begin(), previous.end()).first - path.begin());
        for (std::size_t i = path.find('/', shared); i != std::string_view::npos; i = path.find('/', i + 1))
            ancestors.push_back(path.substr(0, i));
        previous = path;
    }
    // Listings come in path order: then the sort was a check.
    if (!sorted)
        std::sort(files.begin(), files.end(), [&](std::uint32_t a, std::uint32_t b) { return path_of(a) < path_of(b); });
    auto is_file_path = [&](std::string_view p) {
        auto at = std::lower_bound(files.begin(), files.end(), p,
                                   [&](std::uint32_t place, std::string_view q) { return path_of(place) < q; });
        return at != files.end() && path_of(*at) == p;
    };

    // File paths that other entries lie below.
    std::set<std::string_view> files_below_which;
    for (std::string_view a : ancestors)
        if (is_file_path(a)) files_below_which.insert(a);

    const ListingFlags flags = ListingFlags::of(head);
    const bool drive_check = flags.tree_deletes;
    // Paths the web drive may show as a folder where the listing has a file, in byte order.
    std::vector<std::string_view> conflicts;
    if (drive_check) {
        if (auto it = head.find("driveTypeConflicts"); it != head.end() && it->is_array()) {
            for (const auto& p : *it)
                if (p.is_string()) conflicts.emplace_back(p.get_ref<const std::string&>());
        } else {
            for (const auto& w : walked)
                if (w.is_dir) conflicts.emplace_back(w.path);
        }
        if (!std::is_sorted(conflicts.begin(), conflicts.end())) std::sort(conflicts.begin(), conflicts.end());
    }
    // Nothing lies below a file and no file may stand where the drive shows a folder: nothing to
    // repair.
    if (files_below_which.empty() && std::none_of(conflicts.begin(), conflicts.end(), is_file_path)) return false;

    // Files that get recovery names, and the web drive's body digest for those it had to confirm.
    std::set<std::string, std::less<>> preserved;
    std::map<std::string, std::string> drive_digests;
    std::optional<std::string> cloud_root;
    for (std::size_t index = 0; index < read.size(); ++index) {
        if (!file_at(index)) continue;
        const std::string_view path = read[index].first;
        bool needs_check;
        if (files_below_which.contains(path))
            needs_check = false;
        else if (std::binary_search(conflicts.begin(), conflicts.end(), path))
            needs_check = true;
        else
            continue;
        if (rules.excluded(path, false) || rules.excluded(path, true)) continue;
        if (!needs_check) {
            preserved.emplace(path);
            continue;
        }
        VESK_TRY(root.check());
        if (!cloud_root) {
            VESK_ASSIGN(cloud_root, client.channel_cloud_path(channel));
        }
        const listing::MemberRef size = listing.member(index, listing::Name::Size);
        if (!size.is_number_unsigned()) return fail(commands::cli_err(NO_SIZE));
        VESK_ASSIGN(std::optional<std::string> digest, client.drive_overlap_hash(*cloud_root, path, size.unsigned_value()));
        if (!digest) continue;
        drive_digests.insert_or_assign(std::string(path), std::move(*digest));
        preserved.emplace(path);
    }
    if (preserved.empty()) return false;

    const std::string* listed_channel = string_member(head, "channel");
    if (!listed_channel || *listed_channel != channel || !flags.attempts)
        return fail(commands::cli_err(CANNOT_KEEP_BOTH));
    const std::string* parent = string_member(head, "id");
    if (!parent) return fail(commands::cli_err(NO_VERSION));

    std::vector<std::string_view> entry_paths;
    for (std::size_t index = 0; index < listing.size(); ++index)
        if (auto p = listing.text(index, listing::Name::Path)) entry_paths.push_back(*p);
    const std::set<std::string> implied = commands::parent_paths(entry_paths);
    ReservedKeys reserved;
    for (const auto& p : entry_paths) reserved.insert(names::folded_key(p));
    for (const auto& p : implied) reserved.insert(names::folded_key(p));

    // Entries that stay as they are go out as the listing wrote them; a republished file's entry
    // is its own made again with the new path and digest.
    transfer::pages::EntryTexts repaired;
    std::string text;
    auto keep = [&](std::size_t index, std::string_view path) {
        text.clear();
        listing.append_text(index, text);
        repaired.push_back(text, path.size());
    };
    for (std::size_t index = 0; index < listing.size(); ++index) {
        const listing::ListingView::Texts e = listing.texts(index);
        if (!e.path) return fail(commands::cli_err(NO_PATH));
        const std::string_view path = *e.path;
        if (!preserved.contains(path)) {
            keep(index, path);
            continue;
        }
        if (e.kind == "dir") {
            // The folder keeps the path. Its own entry may only go where other entries still
            // imply the folder; otherwise the committed listing would lose it.
            if (!implied.contains(std::string(path))) keep(index, path);
            continue;
        }
        if (e.kind != "file") return fail(commands::cli_err(UNKNOWN_KIND));
        VESK_ASSIGN(json::Value kept,
                    republish(listing.value(index), std::string(path), reserved, drive_digests, root, rules, client));
        const std::string& chosen = kept["path"].get_ref<const std::string&>();
        reserved.insert(names::folded_key(chosen));
        repaired.push_back(json::dump(kept), chosen.size());
    }

    VESK_TRY(root.check());
    commands::emit_phase("publish", "正在保留旧版本留下的重名文件");
    VESK_ASSIGN(std::string token, commands::attempt_token());
    VESK_ASSIGN(transfer::pages::PreparedEntries prepared,
                transfer::pages::prepare_current_entries(client, channel, token, std::move(repaired)));
    VESK_TRY(client.commit_prepared_entries(channel, *parent, std::move(prepared), token, {}, {}));
    return true;
}

}  // namespace vesk::legacy_tree
