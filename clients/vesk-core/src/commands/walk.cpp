#include "commands/walk.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "commands.h"
#include "commands/console.h"
#include "commands/directory_exchanges.h"
#include "commands/local_names.h"
#include "commands/names.h"
#include "folder_identity.h"
#include "platform/dir_handle.h"

namespace vesk::commands {

namespace {

using platform::DirHandle;
using platform::EntryType;

// Directories kept open at once; deeper ones are reopened through ".." on the way back up.
constexpr std::size_t MAX_OPEN_DIRECTORIES = 48;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error kind_changed(std::string_view cloud_path) {
    return Error(ErrorKind::Other, "目录扫描期间条目类型已变化：" + std::string(cloud_path));
}

struct Frame {
    std::optional<DirHandle> dir;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::string disk;  // full path on disk, as text
    std::string rel;  // relative to the root, disk spelling as text; "" for the root
    std::vector<platform::DirEntryName> names;
    std::size_t next = 0;
};

Result<std::vector<platform::DirEntryName>> sorted_names(const DirHandle& dir) {
    VESK_ASSIGN(auto names, dir.entries());
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return names;
}

// Opens `dir` under `root` one component at a time, no link followed below the root.
Result<DirHandle> open_below(const std::filesystem::path& root, const std::filesystem::path& dir) {
    VESK_ASSIGN(auto handle, DirHandle::open(root));
    auto rel = dir.lexically_relative(root);
    if (rel.empty() || rel == ".") return handle;
    for (const auto& part : rel) {
        const auto& name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == "..") return fail(ErrorKind::InvalidInput, "非法相对路径：" + rel.native());
        VESK_ASSIGN(auto child, handle.open_at(name));
        handle = std::move(child);
    }
    return handle;
}

// `dir / name` as text, as std::filesystem::path would join them ("" / name is name).
std::string joined(std::string_view dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& dir) {
    auto rel = dir.lexically_relative(root);
    std::string out;
    if (rel.empty() || rel == ".") return out;
    for (const auto& part : rel) {
        const auto& name = part.native();
        if (name.empty() || name == ".") continue;
        if (!out.empty()) out += '/';
        out += lossy_utf8(name);
    }
    return out;
}

}  // namespace

bool unsyncable_name(std::string_view name) {
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return true;
    }
    return false;
}

