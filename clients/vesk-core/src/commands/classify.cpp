#include "commands/classify.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>

#include "activity.h"
#include "commands/console.h"
#include "commands/names.h"
#include "commands/removals.h"
#include "platform/dir_handle.h"
#include "settle.h"

namespace vesk::commands {

namespace {

// The kinds the passes ask about are held as texts of their own: asking an entry's kind later
// reads nothing of the listing again.
std::string_view held_kind(std::optional<std::string_view> kind) {
    if (!kind) return {};
    if (*kind == "file") return "file";
    if (*kind == "dir") return "dir";
    return *kind;
}

// What a separation takes out of a listing: the places of the entries that go, and of the kept
// "dir" entries that are an ancestor of one that goes (copied among the excluded, in listing
// order after those that go). Nothing goes where `goes` is empty.
struct Parting {
    std::vector<bool> goes;
    std::vector<std::size_t> ancestors;
};

// Decides, for every entry of `listing` whose reading is `given`, whether `taken_out` takes it
// out, without copying a path. Every entry must have a text "path".
template <class Excluded>
Result<Parting> parting(const listing::ListingView& listing, const ListedEntries& given, const Excluded& taken_out) {
    // A reading of another listing stands for nothing here.
    std::optional<ListedEntries> own;
    if (given.size() != listing.size()) own.emplace(ListedEntries::of(listing, ListedEntries::Paths::Viewed));
    const ListedEntries& listed = own ? *own : given;
    Parting out;
    out.goes.reserve(listed.size());
    bool any = false;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!listed.has_path(i)) return std::unexpected(string_field(listed.value(i), "path").error());
        const auto& [path, entry] = listed[i];
        out.goes.push_back(taken_out(path, entry.is_dir()));
        any = any || out.goes.back();
    }
    // Most listings keep every entry, and then they stay where they are.
    if (!any) return Parting{};
    std::set<std::string_view> ancestors;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!out.goes[i]) continue;
        const std::string_view path = listed[i].first;
        for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
            ancestors.emplace(path.substr(0, at));
    }
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (!out.goes[i] && listed[i].second.is_dir() && ancestors.contains(listed[i].first)) out.ancestors.push_back(i);
    return out;
}

// Splits the listing's entries, whose reading is `listed`, into those kept and those taken out by
// `taken_out`, and returns the excluded (see `Parting`).
template <class Excluded>
Result<std::vector<json::Value>> separate(json::Value& listing, const ListedEntries& listed,
                                          const Excluded& taken_out) {
    if (listing.is_object() && !listing.contains("entries")) listing["entries"] = nullptr;
    if (!listing.is_object() || !listing["entries"].is_array())
        return std::unexpected(cli_err(MISSING_ENTRIES_ARRAY));
    VESK_ASSIGN(const Parting parted, parting(listing, listed, taken_out));
    if (parted.goes.empty()) return std::vector<json::Value>();
    auto& entries = listing["entries"].get_ref<json::Value::array_t&>();
    std::vector<json::Value> excluded;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (parted.goes[i]) excluded.push_back(std::move(entries[i]));
    for (std::size_t i : parted.ancestors) excluded.push_back(entries[i]);
    std::size_t left = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!parted.goes[i]) entries[left++] = std::move(entries[i]);
    entries.resize(left);
    return excluded;
}

// The same over a compact listing: the excluded are made from the store's entries, which then
// leave it (the records left stay where they are).
template <class Excluded>
Result<std::vector<json::Value>> separate(listing::ServerListing& listing, const ListedEntries& listed,
                                          const Excluded& taken_out) {
    if (!listing.is_object() || !listing.has_entry_array()) return std::unexpected(cli_err(MISSING_ENTRIES_ARRAY));
    const listing::ListingView view(listing);
    VESK_ASSIGN(const Parting parted, parting(view, listed, taken_out));
    if (parted.goes.empty()) return std::vector<json::Value>();
    std::vector<json::Value> excluded;
    for (std::size_t i = 0; i < view.size(); ++i)
        if (parted.goes[i]) excluded.push_back(view.value(i));
    for (std::size_t i : parted.ancestors) excluded.push_back(view.value(i));
    listing.entries().take_out(parted.goes);
    return excluded;
}

