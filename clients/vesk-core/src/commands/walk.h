// The walk of the synced folder: every file and directory that takes part in synchronisation,
// under its cloud path, sorted by the byte order of the cloud paths.
//
// The walk never follows a link and never opens a file: it reads each directory once (relative to
// its parent's descriptor, so neither the depth nor the length of a path is limited) and reads
// each entry's metadata once. It leaves out without a word what is never synchronised (the state
// directory ".vesk" at the top of the folder, the engine's temporary files, links, sockets, pipes
// and devices) and it reports on standard output what the ignore rules left out, so that nothing
// a user could have meant to synchronise is skipped silently.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "anchor.h"
#include "commands/by_path.h"
#include "error.h"
#include "ignore.h"
#include "json.h"
#include "listing_store.h"
#include "platform/platform.h"

namespace vesk::local_names {
class LocalNames;
}

namespace vesk::commands {

class SyncRoot;

// A text kept out of line, or none: one pointer in an entry where an optional string takes
// forty bytes, for what few walked entries hold (a directory's key, an aliased entry's spelling on
// disk). Reads as an optional text.
class SparseText {
public:
    SparseText() = default;
    SparseText(std::nullopt_t) {}
    SparseText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
    SparseText(std::optional<std::string> text) { *this = std::move(text); }
    SparseText(const SparseText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    SparseText(SparseText&&) noexcept = default;
    SparseText& operator=(const SparseText& other) {
        if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    SparseText& operator=(SparseText&&) noexcept = default;
    SparseText& operator=(std::optional<std::string> text) {
        text_ = text ? std::make_unique<std::string>(std::move(*text)) : nullptr;
        return *this;
    }
    SparseText& operator=(std::string text) { return *this = std::optional<std::string>(std::move(text)); }
    SparseText& operator=(const char* text) { return *this = std::optional<std::string>(text); }

    explicit operator bool() const { return text_ != nullptr; }
    const std::string& operator*() const { return *text_; }
    const std::string* operator->() const { return text_.get(); }
    operator std::optional<std::string>() const {
        return text_ ? std::optional<std::string>(*text_) : std::nullopt;
    }

    friend bool operator==(const SparseText& a, const SparseText& b) {
        return a.text_ ? b.text_ && *a.text_ == *b.text_ : !b.text_;
    }
    friend bool operator==(const SparseText& a, const std::optional<std::string>& b) {
        return a.text_ ? b && *a.text_ == *b : !b;
    }

private:
    std::unique_ptr<std::string> text_;
};
static_assert(sizeof(SparseText) == sizeof(void*));

// Where a walked entry lies on disk. The walk keeps nothing for an entry whose relative path on
// disk is its cloud path (the folder joined with the cloud path is its disk path), and the
// relative disk spelling where the local aliases give it another. An entry keeps its whole disk
// path where a walk started below a directory whose text is not the folder joined with its
// relative path, and an entry made by hand may be given its whole disk path.
class DiskText {
public:
    DiskText() = default;
    // The whole path on disk, as text.
    DiskText(std::string whole) : text_(std::move(whole.insert(0, 1, WHOLE))) {}
    DiskText(const char* whole) : DiskText(std::string(whole)) {}
    // The path on disk relative to the folder, where it is not the cloud path.
    static DiskText local(std::string relative) {
        DiskText out;
        out.text_ = SparseText(std::move(relative.insert(0, 1, LOCAL)));
        return out;
    }

    // The disk path of the entry at `cloud_path` in the folder whose path is `root`.
    std::string of(const std::filesystem::path& root, std::string_view cloud_path) const;

    bool operator==(const DiskText&) const = default;

private:
    // The text held starts with which of the two it is.
    static constexpr char WHOLE = 'w';
    static constexpr char LOCAL = 'l';
    SparseText text_;
};

// A walked entry's cloud path: one pointer in the entry, to a block made at the text's size that
// holds its length (seven bits a byte, low bits first) and then its bytes; no block for the empty
// text. A std::string would take 32 bytes in the entry and, past fifteen bytes, a block of its own
// besides. Reads, compares and orders as its text (std::string_view, byte order).
class WalkPath {
public:
    WalkPath() = default;
    WalkPath(std::string_view text);
    WalkPath(const std::string& text) : WalkPath(std::string_view(text)) {}
    WalkPath(const char* text) : WalkPath(std::string_view(text)) {}
    WalkPath(const WalkPath& other) : WalkPath(other.view()) {}
    WalkPath(WalkPath&& other) noexcept : at_(std::exchange(other.at_, nullptr)) {}
    WalkPath& operator=(const WalkPath& other) {
        if (this != &other) *this = WalkPath(other);
        return *this;
    }
    WalkPath& operator=(WalkPath&& other) noexcept {
        if (this != &other) {
            delete[] at_;
            at_ = std::exchange(other.at_, nullptr);
        }
        return *this;
    }
    ~WalkPath() { delete[] at_; }
    // `dir / name` as std::filesystem::path would join them ("" / name is name).
    static WalkPath joined(std::string_view dir, std::string_view name);

    std::string_view view() const;
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    explicit operator std::string() const { return str(); }

    std::size_t size() const { return view().size(); }
    bool empty() const { return at_ == nullptr; }
    const char* data() const { return view().data(); }
    char front() const { return view().front(); }
    char back() const { return view().back(); }
    char operator[](std::size_t i) const { return view()[i]; }
    std::string_view substr(std::size_t at, std::size_t n = std::string_view::npos) const { return view().substr(at, n); }
    std::size_t find(std::string_view what, std::size_t at = 0) const { return view().find(what, at); }
    std::size_t find(char what, std::size_t at = 0) const { return view().find(what, at); }
    std::size_t rfind(std::string_view what, std::size_t at = std::string_view::npos) const {
        return view().rfind(what, at);
    }
    std::size_t rfind(char what, std::size_t at = std::string_view::npos) const { return view().rfind(what, at); }
    bool starts_with(std::string_view what) const { return view().starts_with(what); }
    bool starts_with(char what) const { return view().starts_with(what); }
    bool ends_with(std::string_view what) const { return view().ends_with(what); }
    bool ends_with(char what) const { return view().ends_with(what); }

    friend bool operator==(const WalkPath& a, std::string_view b) { return a.view() == b; }
    friend std::strong_ordering operator<=>(const WalkPath& a, std::string_view b) { return a.view() <=> b; }
    friend std::ostream& operator<<(std::ostream& out, const WalkPath& path);

private:
    // Writes `size` as the block's length bytes into `out` (room for ten); their number.
    static std::size_t length_bytes(std::size_t size, char* out);

    char* at_ = nullptr;
};
static_assert(sizeof(WalkPath) == sizeof(void*));

// One walked local entry.
struct WalkEntry {
    WalkPath path;                               // cloud path, "/"-separated, relative to the folder
    DiskText disk;                               // where it lies on disk: see disk_path
    SparseText directory_key;                    // directories only (disk_directory_key)
    std::int64_t mtime_ns = 0;                   // 0 when unknown or before 1970
    std::uint64_t size = 0;                      // 0 for directories
    bool is_dir = false;

    // The full path on disk, as text, of an entry walked in the folder whose path is `root` (the
    // folder the walk was given, as the same text).
    std::string disk_path(const std::filesystem::path& root) const { return disk.of(root, path); }

    bool operator==(const WalkEntry&) const = default;
};

// What one ignore rule left out of a walk: how many entries, and the first three cloud paths.
struct IgnoreHit {
    std::uint64_t count = 0;
    std::vector<std::string> examples;

    bool operator==(const IgnoreHit&) const = default;
};

// Rule text -> hits, in the byte order of the rule text.
using IgnoreReport = std::map<std::string, IgnoreHit>;

// The report's key when no single rule is responsible for an exclusion.
inline constexpr std::string_view COMBINED_RULE = "<组合规则>";
// Examples kept per rule.
inline constexpr std::size_t IGNORE_EXAMPLES = 3;
// The report's key for names that the service cannot hold.
inline constexpr std::string_view UNSYNCABLE_NAME_RULE = "<无法同步的名称>";
// The report's key for items whose name the local aliases give to another item on disk: such an
// item never stands for that cloud path (the round sets it aside under a conflict-copy name).
inline constexpr std::string_view ALIAS_SHADOW_RULE = "<与同名映射重名>";
// The state directory's default name at the top of the folder.
inline constexpr std::string_view STATE_DIR_NAME = ".vesk";

// The key that identifies a directory on disk: "{device}:{inode}", or "{device}:{inode}:{birth}"
// when the file system gives a creation time at or after 1970 (nanoseconds, full width). Absent
// for anything but a directory, and for inode 0.
std::optional<std::string> disk_directory_key(const platform::FileMeta& meta);

// True when `path` or one of its ancestors is in `dirs` (whole components only). `dirs` is any
// set of cloud paths with contains().
template <class Set>
bool inside_directories(std::string_view path, const Set& dirs) {
    if (dirs.empty()) return false;
    auto has = [&dirs](std::string_view p) -> bool {
        if constexpr (requires { dirs.contains(p); })
            return dirs.contains(p);
        else
            return dirs.contains(std::string(p));
    };
    if (has(path)) return true;
    for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1))
        if (has(path.substr(0, i))) return true;
    return false;
}

// True when `name` is one of the engine's temporary names: ".vesk-tmp-" and then exactly three
// non-empty fields of hexadecimal digits (either case) separated by "-".
bool is_staged_download(std::string_view name);

// True for a file name that no cloud path can hold: bytes that are not well-formed UTF-8, a
// backslash or a NUL byte. The walk leaves such entries out and reports them.
bool unsyncable_name(std::string_view name);
// True when any "/"-separated component of `cloud_path` is such a name.
bool unsyncable_path(std::string_view cloud_path);
// `name` for a report: well-formed printable text as it is, a backslash doubled, control
// characters (C0, DEL and C1) and the bytes of ill-formed sequences as "\xNN". Any text from
// outside (a path, a server's reply) is shown this way, so that it cannot steer a terminal.
std::string escaped_name(std::string_view name);

// True for the state directory at the top of the folder and everything in it: a first component
// that is ".vesk" in any spelling a volume that folds names takes for it (`names::folded_key`:
// normalisation and full case folding, so ".veſk" too), since there it is the same directory.
bool state_directory_path(std::string_view cloud_path);
// True for a name that is ".vesk" in any such spelling.
bool state_directory_name(std::string_view name);

// True for the cloud paths that the walk never sees and that must therefore never be landed in
// the folder: the state directory at the top and everything in it (`state_directory_path`), and
// every path with a component in the engine's temporary-name form.
bool engine_private_path(std::string_view cloud_path);

// Modification time of `meta` as the walk records it: nanoseconds since 1970, 0 before 1970
// (the same value as `commands::mtime_ns`).
std::int64_t walk_mtime_ns(const platform::FileMeta& meta);

// How a walk spreads over threads: directories are read on at most `most` threads (the calling
// one among them), started only once the calling thread has met `after` entries, so that a small
// tree never starts one. However many run, the walk gives the same result.
struct WalkThreads {
    unsigned most = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    std::size_t after = 512;
};

// Walks the subtree of `dir` (the folder `root` itself or a directory below it, reached without
// following links below the root), appending its entries, in the order met, to `out` and its
// exclusions to `report`. Iterative: no depth limit, and no path is handed to the system whole.
// The order met, the report and, on failure, the error are those of a walk on one thread taking
// each directory's names in byte order (on failure, `out` and `report` are left as they were).
// An entry's disk path is `disk_path(root)`: the path met below `dir`, as text.
// `rules` and `names` are read from every thread of the walk, and no thread outlives the call.
Status walk_dir(const std::filesystem::path& root, const std::filesystem::path& dir, const ignore::Rules& rules,
                const local_names::LocalNames& names, std::vector<WalkEntry>& out, IgnoreReport& report,
                WalkThreads threads = {});

// The report as printed: "" when empty, else the heading line and one line per rule, each ending
// in a line break.
std::string ignore_report_text(const IgnoreReport& report);

// The whole walk of a folder: walk_dir from the root, the report printed to standard output
// when not empty, the list sorted by cloud path. On failure nothing is printed.
Result<std::vector<WalkEntry>> walk_folder(const std::filesystem::path& root, const ignore::Rules& rules,
                                           const local_names::LocalNames& names);

// The walk of the bound folder (`SyncRoot::walk`): `walk_folder` of its root under its aliases,
// except that the names no cloud path can hold are reported only by the first walk of the
// binding's round (`SyncRoot::unsyncable_reported`). `expected`: room made for that many entries.
// `made`, when given, receives the report as the walk made it, before any of it was left out.
Result<std::vector<WalkEntry>> walk(const SyncRoot& root, const ignore::Rules& rules, std::size_t expected = 0,
                                    IgnoreReport* made = nullptr);

// `walk` on the calling thread alone, for a walk made beside the round rather than in its way:
// spread over threads, a walk takes a fifth more processor time for its shorter wait.
Result<std::vector<WalkEntry>> walk_in_background(const SyncRoot& root, const ignore::Rules& rules);

// What `walk` does with the report of a walk of the bound folder: the names no cloud path can
// hold are left out of it unless this is the binding's first walk of the round, and what remains
// is printed.
void report_walk(const SyncRoot& root, IgnoreReport report);

// The walk that the reconcile driver and the upload pass use
// (`SyncRoot::walk_with_moved_directories`): `walk` (or `first`, a walk of the folder already made
// as `walk` makes it), then the folder exchanges the server cannot take are refused
// (`directory_exchanges::require_supported`) and the aliases follow directories moved locally
// (`LocalNames::follow_moved_parents`); when they changed, the aliases are loaded again and the
// folder walked again (and checked again). `made` receives the report of each walk made here, as
// `walk` gives it.
Result<std::vector<WalkEntry>> walk_with_moved_directories(
    SyncRoot& root, const ignore::Rules& rules, const AnchorByPath& anchor_by_path,
    anchor::Anchor& anchor, const listing::ListingView& listing,
    std::optional<std::vector<WalkEntry>> first = std::nullopt, IgnoreReport* made = nullptr);

// A walk of the bound folder handed from one pass of an attempt to the next while nothing the
// attempt did can have changed the folder since: its entries in path order, and its report as the
// walk made it (`walk`'s `made`), for the next pass to print as a walk of its own would.
struct KeptWalk {
    std::vector<WalkEntry> entries;
    IgnoreReport report;
};

// Sorts walked entries by cloud path, byte order.
void sort_walk(std::vector<WalkEntry>& entries);

}  // namespace vesk::commands

template <>
struct fmt::formatter<vesk::commands::WalkPath> : fmt::formatter<std::string_view> {
    auto format(const vesk::commands::WalkPath& path, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(path.view(), ctx);
    }
};