bool unsyncable_path(std::string_view cloud_path) {
    for (std::size_t start = 0;;) {
        std::size_t end = cloud_path.find('/', start);
        if (unsyncable_name(cloud_path.substr(start, end == std::string_view::npos ? end : end - start))) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

std::string escaped_name(std::string_view name) {
    std::string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
            out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            // A control character, or the bytes of an ill-formed sequence, one by one.
            for (std::int32_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", bytes[k]);
        }
    }
    return out;
}

std::optional<std::string> disk_directory_key(const platform::FileMeta& meta) {
    if (!meta.is_dir() || meta.ino == 0) return std::nullopt;
    return folder_identity_with_birth(identity_text(meta.dev, meta.ino), birth_text(meta));
}

bool is_staged_download(std::string_view name) {
    static constexpr std::string_view PREFIX = ".vesk-tmp-";
    if (!name.starts_with(PREFIX)) return false;
    std::string_view rest = name.substr(PREFIX.size());
    int fields = 0;
    std::size_t len = 0;
    for (char c : rest) {
        if (c == '-') {
            if (len == 0) return false;
            ++fields;
            len = 0;
        } else if (is_hex(c)) {
            ++len;
        } else {
            return false;
        }
    }
    if (len == 0) return false;
    return fields + 1 == 3;
}

bool state_directory_path(std::string_view cloud_path) {
    return state_directory_name(cloud_path.substr(0, cloud_path.find('/')));
}

bool state_directory_name(std::string_view top) {
    if (top == STATE_DIR_NAME) return true;
    // A spelling of its five characters takes at most twenty bytes; nothing longer needs the key.
    // The key folds fully, as such a volume does: "ſ" is an "s" there, though no lower-casing
    // makes it one.
    if (top.empty() || top.size() > 4 * STATE_DIR_NAME.size()) return false;
    return names::folded_key(top) == STATE_DIR_NAME;
}

bool engine_private_path(std::string_view cloud_path) {
    if (state_directory_path(cloud_path)) return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = cloud_path.find('/', start);
        if (is_staged_download(cloud_path.substr(start, end == std::string_view::npos ? end : end - start)))
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

std::int64_t walk_mtime_ns(const platform::FileMeta& meta) { return mtime_ns(meta); }

Status walk_dir(const std::filesystem::path& root, const std::filesystem::path& dir, const ignore::Rules& rules,
                const local_names::LocalNames& names, std::vector<WalkEntry>& out, IgnoreReport& report) {
    std::vector<Frame> stack;
    std::size_t open_count = 0;
    const bool plain_names = names.cloud_is_disk();
    {
        VESK_ASSIGN(auto handle, open_below(root, dir));
        VESK_ASSIGN(auto meta, handle.meta());
        VESK_ASSIGN(auto listed, sorted_names(handle));
        Frame top;
        top.dev = meta.dev;
        top.ino = meta.ino;
        top.disk = dir.native();
        top.rel = relative_text(root, dir);
        top.names = std::move(listed);
        top.dir = std::move(handle);
        stack.push_back(std::move(top));
        open_count = 1;
    }

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            // Done with this directory: make sure its parent is open again before leaving it.
            if (stack.size() >= 2 && !stack[stack.size() - 2].dir) {
                Frame& parent = stack[stack.size() - 2];
                auto up = frame.dir->open_at("..");
                if (!up) return std::unexpected(std::move(up).error());
                VESK_ASSIGN(auto meta, up->meta());
                if (meta.dev != parent.dev || meta.ino != parent.ino)
                    return std::unexpected(kind_changed(names.cloud(parent.rel)));
                parent.dir = std::move(*up);
                ++open_count;
            }
            if (frame.dir) --open_count;
            stack.pop_back();
            continue;
        }
        const platform::DirEntryName& listed = frame.names[frame.next++];
        const DirHandle& here = *frame.dir;

        // 1. The type as listed; a link is never followed nor reported.
        EntryType type = listed.type;
        std::optional<platform::FileMeta> meta;
        if (type == EntryType::Unknown) {
            VESK_ASSIGN(auto m, here.lstat_at(listed.name));
            type = m.is_dir() ? EntryType::Directory
                   : m.is_file() ? EntryType::Regular
                   : m.is_symlink() ? EntryType::Symlink
                                    : EntryType::Other;
            meta = m;
        }
        if (type == EntryType::Symlink) continue;

        // A name the service cannot hold (not UTF-8, a backslash) stays out like an excluded
        // entry, reported with its bytes escaped; a directory of that name is not entered.
        if (unsyncable_name(listed.name)) {
            IgnoreHit& hit = report[std::string(UNSYNCABLE_NAME_RULE)];
            ++hit.count;
            if (hit.examples.size() < IGNORE_EXAMPLES)
                hit.examples.push_back(frame.rel.empty() ? listed.name : frame.rel + "/" + listed.name);
            continue;
        }

        // 2. The cloud path. The name is well-formed UTF-8 here, so it is its own text. Without
        // aliases the disk spelling is the cloud path.
        const std::string_view name_text = listed.name;
        std::string rel = joined(frame.rel, name_text);
        std::string translated = plain_names ? std::string() : names.cloud(rel);
        const std::string& cloud = plain_names ? rel : translated;

        // 3, 4. The state directory and the engine's temporary files. The state directory is a
        // first component: below the starting directory, an entry's first component is that of
        // the directory it lies in, which was let through.
        if ((stack.size() == 1 || frame.rel.empty()) && state_directory_path(cloud)) continue;
        if (is_staged_download(name_text)) continue;

        // 5. The ignore rules.
        bool listed_dir = type == EntryType::Directory;
        if (rules.excluded(cloud, listed_dir)) {
            std::string rule = rules.matched_rule(cloud, listed_dir).value_or(std::string(COMBINED_RULE));
            IgnoreHit& hit = report[rule];
            ++hit.count;
            if (hit.examples.size() < IGNORE_EXAMPLES) hit.examples.push_back(cloud);
            continue;
        }

        // The plain spelling of a cloud path that lives on disk under its alias is another item:
        // taken as that path, two disk items would stand for one cloud path.
        if (names.shadows_alias(rel)) {
            IgnoreHit& hit = report[std::string(ALIAS_SHADOW_RULE)];
            ++hit.count;
            if (hit.examples.size() < IGNORE_EXAMPLES) hit.examples.push_back(rel);
            continue;
        }

        // 6. The entry's own metadata (a directory is opened, never through a link).
        std::optional<DirHandle> child;
        if (listed_dir) {
            auto opened = here.open_at(listed.name);
            if (opened) {
                VESK_ASSIGN(auto m, opened->meta());
                meta = m;
                child = std::move(*opened);
            } else if (opened.error().kind() == ErrorKind::NotADirectory ||
                       opened.error().raw_os_error() == ELOOP) {
                VESK_ASSIGN(auto m, here.lstat_at(listed.name));
                meta = m;
            } else {
                return std::unexpected(std::move(opened).error());
            }
        } else if (!meta) {
            VESK_ASSIGN(auto m, here.lstat_at(listed.name));
            meta = m;
        }

        // 7. Sockets, pipes, devices (and a link swapped in meanwhile) are left out.
        if (!meta->is_dir() && !meta->is_file()) continue;
        // 8. The kind must still be the listed one.
        if (meta->is_dir() != listed_dir) return std::unexpected(kind_changed(cloud));

        WalkEntry entry;
        // A directory's disk spelling is kept for its frame.
        if (!plain_names)
            entry.path = std::move(translated);
        else if (listed_dir)
            entry.path = rel;
        else
            entry.path = std::move(rel);
        entry.disk_path = joined(frame.disk, listed.name);
        entry.mtime_ns = mtime_ns(*meta);
        entry.device = meta->dev;
        entry.inode = meta->ino;
        entry.changed = meta->ctime;
        if (!meta->is_dir()) {
            // 9. A regular file.
            entry.size = meta->size;
            out.push_back(std::move(entry));
            continue;
        }
        // 10. A directory: listed, then walked before the next sibling.
        entry.directory_key = disk_directory_key(*meta);
        entry.is_dir = true;
        Frame sub;
        sub.dev = meta->dev;
        sub.ino = meta->ino;
        sub.disk = entry.disk_path;
        sub.rel = std::move(rel);
        out.push_back(std::move(entry));
        VESK_ASSIGN(auto listed_sub, sorted_names(*child));
        sub.names = std::move(listed_sub);
        sub.dir = std::move(child);
        ++open_count;
        stack.push_back(std::move(sub));
        // Keep the number of open directories bounded: close the shallowest open one below the
        // starting directory (it is reopened through ".." when the walk comes back to it).
        if (open_count > MAX_OPEN_DIRECTORIES) {
            for (std::size_t i = 1; i + 1 < stack.size(); ++i) {
                if (stack[i].dir) {
                    stack[i].dir.reset();
                    --open_count;
                    break;
                }
            }
        }
    }
    return {};
}