std::size_t depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

Result<Classification> classify_walk(const ClassifyInput& in, std::vector<WalkEntry> walk);

}  // namespace

void CloudEntries::insert_or_assign(std::string_view path, const CloudEntry& entry) {
    CloudEntry copy{kept(entry.kind), std::nullopt};
    if (entry.weave_digest) copy.weave_digest = kept(*entry.weave_digest);
    Base::insert_or_assign(CloudItem{kept(path), copy});
}

std::string_view CloudEntries::kept(std::string_view text) {
    if (!texts_) texts_ = std::make_shared<std::deque<std::string>>();
    return texts_->emplace_back(text);  // a deque's elements stay where they are
}

namespace {

// A listing's entries are read in a few parts side by side once there are this many for each.
constexpr std::size_t LISTED_PART_ENTRIES = 2048;
constexpr std::size_t LISTED_PARTS = 4;

// Calls `work(begin, end, part)` for `parts` consecutive spans that cover [0, count), each but
// the first on a thread of its own, and returns when all are done. A span whose thread the
// system does not start is worked on the caller.
template <class Work>
void in_parts(std::size_t count, std::size_t parts, const Work& work) {
    auto begin_of = [&](std::size_t part) { return count * part / parts; };
    std::vector<std::size_t> left;
    std::vector<std::jthread> helpers;
    helpers.reserve(parts);
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            helpers.emplace_back([&work, b = begin_of(part), e = begin_of(part + 1), part] { work(b, e, part); });
        } catch (const std::system_error&) {
            left.push_back(part);
        }
    }
    work(begin_of(0), begin_of(1), 0);
    for (std::size_t part : left) work(begin_of(part), begin_of(part + 1), part);
}

}  // namespace

ListedEntries ListedEntries::of(const listing::ListingView& listing, Paths paths) {
    ListedEntries out;
    if (!listing.has_entry_array()) return out;
    const listing::ListingView& entries = out.entries_.emplace(listing);
    const std::size_t count = entries.size();
    const std::size_t parts = std::clamp<std::size_t>(count / LISTED_PART_ENTRIES, 1, LISTED_PARTS);
    // Each entry read where it lies in the listing: those reads, which wait on memory far apart
    // in a listing's tree, go on side by side in a few parts.
    out.items_.resize(count);
    std::vector<std::size_t> bytes(parts + 1, 0);
    std::vector<std::vector<std::size_t>> without_path(parts);
    in_parts(count, parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
        std::size_t part_bytes = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const listing::ListingView::Texts t = entries.texts(i);
            CloudItem& item = out.items_[i];
            item.second.kind = held_kind(t.kind);
            if (t.weave_digest) item.second.weave_digest = *t.weave_digest;
            if (t.path) {
                item.first = *t.path;
                part_bytes += t.path->size();
            } else {
                without_path[part].push_back(i);
            }
        }
        bytes[part + 1] = part_bytes;
    });
    for (const auto& part : without_path) out.without_path_.insert(out.without_path_.end(), part.begin(), part.end());
    if (paths == Paths::Viewed || entries.in_store()) return out;

    // The paths end to end, in a text that never moves once it is in its place; each part copies
    // its own paths to where they go.
    for (std::size_t part = 1; part <= parts; ++part) bytes[part] += bytes[part - 1];
    out.texts_ = std::make_shared<std::deque<std::string>>(1);
    std::string& held = out.texts_->front();
    held.resize(bytes[parts]);
    in_parts(count, parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
        char* at = held.data() + bytes[part];
        for (std::size_t i = begin; i < end; ++i) {
            std::string_view& path = out.items_[i].first;
            if (path.empty()) continue;
            std::copy(path.begin(), path.end(), at);
            path = std::string_view(at, path.size());
            at += path.size();
        }
    });
    return out;
}

CloudEntries ListedEntries::cloud() && {
    // Listings come in path order: then the sort is a check.
    CloudEntries out = CloudEntries::viewing(std::move(items_));
    out.texts_ = std::move(texts_);
    return out;
}

