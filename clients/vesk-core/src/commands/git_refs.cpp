#include "commands/git_refs.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "commands/catalog.h"
#include "settle.h"
#include "text.h"

namespace vesk::git_refs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CONFLICT_MARK = " (eddy ";
constexpr std::string_view SYMBOLIC_PREFIX = "ref: refs/";
// A reference file is a 40- or 64-digit object name or a short symbolic reference.
constexpr std::uint64_t MIN_REFERENCE_BYTES = 11;
constexpr std::uint64_t MAX_REFERENCE_BYTES = 4096;

struct Candidate {
    std::string path;
    std::string weave_digest;
    std::string recovered_name;
};

// Moves one reference file to its recovered name; true when it moved.
Result<bool> recover(commands::SyncRoot& root, const commands::CloudEntries& cloud_by_path, anchor::Anchor& anchor,
                     const ignore::Rules& rules, const commands::Catalog& catalog, const Candidate& c) {
    VESK_ASSIGN(std::optional<anchor::Entry> agreed, anchor.get(c.path));
    if (!agreed || agreed->kind != "file" || agreed->weave_digest != c.weave_digest) return false;
    std::optional<std::string> whole = commands::common_whole(agreed, catalog);
    if (!whole) return false;

    VESK_ASSIGN(fs::path disk, root.join(c.path));
    VESK_ASSIGN(std::optional<commands::ObservedStamp> stamp, commands::observed_file_stamp(disk));
    if (!stamp || stamp->size < MIN_REFERENCE_BYTES || stamp->size > MAX_REFERENCE_BYTES) return false;
    bool reference = false;
    VESK_ASSIGN(commands::ObservedFile observed,
                commands::observe_file(disk, c.path, stamp->modified_ns, stamp->size,
                                       commands::reference_digester(stamp->size, reference)));
    if (!reference || observed.whole != *whole) return false;

    std::size_t slash = c.path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string_view parent = std::string_view(c.path).substr(0, slash);
    for (std::uint64_t n = 0;; ++n) {
        std::string name = n == 0 ? c.recovered_name : fmt::format("{}-{}", c.recovered_name, n);
        std::string target = fmt::format("{}/{}", parent, name);
        if (cloud_by_path.contains(target)) continue;
        if (rules.excluded(target, false)) return false;
        VESK_TRY(root.check());
        VESK_TRY(commands::check_file_version(disk, c.path, observed.version));
        VESK_ASSIGN(fs::path target_disk, root.join(target));
        // Through the parent, opened from the folder without following a link.
        VESK_ASSIGN(auto from, root.open_parent(c.path));
        VESK_ASSIGN(auto to, root.open_parent(target));
        auto moved = settle::move_new_entry_at(from.first, from.second, to.first, to.second,
                                               fmt::format("{} -> {}", disk.native(), target_disk.native()));
        if (moved) return true;
        if (moved.error().kind() != ErrorKind::AlreadyExists) return fail(std::move(moved).error());
    }
}

}  // namespace

bool valid_reference_name(std::string_view name) {
    if (name.empty() || name.back() == '.') return false;
    if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c == 0x7F) return false;
        if (std::string_view("*:?[\\^~").find(ch) != std::string_view::npos) return false;
    }
    for (std::size_t start = 0;;) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_reference(std::string_view bytes) {
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    if (bytes.size() == 40 || bytes.size() == 64) {
        bool hex = true, zeros = true;
        for (char c : bytes) {
            hex = hex && text::is_hex_digit(c);
            zeros = zeros && c == '0';
        }
        if (hex) return !zeros;
    }
    return bytes.starts_with(SYMBOLIC_PREFIX) && valid_reference_name(bytes.substr(SYMBOLIC_PREFIX.size()));
}

bool may_recover(const commands::CloudEntries& cloud_by_path) {
    return std::any_of(cloud_by_path.begin(), cloud_by_path.end(),
                       [](const auto& entry) { return entry.first.find(CONFLICT_MARK) != std::string::npos; });
}

Result<bool> recover_received(commands::SyncRoot& root, const commands::CloudEntries& cloud_by_path,
                              anchor::Anchor& anchor, const ignore::Rules& rules, const fs::path& state_dir,
                              const RoundSettings& settings) {
    std::vector<Candidate> candidates;
    for (const auto& [path, entry] : cloud_by_path) {
        if (!entry.is_file() || path.find(CONFLICT_MARK) == std::string::npos) continue;
        if (rules.excluded(path, false) || !entry.weave_digest) continue;
        std::optional<std::string> name = settle::legacy_git_ref_name(fs::path(path));
        if (!name) continue;
        candidates.push_back({path, *entry.weave_digest, std::move(*name)});
    }
    if (candidates.empty()) return false;

    VESK_ASSIGN(commands::Catalog catalog, commands::load_catalog(state_dir / commands::CATALOG_FILE));
    VESK_TRY(settings.refuse_encryption());
    bool moved = false;
    for (const Candidate& c : candidates) {
        VESK_ASSIGN(bool one, recover(root, cloud_by_path, anchor, rules, catalog, c));
        moved = moved || one;
    }
    return moved;
}

}  // namespace vesk::git_refs