std::string ignore_report_text(const IgnoreReport& report) {
    if (report.empty()) return {};
    std::string out = fmt::format("智能忽略命中（{} 类规则，绝不静默跳过）：\n", report.size());
    for (const auto& [rule, hit] : report) {
        std::string examples;
        if (!hit.examples.empty()) {
            examples = "（如 ";
            for (std::size_t i = 0; i < hit.examples.size(); ++i) {
                if (i) examples += "、";
                examples += escaped_name(hit.examples[i]);
            }
            examples += "）";
        }
        // Rules come from a rules file that may have come down from the server, like the names.
        out += fmt::format("  · {} → {} 项{}\n", escaped_name(rule), hit.count, examples);
    }
    return out;
}

void sort_walk(std::vector<WalkEntry>& entries) {
    auto by_path = [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; };
    // A walk of sorted directory listings is mostly in path order already.
    if (!std::is_sorted(entries.begin(), entries.end(), by_path))
        std::stable_sort(entries.begin(), entries.end(), by_path);
}

Result<std::vector<WalkEntry>> walk_folder(const std::filesystem::path& root, const ignore::Rules& rules,
                                           const local_names::LocalNames& names) {
    std::vector<WalkEntry> out;
    IgnoreReport report;
    VESK_TRY(walk_dir(root, root, rules, names, out, report));
    if (!report.empty()) {
        print_stdout(ignore_report_text(report));
    }
    sort_walk(out);
    return out;
}

Result<std::vector<WalkEntry>> walk(const SyncRoot& root, const ignore::Rules& rules, std::size_t expected) {
    std::vector<WalkEntry> out;
    out.reserve(expected);
    IgnoreReport report;
    VESK_TRY(walk_dir(root.root, root.root, rules, root.names(), out, report));
    sort_walk(out);
    report_walk(root, std::move(report));
    return out;
}

void report_walk(const SyncRoot& root, IgnoreReport report) {
    // Names no cloud path can hold are reported by the first walk of a round only.
    if (auto unsyncable = report.find(std::string(UNSYNCABLE_NAME_RULE));
        unsyncable != report.end() && root.unsyncable_reported && root.unsyncable_reported->exchange(true))
        report.erase(unsyncable);
    if (!report.empty()) print_stdout(ignore_report_text(report));
}

Result<std::vector<WalkEntry>> walk_with_moved_directories(
    SyncRoot& root, const ignore::Rules& rules, const AnchorByPath& anchor_by_path,
    anchor::Anchor& anchor, const json::Value& listing, std::optional<std::vector<WalkEntry>> first) {
    std::vector<WalkEntry> walked;
    if (first) {
        walked = std::move(*first);
    } else {
        // The folder holds about what was agreed: room for that many entries up front.
        VESK_ASSIGN(walked, walk(root, rules, anchor_by_path.size()));
    }
    VESK_TRY(directory_exchanges::require_supported(anchor_by_path, walked, listing));
    VESK_ASSIGN(bool changed, root.names().follow_moved_parents(root.root, anchor, anchor_by_path, walked));
    if (!changed) return walked;
    VESK_TRY(root.load_names(anchor, listing));
    VESK_ASSIGN(auto again, walk(root, rules, walked.size()));
    VESK_TRY(directory_exchanges::require_supported(anchor_by_path, again, listing));
    return again;
}

}  // namespace vesk::commands