Result<CloudEntries> cloud_entries(const listing::ListingView& listing) {
    ListedEntries listed = ListedEntries::of(listing, ListedEntries::Paths::Viewed);
    if (!listed.is_array()) return std::unexpected(cli_err(MISSING_ENTRIES_ARRAY));
    if (std::size_t i = listed.first_without_path(); i != listed.size())
        return std::unexpected(string_field(listed.value(i), "path").error());
    return std::move(listed).cloud();
}

bool retained_directory(std::string_view kind) { return kind == "retired-dir" || kind == "unconfirmed-dir"; }

bool retains_directory(const anchor::Row& row, const WalkEntry& walked) {
    if (!walked.is_dir || !retained_directory(row.kind())) return false;
    const auto identity = row.directory_identity();
    return !identity || !walked.directory_key || *identity == *walked.directory_key;
}

namespace {

// Whether a path is one that a round keeps out of the local tree whatever its rules say
// (`engine_private_path`, `unsyncable_path`). Both ask about each component (the state
// directory only at the top), so the verdict on a path's parent is kept for the next path asked:
// a listing asks about the entries of one directory one after another.
class KeptOut {
public:
    bool operator()(std::string_view path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) return engine_private_path(path) || unsyncable_path(path);
        const std::string_view parent = path.substr(0, slash);
        if (!asked_ || parent != parent_) {
            parent_ = parent;
            parent_out_ = engine_private_path(parent) || unsyncable_path(parent);
            asked_ = true;
        }
        const std::string_view name = path.substr(slash + 1);
        return parent_out_ || is_staged_download(name) || unsyncable_name(name);
    }

private:
    bool asked_ = false;
    std::string_view parent_;
    bool parent_out_ = false;
};

template <class Listing>
Result<std::vector<json::Value>> separate_mobile(Listing& listing, const ListedEntries& listed,
                                                 const ignore::Rules& rules, const std::vector<WalkEntry>& walked) {
    PathCursor in_walk(walked);  // the listing is in path order, as the walk is
    KeptOut kept_out;
    auto taken_out = [&](std::string_view path, bool is_dir) {
        if (kept_out(path)) return true;
        auto seen = in_walk.find(path);
        if (seen != walked.end() && seen->is_dir == is_dir) return false;
        return rules.excluded(path, is_dir);
    };
    return separate(listing, listed, taken_out);
}

template <class Listing>
Result<SeparatedListing> separate_and_view_of(Listing& listing, ListedEntries listed, const ignore::Rules& rules,
                                              const std::vector<WalkEntry>& walked) {
    SeparatedListing out;
    VESK_ASSIGN(out.excluded, separate_mobile(listing, listed, rules, walked));
    if (!out.excluded.empty()) {
        // `listed` read the entries before some left: the cloud entries are read from those kept.
        VESK_ASSIGN(out.cloud, cloud_entries(listing));
    } else {
        out.cloud = std::move(listed).cloud();
    }
    return out;
}

template <class Listing>
Result<std::vector<json::Value>> separate_private(Listing& listing) {
    KeptOut kept_out;
    return separate(listing, ListedEntries::of(listing, ListedEntries::Paths::Viewed),
                    [&kept_out](std::string_view path, bool) { return kept_out(path); });
}

}  // namespace

Result<std::vector<json::Value>> separate_mobile_entries(json::Value& listing, const ignore::Rules& rules,
                                                         const std::vector<WalkEntry>& walked) {
    return separate_mobile(listing, ListedEntries::of(listing, ListedEntries::Paths::Viewed), rules, walked);
}

Result<std::vector<json::Value>> separate_mobile_entries(listing::ServerListing& listing, const ignore::Rules& rules,
                                                         const std::vector<WalkEntry>& walked) {
    return separate_mobile(listing, ListedEntries::of(listing, ListedEntries::Paths::Viewed), rules, walked);
}

Result<SeparatedListing> separate_and_view(json::Value& listing, ListedEntries listed, const ignore::Rules& rules,
                                           const std::vector<WalkEntry>& walked) {
    return separate_and_view_of(listing, std::move(listed), rules, walked);
}

Result<SeparatedListing> separate_and_view(listing::ServerListing& listing, ListedEntries listed,
                                           const ignore::Rules& rules, const std::vector<WalkEntry>& walked) {
    return separate_and_view_of(listing, std::move(listed), rules, walked);
}

Result<std::vector<json::Value>> separate_private_entries(json::Value& listing) { return separate_private(listing); }

Result<std::vector<json::Value>> separate_private_entries(listing::ServerListing& listing) {
    return separate_private(listing);
}

// ---- type conflicts ----

std::vector<WalkEntry> type_conflict_candidates(const std::vector<WalkEntry>& walk, const CloudEntries& cloud) {
    std::vector<WalkEntry> out;
    PathCursor in_cloud(cloud);  // the walk is in path order
    for (const auto& entry : walk) {
        auto it = in_cloud.find(entry.path);
        if (it != cloud.end() && entry.is_dir != it->second.is_dir()) out.push_back(entry);
    }
    return out;
}

Status check_conflict_filters(const SyncRoot& root, const WalkEntry& item, const std::filesystem::path& conflict_path,
                              const ignore::Rules& rules) {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> stack;
    stack.emplace_back(item.disk_path(root.root), conflict_path);
    while (!stack.empty()) {
        auto [old_path, new_path] = std::move(stack.back());
        stack.pop_back();
        VESK_ASSIGN(auto meta, platform::lstat(old_path));
        if (meta.is_symlink()) continue;
        bool is_dir = meta.is_dir();
        bool old_excluded = rules.excluded(root.logical(old_path), is_dir);
        bool new_excluded = rules.excluded(root.logical(new_path), is_dir);
        if (old_excluded != new_excluded)
            return fail(ErrorKind::Other, std::string(CONFLICT_FILTERS_REFUSED) + item.path.str());
        if (!is_dir || old_excluded) continue;
        VESK_ASSIGN(auto dir, platform::DirHandle::open(old_path));
        VESK_ASSIGN(auto children, dir.entries());
        for (const auto& child : children) stack.emplace_back(old_path / child.name, new_path / child.name);
    }
    return {};
}

Result<std::uint64_t> preserve_type_conflicts(const SyncRoot& root, const ignore::Rules& rules,
                                              const std::vector<WalkEntry>& walk, const CloudEntries& cloud,
                                              std::string_view device, const std::set<std::string>& unchanged) {
    std::uint64_t moved = 0;
    auto logical = [&root](const std::filesystem::path& p) { return root.logical(p); };
    for (const auto& item : type_conflict_candidates(walk, cloud)) {
        if (!unchanged.empty() && unchanged.contains(item.path.str())) continue;
        VESK_TRY(root.check());
        VESK_ASSIGN(auto disk, root.join(item.path));
        auto copy = settle::eddy_path_unreserved(disk, device, cloud, logical);
        std::string copy_cloud = root.logical(copy);
        VESK_TRY(check_conflict_filters(root, item, copy, rules));

        // The item must still be exactly what the walk saw.
        VESK_ASSIGN(auto meta, platform::lstat(disk));
        bool same = !meta.is_symlink() && meta.is_dir() == item.is_dir && mtime_ns(meta) == item.mtime_ns;
        if (same && item.is_dir) same = disk_directory_key(meta) == item.directory_key;
        if (same && !item.is_dir) same = meta.is_file() && meta.size == item.size;
        if (!same) return std::unexpected(local_file_changed(item.path));

        VESK_TRY(root.check());
        // Through the parent, opened from the folder without following a link; the copy's name
        // is beside the item.
        VESK_ASSIGN(auto place, root.open_parent(item.path));
        VESK_TRY(settle::move_new_entry_at(place.first, place.second, place.first, copy.filename().native(),
                                           fmt::format("{} -> {}", disk.native(), copy.native())));
        activity::conflict();
        print_stdout(
            fmt::format("已保留本地异类同名条目：{} -> {}\n", escaped_name(item.path), escaped_name(copy_cloud)));
        ++moved;
    }
    return moved;
}

// ---- classification ----

Result<Classification> classify(const ClassifyInput& in) { return classify_walk(in, in.walk); }

namespace {

// What each side has at one path; `cloud_place` is the cloud entry's place in the cloud entries.
struct AtPath {
    std::string_view path;
    const WalkEntry* file = nullptr;
    const WalkEntry* directory = nullptr;
    const anchor::Row* agreed = nullptr;
    const CloudEntry* cloud = nullptr;
    std::size_t cloud_place = 0;
};

// The walk's files and directories, the anchor rows and the cloud entries (each in path order)
// merged side by side: every path of any of them once, in path order. Each path is held as the
// sides that have it, a byte; going through them in order counts the places into each side.
class MergedPaths {
    enum : std::uint8_t { FILE = 1, DIRECTORY = 2, AGREED = 4, CLOUD = 8 };

public:
    MergedPaths(const LocalEntries& files, const LocalEntries& directories, const AnchorByPath& anchor,
                const CloudEntries& cloud)
        : files_(files.begin()), directories_(directories.begin()), anchor_(anchor.begin()), cloud_(cloud.begin()) {
        sides_.reserve(std::max({files.size() + directories.size(), anchor.size(), cloud.size()}));
        auto f = files.begin();
        auto d = directories.begin();
        auto a = anchor.begin();
        auto c = cloud.begin();
        // Each path is compared once with the least one found so far, which tells both which is
        // least and which sides hold it.
        for (;;) {
            std::string_view least;
            std::uint8_t at_least = 0;
            auto consider = [&](bool more, std::uint8_t side, auto path) {
                if (!more) return;
                const std::string_view p = path();
                const int order = at_least == 0 ? -1 : p.compare(least);
                if (order < 0) {
                    least = p;
                    at_least = side;
                } else if (order == 0) {
                    at_least |= side;
                }
            };
            consider(f != files.end(), FILE, [&] { return std::string_view(f->path); });
            consider(d != directories.end(), DIRECTORY, [&] { return std::string_view(d->path); });
            consider(a != anchor.end(), AGREED, [&] { return a->path(); });
            consider(c != cloud.end(), CLOUD, [&] { return c->first; });
            if (at_least == 0) break;
            if (at_least & FILE) ++f;
            if (at_least & DIRECTORY) ++d;
            if (at_least & AGREED) ++a;
            if (at_least & CLOUD) ++c;
            sides_.push_back(at_least);
        }
    }

    class iterator {
    public:
        using value_type = AtPath;
        using reference = AtPath;
        using pointer = void;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;

        AtPath operator*() const {
            const std::uint8_t sides = merged_->sides_[at_];
            AtPath out;
            if (sides & FILE) out.file = &merged_->files_[file_];
            if (sides & DIRECTORY) out.directory = &merged_->directories_[directory_];
            if (sides & AGREED) out.agreed = &merged_->anchor_[agreed_];
            if (sides & CLOUD) {
                out.cloud = &merged_->cloud_[cloud_].second;
                out.cloud_place = cloud_;
            }
            if (out.file) out.path = out.file->path;
            else if (out.directory) out.path = out.directory->path;
            else if (out.agreed) out.path = out.agreed->path();
            else out.path = merged_->cloud_[cloud_].first;
            return out;
        }
        iterator& operator++() {
            const std::uint8_t sides = merged_->sides_[at_++];
            file_ += (sides & FILE) != 0;
            directory_ += (sides & DIRECTORY) != 0;
            agreed_ += (sides & AGREED) != 0;
            cloud_ += (sides & CLOUD) != 0;
            return *this;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

    private:
        friend class MergedPaths;
        iterator(const MergedPaths* merged, std::size_t at) : merged_(merged), at_(at) {}

        const MergedPaths* merged_;
        std::size_t at_;
        std::size_t file_ = 0;
        std::size_t directory_ = 0;
        std::size_t agreed_ = 0;
        std::size_t cloud_ = 0;
    };

    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, sides_.size()); }

private:
    LocalEntries::const_iterator files_;
    LocalEntries::const_iterator directories_;
    AnchorByPath::const_iterator anchor_;
    CloudEntries::const_iterator cloud_;
    std::vector<std::uint8_t> sides_;
};

// `classify` of `walk` (the entries of `in.walk`, which is not read), moved into the result.
Result<Classification> classify_walk(const ClassifyInput& in, std::vector<WalkEntry> walk) {
    Classification out;
    {
        std::size_t dirs = static_cast<std::size_t>(std::count_if(walk.begin(), walk.end(),
                                                                  [](const WalkEntry& e) { return e.is_dir; }));
        std::vector<WalkEntry> directories;
        directories.reserve(dirs);
        // The files stay in the walk's own array, closed up in their order, so that the walk is
        // never held twice.
        std::size_t files = 0;
        for (auto& entry : walk) {
            if (entry.is_dir)
                directories.push_back(std::move(entry));
            else if (&walk[files] != &entry)
                walk[files++] = std::move(entry);
            else
                ++files;
        }
        walk.erase(walk.begin() + static_cast<std::ptrdiff_t>(files), walk.end());
        out.local_files = LocalEntries(std::move(walk));
        out.local_directories = LocalEntries(std::move(directories));
    }

    auto same_digest = [](const CloudEntry& c, const anchor::Row& a) {
        if (!c.weave_digest) return false;
        const auto agreed = a.weave_digest();
        return agreed && *agreed == *c.weave_digest;
    };

    // Paths of the excluded entries (each must have a text "path").
    std::vector<std::string> excluded_paths;
    for (const auto& e : in.excluded) {
        VESK_ASSIGN(std::string p, string_field(e, "path"));
        excluded_paths.push_back(std::move(p));
    }

    // Every path of the four sequences once: no side is looked up by path below.
    const MergedPaths merged(out.local_files, out.local_directories, in.anchor, in.cloud);

    // Parents of the anchor's and the cloud's trees, gathered when first asked for: a round in
    // which every directory stays where it is never asks.
    std::optional<Ancestors> anchor_parents_held;
    auto anchor_parents = [&]() -> const Ancestors& {
        if (!anchor_parents_held) {
            std::vector<std::string_view> anchor_paths;
            anchor_paths.reserve(in.anchor.size());
            for (const anchor::Row& row : in.anchor) anchor_paths.push_back(row.path());
            anchor_parents_held.emplace(std::move(anchor_paths), Ancestors::InOrder{});  // rows are in path order
        }
        return *anchor_parents_held;
    };
    std::optional<Ancestors> cloud_parents_held;
    auto cloud_parents = [&]() -> const Ancestors& {
        if (!cloud_parents_held) {
            std::vector<std::string_view> cloud_paths;
            cloud_paths.reserve(in.cloud.size() + excluded_paths.size());
            for (const auto& [path, _] : in.cloud) cloud_paths.push_back(path);
            for (const auto& p : excluded_paths) cloud_paths.push_back(p);
            cloud_parents_held.emplace(std::move(cloud_paths));
        }
        return *cloud_parents_held;
    };

    // Recreated directories: known to the anchor, gone from the cloud, another identity on disk.
    for (const AtPath& at : merged) {
        const WalkEntry* dir = at.directory;
        const anchor::Row* a = at.agreed;
        if (!dir || !a || at.cloud) continue;
        const auto identity = a->directory_identity();
        if (identity && dir->directory_key && *identity != *dir->directory_key)
            out.recreated_directories.emplace(at.path);
    }

    // Files deleted locally whose deletion is published, by their cloud entry's place (for the
    // empty directories below).
    std::vector<bool> deletion_published(in.cloud.size(), false);
    for (const AtPath& at : merged) {
        const anchor::Row* a = at.agreed;
        const CloudEntry* c = at.cloud;
        // A kept local change of a file the cloud still has as agreed.
        if (at.file && a && c && c->is_file() && (at.file->size != a->size() || at.file->mtime_ns != a->mtime_ns()) &&
            same_digest(*c, *a))
            out.outgoing.emplace(at.path);
        if (!a || a->kind() != "file") continue;
        // A local deletion of a file the cloud still has as agreed.
        if (!at.file && c && c->is_file() && same_digest(*c, *a)) {
            out.outgoing.emplace(at.path);
            ++out.local_deletions;
            deletion_published[at.cloud_place] = true;
        }
        // A file the cloud deleted (or replaced by a directory over an unchanged file),
        // unless it lies in a directory that was recreated locally.
        if ((!c || (!in.unchanged_replacements.empty() && in.unchanged_replacements.contains(std::string(a->path())))) &&
            !inside_directories(a->path(), out.recreated_directories))
            out.files_following_cloud.emplace_back(a->path());
    }

    // Empty directories deleted locally, to delete in the cloud.
    if (in.flags.empty_directory_deletes) {
        // The cloud entries that stay after the upload pass, by their place, and the excluded
        // entries, which stay as well.
        std::vector<bool> stays(in.cloud.size(), false);
        for (const AtPath& at : merged) {
            const CloudEntry* c = at.cloud;
            if (!c) continue;
            bool publishing_deletion = !c->is_dir() && deletion_published[at.cloud_place];
            bool agreed_dir = c->is_dir() && at.agreed && at.agreed->kind() == "dir" &&
                              at.agreed->current_id() == in.flags.revision_id;
            if ((publishing_deletion || agreed_dir) && !in.rules.excluded(at.path, c->is_dir())) continue;
            stays[at.cloud_place] = true;
        }
        const Ancestors excluded_parents(std::vector<std::string_view>(excluded_paths.begin(), excluded_paths.end()));
        // Whether anything stays below `path`: the cloud paths below it lie side by side, from
        // "path/" up to "path0" ('0' follows '/').
        auto stays_below = [&](std::string_view path) {
            if (!excluded_paths.empty() && excluded_parents.contains(path)) return true;
            std::string bound;
            bound.reserve(path.size() + 1);
            bound.append(path).push_back('/');
            auto by_path = [](const CloudItem& item, std::string_view p) { return item.first < p; };
            const auto first = std::lower_bound(in.cloud.begin(), in.cloud.end(), std::string_view(bound), by_path);
            bound.back() = '0';
            const auto last = std::lower_bound(first, in.cloud.end(), std::string_view(bound), by_path);
            const auto from = stays.begin() + (first - in.cloud.begin());
            return std::find(from, from + (last - first), true) != from + (last - first);
        };

        for (const AtPath& at : merged) {
            const anchor::Row* a = at.agreed;
            if (!a || a->kind() != "dir") continue;
            const std::string_view path = a->path();
            const auto current_id = a->current_id();
            if (!current_id || !in.flags.revision_id || *current_id != *in.flags.revision_id) continue;
            if (stays_below(path)) continue;
            if (in.rules.excluded(path, true)) continue;
            if (!in.flags.tree_deletes && (anchor_parents().contains(path) || cloud_parents().contains(path)))
                continue;
            bool ancestor_excluded = false;
            for (std::size_t i = path.find('/'); i != std::string::npos && !ancestor_excluded; i = path.find('/', i + 1))
                ancestor_excluded = in.rules.excluded(std::string_view(path).substr(0, i), true);
            if (ancestor_excluded) continue;
            const CloudEntry* c = at.cloud;
            if (!c || !c->is_dir()) continue;
            VESK_ASSIGN(bool missing, in.path_missing(path));
            if (!missing) continue;
            out.outgoing.emplace(path);
            out.empty_directory_deletions.emplace_back(path);
        }
        std::sort(out.empty_directory_deletions.begin(), out.empty_directory_deletions.end());
    }

    // Local directories the cloud deleted.
    for (const AtPath& at : merged) {
        const WalkEntry* dir = at.directory;
        const anchor::Row* a = at.agreed;
        if (!dir || !a || !(a->kind() == "dir" || retained_directory(a->kind()))) continue;
        const std::string path = dir->path.str();
        if (at.cloud && !in.unchanged_replacements.contains(path)) continue;
        if (cloud_parents().contains(path)) continue;
        if (inside_directories(path, out.recreated_directories)) continue;
        if (in.joinable) VESK_TRY(in.joinable(path));
        if (!in.flags.tree_deletes) {
            if (a->mtime_ns() == 0 || a->mtime_ns() != dir->mtime_ns) continue;
            VESK_ASSIGN(auto empty_mtime, in.empty_directory_mtime(path));
            if (!empty_mtime || *empty_mtime != a->mtime_ns()) continue;
        }
        const auto identity = a->directory_identity();
        bool confirmed = identity && dir->directory_key && *identity == *dir->directory_key &&
                         a->kind() != "unconfirmed-dir";
        out.directories_following_cloud.push_back(DirectoryFollowing{*dir, confirmed});
    }
    std::stable_sort(out.directories_following_cloud.begin(), out.directories_following_cloud.end(),
                     [](const DirectoryFollowing& a, const DirectoryFollowing& b) {
                         return depth(a.entry.path) > depth(b.entry.path);
                     });

    // Anything local that the cloud lacks and that is not being removed (both lists are in path
    // order, as the merge is).
    auto following_file = out.files_following_cloud.begin();
    std::vector<std::string_view> dirs_following;
    for (const auto& d : out.directories_following_cloud) dirs_following.push_back(d.entry.path);
    std::sort(dirs_following.begin(), dirs_following.end());
    auto following_dir = dirs_following.begin();
    // Retained directories that hold nothing to post are left out of the listing by the upload
    // pass: they are nothing new, or every round would post the same listing again.
    auto retained = [](const AtPath& at) { return at.directory && at.agreed && retains_directory(*at.agreed, *at.directory); };
    std::set<std::string> holding_posts;
    if (std::any_of(merged.begin(), merged.end(), retained)) {
        std::vector<std::string> posted;
        for (const AtPath& at : merged) {
            if (at.file) posted.emplace_back(at.file->path);
            if (at.directory && !retained(at)) posted.emplace_back(at.directory->path);
        }
        holding_posts = parent_paths(posted);
    }
    for (const AtPath& at : merged) {
        bool file_follows = following_file != out.files_following_cloud.end() && *following_file == at.path;
        if (file_follows) ++following_file;
        bool dir_follows = following_dir != dirs_following.end() && *following_dir == at.path;
        if (dir_follows) ++following_dir;
        if (at.cloud) continue;
        if (at.file && !file_follows) out.new_local_file = true;
        if (at.directory && !dir_follows && !(retained(at) && !holding_posts.contains(at.directory->path.str())))
            out.new_local_directory = true;
    }
    return out;
}

}  // namespace

Result<Classification> classify_round(const SyncRoot& root, std::vector<WalkEntry> walk,
                                      const AnchorByPath& anchor, const CloudEntries& cloud,
                                      const listing::ListingView& listing, const std::set<std::string>& unchanged,
                                      const ignore::Rules& rules) {
    ClassifyInput in{
        .walk = walk,
        .anchor = anchor,
        .cloud = cloud,
        .excluded = root.excluded_entries,
        .flags = ListingFlags::of(listing.head()),
        .unchanged_replacements = unchanged,
        .rules = rules,
        .path_missing = [&root](std::string_view path) -> Result<bool> {
            VESK_ASSIGN(auto disk, root.join(path));
            return path_is_missing(disk);
        },
        .empty_directory_mtime = [&root](std::string_view path) -> Result<std::optional<std::int64_t>> {
            VESK_ASSIGN(auto disk, root.join(path));
            return empty_directory_mtime(disk);
        },
        .joinable = [&root](std::string_view path) -> Status {
            VESK_TRY(root.join(path));
            return {};
        },
    };
    VESK_ASSIGN(auto out, classify_walk(in, std::move(walk)));
    activity::tree_totals(out.local_files.size(), out.local_directories.size());
    return out;
}

std::optional<std::vector<WalkEntry>> take_walk(Classification& classification) {
    std::vector<WalkEntry> files = std::move(classification.local_files).take();
    std::vector<WalkEntry> directories = std::move(classification.local_directories).take();
    std::vector<WalkEntry> walk;
    walk.reserve(files.size() + directories.size());
    auto before = [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; };
    std::merge(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()),
               std::make_move_iterator(directories.begin()), std::make_move_iterator(directories.end()),
               std::back_inserter(walk), before);
    auto same = [](const WalkEntry& a, const WalkEntry& b) { return a.path == b.path; };
    if (std::adjacent_find(walk.begin(), walk.end(), same) != walk.end()) return std::nullopt;
    return walk;
}

}  // namespace vesk::commands
