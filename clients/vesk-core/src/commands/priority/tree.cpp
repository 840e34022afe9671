/*
 * Keeps the worker's picture of the last agreed listing and turns local changes in the bound
 * folder into commits against it. Entries lays changed and removed rows over a read-only view of
 * the listing, and the anchor rows say what disk and server last agreed on. A local step runs
 * walk, find_changes, commit: the changes are worked out from the walk without touching the
 * listing, and commit posts weaves, builds the rows and hands publish to the publisher to look at
 * the disk again. Entries, anchor and id move to the new revision after the publisher's commit has
 * succeeded, so a failed commit leaves those three at the old one.
 */
#include "commands/priority/tree.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "commands/directory_exchanges.h"
#include "commands/removals.h"
#include "commands/upload_scan.h"
#include "commands/verified_files.h"
#include "drift.h"
#include "io.h"
#include "platform/platform.h"
#include "text.h"
#include "weave.h"
#include "listing_flags.h"

namespace vesk::priority {

namespace fs = std::filesystem;
using commands::LocalFileVersion;
using commands::SyncRoot;
using commands::WalkEntry;

namespace {

using json::member;
using json::text_is;
using text::starts_below;

// The version's change time lies at least a second before `now` on the folder's volume.
bool settled_at(const std::optional<verified_files::Volume>& volume, const LocalFileVersion& version,
                std::chrono::system_clock::time_point now) {
    // The "-" stands where a body's digest would go. Whether a receipt comes back is what counts
    // here; its text is dropped.
    return verified_files::Volume::receipt_at(volume, version, "-", now).has_value();
}

// NotADirectory counts as missing too: it is what a lookup gives when a directory higher up in the
// path has been replaced by a file.
bool missing_kind(ErrorKind kind) { return kind == ErrorKind::NotFound || kind == ErrorKind::NotADirectory; }

// One look at a walked file's body: what `commands::observe_file` gives, or the reading the round's
// upload scan left for the very version the file still is; with the moment before the reading's
// first byte, from which the caller judges whether the version had settled.
struct Seen {
    // The digest of the body together with the version it was read from; callers compare both,
    // since a digest says nothing about a later version of the file.
    commands::ObservedFile file;
    // For a shared reading this is the moment that reading began, not the moment it was taken
    // over, so it can lie well before the current step.
    std::chrono::system_clock::time_point started;
    // The reading was this step's own: `turn` may leave it for the upload scan.
    bool own = false;
    // Empty when there is nothing to share with or the file is below MIN_SIZE. It is kept beside
    // the result so that a held turn lives until leave_reading can publish on it.
    std::optional<commands::SharedReadings::Taken> taken;
};

// Gives the body of a walked file, from the shared reading when that matches and otherwise by
// reading the file now. A shared reading is used when its modification time and size equal the
// walk's and the name on disk still leads to that version.
Result<Seen> observe_walked(const SyncRoot& root, const WalkEntry& x, commands::SharedReadings* shared,
                            const std::function<std::chrono::system_clock::time_point()>& now) {
    Seen out;
    if (shared && x.size >= commands::SharedReadings::MIN_SIZE) {
        // The take is given a test of both the hand-over and the cancel flag, so that either one
        // can end it. Both flags are optional pointers.
        out.taken.emplace(shared->take(x.path, commands::SharedReadings::Reader::Worker, [&root] {
            return (root.handover && root.handover->load()) || (root.cancel && root.cancel->load());
        }));
        const auto& r = out.taken->reading;
        if (r && r->version.modified_ns == static_cast<std::uint64_t>(x.mtime_ns) && r->version.size == x.size) {
            // The name must still lead to the very file that was read.
            if (auto same = commands::check_file_version(x.disk_path(root.root), x.path, r->version); same) {
                out.file = commands::ObservedFile{r->whole, r->version};
                out.started = r->started;
                return out;
            } else if (!commands::is_local_file_changed(same.error())) {
                // A changed file merely makes the shared reading useless, and the code goes on to
                // read for itself. Other errors are real failures of the disk and go up to the
                // caller.
                return std::unexpected(std::move(same).error());
            }
        }
    }
    // The clock is read before the file is opened. Taken afterwards, it could make a change that
    // happened during the reading look settled.
    out.started = now();
    VESK_ASSIGN(out.file,
                commands::observe_file(x.disk_path(root.root), x.path, static_cast<std::uint64_t>(x.mtime_ns), x.size));
    out.own = true;
    return out;
}

// Leaves this step's own reading of a file proven moved for the upload scan, with the weave it
// proved for it.
void leave_reading(Seen& seen, const MovedFile& moved) {
    // Does nothing for a reading that came from the upload scan, for a small file, or when the
    // turn is not held. A weave that does not parse is passed over without an error, because
    // sharing is an extra and the move itself does not depend on it.
    if (!seen.own || !seen.taken || !seen.taken->turn.held()) return;
    auto woven = weave::Weave::from_json(moved.weave);
    if (!woven) return;
    seen.taken->turn.publish(commands::SharedReadings::Reading{
        commands::SharedReadings::Reader::Worker, seen.file.version, seen.file.whole, std::move(*woven), seen.started});
}

// The walked entries at and below `top`, each under the rest of its path after `top` ("" for the
// top itself).
std::map<std::string, const WalkEntry*> walked_under(const std::vector<WalkEntry>& walked, std::string_view top) {
    // With top "/a", the entries "/a" and "/a/b" get the keys "" and "/b", which lets a tree be
    // compared with its copy under another name. The values point into `walked`, which must
    // outlive the map and stay unaltered.
    std::map<std::string, const WalkEntry*> out;
    for (const auto& w : walked)
        if (w.path == top || starts_below(w.path, top)) out.emplace(w.path.substr(top.size()), &w);
    return out;
}

}  // namespace

// ---- building blocks ----

std::string parent(std::string_view path) {
    // "/a/b" gives "/a", while "/a" and "a" both give the empty string, which stands for the bound
    // folder itself.
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return std::string(path.substr(0, slash));
}

// Builds the anchor row for something seen in the walk. The receipt is left unset; commit adds it
// for moved files whose version had settled.
anchor::Entry observation(const WalkEntry& walked, std::optional<std::string> weave_digest,
                          std::string_view current_id) {
    anchor::Entry e;
    e.path = walked.path;
    e.kind = walked.is_dir ? "dir" : "file";
    e.mtime_ns = walked.mtime_ns;
    e.size = walked.size;
    e.weave_digest = std::move(weave_digest);
    e.current_id = std::string(current_id);
    e.directory_identity = walked.directory_key;
    return e;
}

// Text is compared in place without building a JSON value. An absent member equals nothing, not
// even null, so a row lacking a member differs from one that has it as null.
bool same_member(const listing::MemberRef& member, const json::Value& value) {
    if (member.is_string()) return value.is_string() && value.get_ref<const std::string&>() == member.text();
    return !member.absent() && member.value() == value;
}

// The row form used both for the text sent to the server and for the entries kept after the
// commit, so the two agree. A directory gets a null weave_digest rather than no such member; the
// identity, receipt and current id stay local.
json::Value cloud_row(const anchor::Entry& entry) {
    json::Value row = json::Value::object();
    row["kind"] = entry.kind;
    row["mtime_ns"] = entry.mtime_ns;
    row["path"] = entry.path;
    row["size"] = entry.size;
    row["weave_digest"] = entry.weave_digest ? json::Value(*entry.weave_digest) : json::Value(nullptr);
    return row;
}

// ---- the entries by path ----

listing::MemberRef Entries::Ref::member(listing::Name name) const {
    return own_ ? listing::MemberRef::of_value(*own_, name) : view_->member(index_, name);
}

// The result points into the row's own storage. For a row laid over the view, assigning or erasing
// that path in Entries ends its life, so copy the text before changing the entry.
std::optional<std::string_view> Entries::Ref::text(listing::Name name) const {
    if (!own_) return view_->text(index_, name);
    const std::string* text = json::string_member(*own_, listing::NAME_TEXTS[static_cast<std::size_t>(name)]);
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

bool Entries::Ref::text_is(listing::Name name, std::string_view want) const {
    const std::optional<std::string_view> t = text(name);
    return t && *t == want;
}

json::Value Entries::Ref::value() const { return own_ ? *own_ : view_->value(index_); }

// Compares without building a JSON value where it can: a row of its own and a value the view
// already holds are compared directly, and just a plain record is gone through member by member.
bool Entries::Ref::operator==(const json::Value& other) const {
    if (own_) return *own_ == other;
    if (const json::Value* held = view_->entry_value(index_)) return *held == other;
    if (const json::Value* kept = view_->kept(index_)) return *kept == other;
    // A record: an object of plain members, each compared as the value would be.
    if (!other.is_object()) return false;
    std::size_t members = 0;
    for (std::size_t n = 0; n < listing::NAMES; ++n) {
        const listing::MemberRef m = view_->member(index_, static_cast<listing::Name>(n));
        if (m.absent()) continue;
        ++members;
        const json::Value* theirs = json::member(other, listing::NAME_TEXTS[n]);
        if (!theirs || !same_member(m, *theirs)) return false;
    }
    // The loop proves that the record's members are in the other object; the count proves that the
    // other has no more. A record with 4 members against an object with the same 4 and a fifth
    // gives 4 against 5, so they differ.
    return members == other.size();
}

void Entries::Ref::append_text(std::string& out) const {
    if (own_)
        out += json::dump(*own_);
    else
        view_->append_text(index_, out);
}

Entries::Item Entries::const_iterator::operator*() const {
    const std::size_t size = entries_->base_size();
    // The walk merges two ordered runs, the overlay and the view. On equal paths the overlay wins,
    // hence the "<=". The dereference of own_->second relies on settle having passed over removals
    // beforehand.
    if (own_ != entries_->own_.end() && (base_ == size || own_->first <= entries_->base_path(base_))) {
        Ref r;
        r.own_ = &*own_->second;
        return Item{own_->first, r};
    }
    return Item{entries_->base_path(base_), entries_->base_ref(base_)};
}

Entries::const_iterator& Entries::const_iterator::operator++() {
    const std::size_t size = entries_->base_size();
    if (own_ != entries_->own_.end() && (base_ == size || own_->first <= entries_->base_path(base_))) {
        // When both runs stand at the same path, the view's row is the one being replaced and must
        // be stepped over as well, or the path would be visited twice.
        if (base_ < size && own_->first == entries_->base_path(base_)) ++base_;
        ++own_;
    } else {
        ++base_;
    }
    settle();
    return *this;
}

// Moves on until the iterator stands at a row that exists. With "/a" and "/b" in the view and "/a"
// removed in the overlay, both runs step past "/a" and the iterator stops at "/b". A removal with
// no row left in the view is simply skipped.
void Entries::const_iterator::settle() {
    const std::size_t size = entries_->base_size();
    while (own_ != entries_->own_.end()) {
        if (base_ < size) {
            const std::string_view path = entries_->base_path(base_);
            if (path < own_->first) return;
            if (own_->second) return;
            // A removed path: neither the removal nor the entry it hides is visited.
            if (path == own_->first) ++base_;
        } else if (own_->second) {
            return;
        }
        ++own_;
    }
}

// Takes shared ownership of whatever the view reads from through `keep`, since the view's rows are
// read for as long as the Entries live. A listing already in path order is used as it stands, with
// no index built.
Result<Entries> Entries::of(const listing::ListingView& view, std::shared_ptr<const void> keep) {
    Entries out;
    out.keep_ = std::move(keep);
    out.view_.emplace(view);
    const std::size_t size = view.size();
    // Each entry is checked for a text path up front, because base_path and the sort below
    // dereference it without asking.
    for (std::size_t i = 0; i < size; ++i)
        if (!view.text(i, listing::Name::Path)) {
            VESK_TRY(commands::string_field(view.value(i), "path"));
        }
    out.in_order_ = view.in_path_order();
    if (out.in_order_) return out;

    // Each path's last entry, found through a sort that keeps the entries of one path in order.
    std::vector<std::string_view> paths;
    paths.reserve(size);
    for (std::size_t i = 0; i < size; ++i) paths.push_back(*view.text(i, listing::Name::Path));
    std::vector<std::uint32_t> order(size);
    for (std::size_t i = 0; i < size; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return paths[a] < paths[b]; });
    out.order_.reserve(size);
    // The last entry of a run of equal paths is kept. Paths "/b", "/a", "/b" at positions 0, 1, 2
    // sort to 1, 0, 2, and positions 1 and 2 remain, so the later "/b" wins.
    for (std::size_t k = 0; k < order.size(); ++k)
        if (k + 1 == order.size() || paths[order[k + 1]] != paths[order[k]]) out.order_.push_back(order[k]);
    out.order_.shrink_to_fit();
    return out;
}

std::string_view Entries::base_path(std::size_t k) const { return *view_->text(base_index(k), listing::Name::Path); }

// Gives the first position whose path is not below `path`, or base_size() when there is none. It
// needs the view's paths in ascending order, which the index guarantees when the listing was not
// sorted.
std::size_t Entries::base_lower_bound(std::string_view path) const {
    std::size_t low = 0, high = base_size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (base_path(mid) < path)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// "Not found" is base_size(), not an error, so callers must compare before they use the position.
std::size_t Entries::base_find(std::string_view path) const {
    const std::size_t k = base_lower_bound(path);
    return k < base_size() && base_path(k) == path ? k : base_size();
}

Entries::Ref Entries::base_ref(std::size_t k) const {
    Ref r;
    r.view_ = &*view_;
    r.index_ = base_index(k);
    return r;
}

bool Entries::contains(std::string_view path) const { return find(path).has_value(); }

// The overlay is asked first, and an empty value there means removed: the search must stop without
// falling back to the view, or an erased row would come back.
std::optional<Entries::Ref> Entries::find(std::string_view path) const {
    if (auto own = own_.find(path); own != own_.end()) {
        if (!own->second) return std::nullopt;
        Ref r;
        r.own_ = &*own->second;
        return r;
    }
    const std::size_t k = base_find(path);
    if (k == base_size()) return std::nullopt;
    return base_ref(k);
}

// The first access copies the view's row into the overlay, so writing through the reference leaves
// the view untouched. An unknown or removed path becomes a null value and counts as present from
// then on; use find for a mere look.
json::Value& Entries::operator[](std::string_view path) {
    auto own = own_.find(path);
    if (own == own_.end()) {
        const std::size_t k = base_find(path);
        own = own_.emplace(std::string(path), k == base_size() ? json::Value() : base_ref(k).value()).first;
    } else if (!own->second) {
        own->second.emplace();
    }
    return *own->second;
}

void Entries::insert_or_assign(std::string_view path, json::Value row) {
    if (auto own = own_.find(path); own != own_.end())
        own->second = std::move(row);
    else
        own_.emplace(std::string(path), std::move(row));
}

// A path the view holds needs a removal mark to hide it, since the view cannot be altered. One
// that exists in the overlay alone is dropped outright.
void Entries::erase(std::string_view path) {
    if (base_find(path) != base_size())
        own_.insert_or_assign(std::string(path), std::nullopt);
    else if (auto own = own_.find(path); own != own_.end())
        own_.erase(own);
}

Entries::const_iterator Entries::end() const {
    const_iterator it;
    it.entries_ = this;
    it.base_ = base_size();
    it.own_ = own_.end();
    return it;
}

// Both runs are placed independently, and the overlay may then stand on a removal; settle moves
// past it so that the iterator can be dereferenced or compared with end().
Entries::const_iterator Entries::lower_bound(std::string_view path) const {
    const_iterator it;
    it.entries_ = this;
    it.base_ = base_lower_bound(path);
    it.own_ = own_.lower_bound(path);
    it.settle();
    return it;
}

// ---- the listing ----

Result<Listing> Listing::create(std::shared_ptr<const json::Value> listing, const std::vector<json::Value>& excluded,
                                const fs::path& state_dir, anchor::Anchor& store) {
    // The view is made while `listing` still holds the document. Moving the pointer then passes
    // the ownership on without moving the document, so the view stays good.
    const listing::ListingView view(*listing);
    return create(view, std::move(listing), excluded, state_dir, store);
}

Result<Listing> Listing::create(const listing::ListingView& listing, std::shared_ptr<const void> keep,
                                const std::vector<json::Value>& excluded, const fs::path& state_dir,
                                anchor::Anchor& store) {
    if (!listing.has_entry_array()) return std::unexpected(commands::cli_err(LISTING_WITHOUT_ENTRIES));

    Listing out;
    VESK_ASSIGN(out.entries, Entries::of(listing, std::move(keep)));
    for (const auto& e : excluded) {
        VESK_ASSIGN(std::string path, commands::string_field(e, "path"));
        // An excluded row replaces the listing's row of the same path, so the path still counts as
        // taken. Its name also goes into excluded_paths, which keeps the local step from
        // publishing its removal.
        out.entries.insert_or_assign(path, e);
    }
    out.catalog_path = state_dir / std::string(commands::CATALOG_FILE);
    VESK_ASSIGN(bool observed, commands::observed_directory_index(store));
    VESK_ASSIGN(out.id, commands::string_field(listing.head(), "id"));
    const ListingFlags flags = ListingFlags::of(listing.head());
    // Whole trees are removed or renamed just when the listing head carries both flags; with one
    // of them missing, find_changes skips its first phase.
    out.tree_deletes = flags.tree_deletes && flags.empty_deletes_offered;
    out.recreations = flags.recreations;
    // Without recreations this is true whatever the store says. With them, it is true just when
    // the store's directory index has been observed, and until then new directories and renamed
    // trees are not published.
    out.observation_current = !out.recreations || observed;
    VESK_ASSIGN(auto rows_of_store, store.all());
    for (auto& e : rows_of_store) {
        // The path is copied first because the entry itself is moved away in the same call that
        // uses the path as key.
        std::string path = e.path;
        out.anchor.insert_or_assign(std::move(path), std::move(e));
    }
    VESK_ASSIGN(out.catalog, commands::load_catalog(out.catalog_path));
    for (const auto& e : excluded) {
        VESK_ASSIGN(std::string path, commands::string_field(e, "path"));
        out.excluded_paths.insert(std::move(path));
    }
    return out;
}

// Asks whether the directory holding `path` is still the one agreed on: known to the anchor as a
// directory, present on disk with the same identity, and a directory in the listing. A plain "no"
// is false; errors are kept for failures other than a missing directory.
Result<bool> Listing::unchanged_parent(const SyncRoot& root, std::string_view path) const {
    // A path such as "/a" has no slash after its first character and lies directly in the bound
    // folder, so there is no parent row to compare.
    if (path.find('/', 1) == std::string_view::npos) return true;
    const std::string dir = parent(path);
    auto agreed = anchor.find(dir);
    if (agreed == anchor.end() || agreed->second.kind != "dir") return false;
    VESK_ASSIGN(fs::path disk, root.join(dir));
    auto meta = platform::lstat(disk);
    if (!meta) {
        if (missing_kind(meta.error().kind())) return false;
        return std::unexpected(std::move(meta).error());
    }
    std::optional<std::string> key = commands::disk_directory_key(*meta);
    if (!key) return false;
    // The name alone is not enough: a different directory may stand there under the same name, and
    // changes inside it say nothing about the agreed one.
    if (!agreed->second.directory_identity || *agreed->second.directory_identity != *key) return false;
    const std::optional<Entries::Ref> row = entries.find(dir);
    return row && row->text_is(listing::Name::Kind, "dir");
}

// True when the listing names the same weave as the anchor. Otherwise the server has another
// version of the file than the one last agreed here, and publishing a removal could take that
// version away.
bool Listing::acknowledged_file(std::string_view path, const anchor::Entry& entry) const {
    if (!entry.weave_digest) return false;
    const std::optional<Entries::Ref> row = entries.find(path);
    return row && row->text_is(listing::Name::Kind, "file") &&
           row->text_is(listing::Name::WeaveDigest, *entry.weave_digest);
}

// Makes the weave for the new place from the catalog's weave of the old one, changing just the
// path. It reads no content, so the caller must already have shown that the body is the same. The
// version goes along for publish to check again.
Result<MovedFile> Listing::renamed_file(const anchor::Entry& old_entry, const WalkEntry& at,
                                        const LocalFileVersion& version) const {
    if (!old_entry.weave_digest) return std::unexpected(commands::cli_err(NO_COMMON_VERSION));
    std::optional<json::Value> known = catalog.find(*old_entry.weave_digest);
    if (!known) return std::unexpected(commands::cli_err(NO_VERIFIED_WEAVE));
    VESK_ASSIGN(weave::Weave w, weave::Weave::from_json(*known));
    w.path = at.path;
    return MovedFile{at, w.to_value(), version};
}

// ---- the local step ----

Result<bool> Listing::advance(const SyncRoot& root, const ignore::Rules& rules, const commands::Publisher& publisher,
                              std::atomic<bool>& recheck, commands::SharedReadings* shared) {
    // The worker's walks go beside the upload's reading: they take no processors from it.
    VESK_ASSIGN(std::vector<WalkEntry> walked, commands::walk_in_background(root, rules));
    VESK_ASSIGN(Changes changes, find_changes(root, rules, walked, recheck, shared));
    // False here means that nothing was published, not that something failed.
    if (!changes.worth_committing()) return false;
    return commit(root, changes, publisher);
}

// Tests whether one agreed directory has been deleted or renamed as a whole. An empty result means
// "not provable for this directory" and lets find_changes try the next; errors end the step. A
// single row in doubt gives up the whole tree, since the tree is published as one change.
Result<std::optional<Changes>> Listing::tree_change(const SyncRoot& root, const ignore::Rules& rules,
                                                    const std::vector<WalkEntry>& walked,
                                                    const std::map<std::string, const WalkEntry*>& by_key,
                                                    const anchor::Entry& dir, commands::SharedReadings* shared) const {
    const std::optional<Changes> next;
    if (!dir.directory_identity) return next;
    VESK_ASSIGN(bool parent_same, unchanged_parent(root, dir.path));
    if (!parent_same) return next;

    // The directory must be gone from its place.
    VESK_ASSIGN(fs::path disk, root.join(dir.path));
    if (auto meta = platform::lstat(disk); meta) {
        return next;
    } else if (meta.error().kind() != ErrorKind::NotFound) {
        return std::unexpected(std::move(meta).error());
    }

    // A walked directory carrying its identity is where it went.
    const WalkEntry* target = nullptr;
    if (auto it = by_key.find(*dir.directory_identity); it != by_key.end() && it->second->is_dir) target = it->second;
    if (target) {
        // The new place must be unknown to both listing and anchor; otherwise the rename would run
        // into a row that already stands for something else.
        if (!observation_current || entries.contains(target->path) || anchor.contains(target->path)) return next;
        VESK_ASSIGN(bool target_parent_same, unchanged_parent(root, target->path));
        if (!target_parent_same) return next;
    }

    // Every row of the tree must be agreed and acknowledged.
    std::vector<Entries::Item> descendants;
    // In byte order every such row lies in the run of paths that begin with the directory's path
    // (among them siblings such as "a.txt" for "a", which are passed over).
    for (auto it = entries.lower_bound(dir.path); it != entries.end(); ++it) {
        const Entries::Item item = *it;
        if (!item.first.starts_with(dir.path)) break;
        if (item.first == dir.path || starts_below(item.first, dir.path)) descendants.push_back(item);
    }
    // The search starts at the directory's own path, so its row must come first. If it is absent
    // or not a directory, the listing disagrees with the anchor about this tree.
    if (descendants.empty() || descendants.front().first != dir.path ||
        !descendants.front().second.text_is(listing::Name::Kind, "dir"))
        return next;
    for (const auto& [path, row] : descendants) {
        auto agreed = anchor.find(path);
        if (agreed == anchor.end() || excluded_paths.contains(path)) return next;
        const bool is_dir = row.text_is(listing::Name::Kind, "dir");
        if (rules.excluded(path, is_dir)) return next;
        if (!is_dir) {
            // Files are judged by their weave, directories by the revision they were agreed at.
            // This is why commit carries the directories' current_id forward: a directory left at
            // an older id could not be removed here.
            if (agreed->second.kind != "file" || !acknowledged_file(path, agreed->second)) return next;
        } else if (agreed->second.kind != "dir" || agreed->second.current_id != id) {
            return next;
        }
    }

    Changes change;
    // `removed` names just the top, whose absence from disk publish checks again, while `paths`
    // names each row that leaves the listing.
    change.removed.push_back(dir.path);
    for (const auto& d : descendants) change.paths.emplace(d.first);
    if (!target) return change;  // a deleted tree

    // A renamed tree: every row must be found again under the target with the same content.
    const auto under = walked_under(walked, target->path);
    // Equal counts, together with finding each row below, prove a one-to-one match. A file added
    // inside the renamed directory makes the counts differ, and the rename is not published as a
    // tree.
    if (under.size() != descendants.size()) return next;
    const std::optional<verified_files::Volume> volume = verified_files::Volume::for_root(root.root, false);
    for (const auto& [path, row] : descendants) {
        VESK_TRY(root.check_cancelled());
        // For "/a" renamed to "/c", the row "/a/x/y" gives "/x/y", which is the key under which
        // the walked "/c/x/y" was stored.
        auto found = under.find(std::string(path.substr(dir.path.size())));
        if (found == under.end()) return next;
        const WalkEntry& x = *found->second;
        const bool is_dir = row.text_is(listing::Name::Kind, "dir");
        if (x.is_dir != is_dir || entries.contains(x.path) || anchor.contains(x.path)) return next;
        const anchor::Entry& agreed = anchor.find(path)->second;
        if (is_dir) {
            if (!x.directory_key || !agreed.directory_identity || *x.directory_key != *agreed.directory_identity)
                return next;
            change.directories.push_back(x);
            continue;
        }
        std::optional<std::string> whole = commands::common_whole(&agreed, catalog);
        if (!whole || x.size != agreed.size) return next;
        VESK_ASSIGN(LocalFileVersion version, LocalFileVersion::from_path(x.disk_path(root.root)));
        // The walk may be older than this look, so a file altered in between is turned down here.
        if (version.modified_ns != static_cast<std::uint64_t>(x.mtime_ns) || version.size != x.size) return next;
        const auto at = now();
        bool settled = settled_at(volume, version, at);
        std::optional<std::string> receipt = verified_files::Volume::receipt_at(volume, version, *whole, at);
        std::optional<Seen> seen;
        // A receipt equal to the one in the anchor shows that these bytes were read before, and
        // the file need not be read. Without a receipt, or with another one, the body is read and
        // must have both the expected version and digest.
        if (!receipt || receipt != agreed.verified_file) {
            VESK_ASSIGN(seen, observe_walked(root, x, shared, now));
            if (seen->file.version != version || seen->file.whole != *whole) return next;
            // The version must have settled by the time of the look above and also before the
            // reading began; one without the other could let a late write pass unnoticed.
            settled = settled && verified_files::Volume::receipt_at(volume, version, "-", seen->started).has_value();
        }
        VESK_ASSIGN(MovedFile moved, renamed_file(agreed, x, version));
        moved.settled = settled;
        if (seen) leave_reading(*seen, moved);
        change.moved.push_back(std::move(moved));
    }
    return change;
}

// Gives the first kind of change it finds: one directory tree, else the new directories, else the
// missing files with their new places. The kinds are not mixed in one result, so the remaining
// ones wait for a later call. It alters nothing but the recheck flag.
Result<Changes> Listing::find_changes(const SyncRoot& root, const ignore::Rules& rules,
                                      const std::vector<WalkEntry>& walked, std::atomic<bool>& recheck,
                                      commands::SharedReadings* shared) const {
    // A folder exchange is never published by the worker.
    if (!directory_exchanges::candidates(anchor, walked, true).empty()) {
        recheck.store(true);
        return Changes{};
    }

    // The walk is in path order: whether a path was walked is a search of it.
    auto was_walked = [&walked](std::string_view path) {
        auto it = std::lower_bound(walked.begin(), walked.end(), path,
                                   [](const WalkEntry& w, std::string_view p) { return w.path < p; });
        return it != walked.end() && it->path == path;
    };
    std::map<std::string, const WalkEntry*> by_key;
    for (const auto& w : walked)
        if (w.directory_key) by_key.emplace(*w.directory_key, &w);
    // The identities the anchor knows. A walked directory that carries one of them under a new
    // path has been moved, so the second phase must not publish it as new.
    PathSet identities;
    for (const auto& [path, e] : anchor)
        if (e.directory_identity) identities.insert(*e.directory_identity);

    // Phase A: directory trees deleted or renamed.
    if (tree_deletes) {
        for (const auto& [path, d] : anchor) {
            if (d.kind != "dir" || d.current_id != id || was_walked(path) || rules.excluded(path, true))
                continue;
            const std::string up = parent(path);
            // Leaves a missing directory to its topmost missing parent. If "/a" and "/a/b" are
            // both gone, "/a/b" is passed over and "/a" takes the whole tree with it.
            if (!up.empty() && !was_walked(up)) continue;
            VESK_ASSIGN(std::optional<Changes> change, tree_change(root, rules, walked, by_key, d, shared));
            if (change) return std::move(*change);
        }
    }

    // Phase B: new directories.
    if (observation_current) {
        Changes change;
        PathSet accepted;
        for (const auto& w : walked) {
            if (!w.is_dir || entries.contains(w.path) || anchor.contains(w.path) || !w.directory_key ||
                identities.contains(*w.directory_key))
                continue;
            // The walk gives a parent before its children. For new "/n" and "/n/m",
            // unchanged_parent would refuse "/n/m" because the anchor does not know "/n"; having
            // just accepted "/n" is what lets it through.
            bool accept = accepted.contains(parent(w.path));
            if (!accept) {
                VESK_ASSIGN(accept, unchanged_parent(root, w.path));
            }
            if (!accept) continue;
            accepted.insert(w.path.str());
            change.directories.push_back(w);
        }
        if (!change.directories.empty()) return change;
    }

    // Phase C: files deleted, and files that reappeared under a new path.
    Changes change;
    // A cheap first test: a new file is read just when its size equals that of a missing file.
    std::set<std::uint64_t> sizes;
    std::map<std::pair<std::uint64_t, std::string>, const anchor::Entry*> by_content;
    for (const auto& [path, f] : anchor) {
        if (f.kind != "file" || was_walked(path)) continue;
        if (excluded_paths.contains(path) || rules.excluded(path, false) || !acknowledged_file(path, f)) continue;
        VESK_ASSIGN(bool parent_same, unchanged_parent(root, path));
        if (!parent_same) continue;
        VESK_ASSIGN(fs::path disk, root.join(path));
        // Absence from the walk is not proof of a deletion, so the disk is asked directly before
        // the file counts as removed.
        VESK_ASSIGN(bool missing, commands::path_is_missing(disk));
        if (!missing) continue;
        change.removed.push_back(path);
        change.paths.insert(path);
        if (std::optional<std::string> whole = commands::common_whole(&f, catalog)) {
            sizes.insert(f.size);
            // If two missing files had the same size and digest, the first one visited stays in
            // the map. Either serves, as the lookup below needs a weave for that content.
            by_content.emplace(std::pair(f.size, std::move(*whole)), &f);
        }
    }
    if (!change.paths.empty() && !walked.empty()) {
        const std::optional<verified_files::Volume> volume = verified_files::Volume::for_root(root.root, false);
        for (const auto& x : walked) {
            if (x.is_dir || !sizes.contains(x.size) || entries.contains(x.path) || anchor.contains(x.path)) continue;
            VESK_ASSIGN(bool parent_same, unchanged_parent(root, x.path));
            if (!parent_same) continue;
            VESK_TRY(root.check_cancelled());
            // The version can vouch for the bytes only when its change time had settled before the
            // reading's first byte.
            VESK_ASSIGN(Seen seen, observe_walked(root, x, shared, now));
            // The match is not used up, so two new files with the content of one missing file both
            // become moved entries.
            auto old = by_content.find(std::pair(x.size, seen.file.whole));
            if (old == by_content.end()) continue;
            VESK_ASSIGN(MovedFile moved, renamed_file(*old->second, x, seen.file.version));
            moved.settled = verified_files::Volume::receipt_at(volume, seen.file.version, "-", seen.started).has_value();
            leave_reading(seen, moved);
            change.moved.push_back(std::move(moved));
        }
    }
    return change;
}

// ---- the commit ----

Result<bool> Listing::commit(const SyncRoot& root, const Changes& changes, const commands::Publisher& publisher) {
    // Without an upload_done callback the answer is false and the commit goes on. The question is
    // put twice, before any work and again just before the publisher is called.
    auto left_to_upload = [this] { return upload_done && upload_done(); };
    if (left_to_upload()) return false;
    std::vector<anchor::Entry> fresh;
    fresh.reserve(changes.moved.size() + changes.directories.size());

    // A moved file whose reading vouches for its version keeps the receipt of that reading, so
    // that the round's next look at it reads nothing.
    const std::optional<verified_files::Volume> volume =
        changes.moved.empty() ? std::nullopt : verified_files::Volume::for_root(root.root, false);
    for (std::size_t start = 0; start < changes.moved.size(); start += MOVED_WEAVE_BATCH) {
        const std::size_t end = std::min(changes.moved.size(), start + MOVED_WEAVE_BATCH);
        VESK_TRY(root.check());
        std::vector<json::Value> weaves;
        weaves.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) weaves.push_back(changes.moved[i].weave);
        VESK_ASSIGN(std::vector<std::string> ids, publisher.client.post_weaves_batch(weaves));
        // The ids are matched to the weaves by position, so a differing count would assign them to
        // the wrong files.
        if (ids.size() != weaves.size()) return std::unexpected(commands::cli_err(RENAME_RECEIPTS_MISSING));
        for (std::size_t i = start; i < end; ++i) {
            const std::string& weave_id = ids[i - start];
            std::optional<std::string> digest = commands::catalog_entry_digest(changes.moved[i].weave);
            // The server's id must equal the digest worked out here, because the new row will name
            // the weave by it.
            if (!digest || *digest != weave_id) return std::unexpected(commands::cli_err(RENAME_DIGEST_MISMATCH));
            fresh.push_back(observation(changes.moved[i].entry, weave_id, id));
            if (const json::Value* whole = member(changes.moved[i].weave, "whole");
                changes.moved[i].settled && whole && whole->is_string())
                fresh.back().verified_file = verified_files::Volume::receipt_at(
                    volume, changes.moved[i].version, whole->get_ref<const std::string&>(), now());
            catalog.insert_or_assign(weave_id, changes.moved[i].weave);
        }
    }
    // Saved before the commit, since the rows about to be committed name these digests and
    // renamed_file later looks them up in the catalog.
    if (!changes.moved.empty()) VESK_TRY(commands::save_catalog(catalog_path, catalog));
    for (const auto& d : changes.directories) fresh.push_back(observation(d, std::nullopt, id));

    transfer::pages::EntryTexts rows = listing_text(changes.paths, fresh);

    std::vector<anchor::Entry> stored;
    stored.reserve(anchor.size() + fresh.size());
    for (const auto& [path, e] : anchor)
        if (!changes.paths.contains(path)) stored.push_back(e);
    stored.insert(stored.end(), fresh.begin(), fresh.end());

    // Just directories are named as deletions. A removed file shows by its row being absent from
    // the rows sent.
    std::vector<std::string> deletions;
    for (const auto& path : changes.paths)
        if (auto it = anchor.find(path); it != anchor.end() && it->second.kind == "dir") deletions.push_back(path);
    std::vector<std::string> recreated;
    if (recreations)
        for (const auto& d : changes.directories) recreated.push_back(d.path.str());

    // The last moment to leave the operation to the upload: nothing is recorded yet. The weaves
    // posted stay on the server and in the catalog, where they do no harm.
    if (left_to_upload()) return false;
    // `rows` and `stored` are given away here, while `fresh` is kept because the update below
    // still needs it. `id` is the revision the change was built on.
    VESK_ASSIGN(std::string new_id,
                publisher.commit(id, std::move(rows), std::move(stored), deletions, recreated,
                                 commands::PreCommitReading([&](std::vector<anchor::Entry>& entries) -> Status {
                                     return publish(root, changes, &entries);
                                 })));

    // The listing now stands for the new revision.
    for (const auto& path : changes.paths) {
        anchor.erase(path);
        entries.erase(path);
    }
    for (auto& e : fresh) {
        entries.insert_or_assign(e.path, cloud_row(e));
        e.current_id = new_id;
        anchor.insert_or_assign(e.path, std::move(e));
    }
    // Directories agreed at the old revision stay agreed at the new one, as tree_change requires.
    // Rows at another id are left alone. The loop compares with the old id, so it must run before
    // `id` is replaced.
    for (auto& [path, e] : anchor)
        if (e.kind != "file" && e.current_id == id) e.current_id = new_id;
    id = std::move(new_id);
    return true;
}

// Looks at the disk once more for what the change claims: removed places are still empty, parents
// are still the agreed ones, and moved files are still the versions that were judged. A mismatch
// ends it with an error, so that an outdated change is not published.
Status Listing::publish(const SyncRoot& root, const Changes& changes, std::vector<anchor::Entry>* entries) const {
    VESK_TRY(root.check());
    for (const auto& path : changes.removed) {
        VESK_ASSIGN(bool parent_same, unchanged_parent(root, path));
        if (!parent_same) return std::unexpected(recheck());
        VESK_ASSIGN(fs::path disk, root.join(path));
        auto meta = platform::lstat(disk);
        if (meta) return std::unexpected(recheck());
        if (meta.error().kind() != ErrorKind::NotFound) return std::unexpected(std::move(meta).error());
    }
    VESK_TRY(commands::check_upload_snapshot(root.root, changes.directories));

    // Directories created by this same change are not in the anchor yet, so unchanged_parent would
    // refuse what lies in them. Their own state was checked just above.
    PathSet added;
    for (const auto& d : changes.directories) added.insert(d.path.str());
    auto parent_ok = [&](std::string_view path) -> Result<bool> {
        if (added.contains(parent(path))) return true;
        return unchanged_parent(root, path);
    };
    for (const auto& d : changes.directories) {
        VESK_ASSIGN(bool ok, parent_ok(d.path));
        if (!ok) return std::unexpected(recheck());
    }

    const std::optional<verified_files::Volume> volume = verified_files::Volume::for_root(root.root, false);
    std::map<std::string_view, std::string, std::less<>> receipts;
    for (const auto& m : changes.moved) {
        const std::string path = m.entry.path.str();
        VESK_ASSIGN(bool ok, parent_ok(path));
        if (!ok) return std::unexpected(recheck());
        VESK_ASSIGN(fs::path disk, root.join(path));
        VESK_TRY(commands::check_file_version(disk, path, m.version));
        // A settled version on the folder's volume, confirmed by the check above, needs no second
        // reading. Both parts of the change time must be above zero: a file with changed_s 100 and
        // changed_ns 0 is read again even if marked settled.
        if (m.settled && volume && m.version.device == volume->device && m.version.changed_s > 0 &&
            m.version.changed_ns > 0)
            continue;
        VESK_ASSIGN(io::FdReader file, commands::open_local_file(disk));
        VESK_ASSIGN(LocalFileVersion first, LocalFileVersion::from_file(file.fd()));
        if (first.modified_ns != m.version.modified_ns || first.size != m.version.size)
            return std::unexpected(commands::local_file_changed(path));
        // Taken before the first byte: a change time settled by then lets this reading vouch for
        // the body afterwards.
        const auto before_read = now();
        VESK_ASSIGN(std::string digest, drift::digest_stream(file));
        VESK_ASSIGN(LocalFileVersion second, LocalFileVersion::from_file(file.fd()));
        // The version is taken from the open file before and after the reading; a difference means
        // the digest may mix old and new bytes.
        if (second != first) return std::unexpected(commands::local_file_changed(path));
        VESK_TRY(commands::check_file_version(disk, path, second));
        // Modification time and size were compared before the reading. Device, inode and change
        // time catch a file replaced by one with the same size and time, and the digest must still
        // be the one in the weave to be published.
        if (second.device != m.version.device || second.inode != m.version.inode ||
            second.changed_s != m.version.changed_s || second.changed_ns != m.version.changed_ns ||
            !text_is(m.weave, "whole", digest))
            return std::unexpected(recheck());
        if (auto receipt = verified_files::Volume::receipt_at(volume, second, digest, before_read))
            receipts.emplace(path, std::move(*receipt));
    }
    if (entries && !receipts.empty()) {
        for (auto& e : *entries) {
            if (e.kind != "file") continue;
            if (auto r = receipts.find(e.path); r != receipts.end()) e.verified_file = r->second;
        }
    }
    return {};
}

// Merges two ordered runs into the listing's text. With "/a" and "/c" kept and "/b" fresh, the
// result is "/a", "/b", "/c". It reads the entries as they were before the change, so it must run
// before commit updates them.
transfer::pages::EntryTexts Listing::listing_text(const PathSet& left, const std::vector<anchor::Entry>& fresh) const {
    // The rows kept, then the fresh ones, in path order; a fresh row follows a kept row with its
    // path, and fresh rows of one path keep their order.
    std::vector<std::size_t> order(fresh.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return fresh[a].path < fresh[b].path; });
    transfer::pages::EntryTexts out;
    std::string text;
    auto add_fresh = [&](const anchor::Entry& e) { out.push_back(json::dump(cloud_row(e)), e.path.size()); };
    auto next = order.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const Entries::Item row = *it;
        if (left.contains(row.first)) continue;
        for (; next != order.end() && fresh[*next].path < row.first; ++next) add_fresh(fresh[*next]);
        text.clear();
        // A kept row is written from its existing form rather than through cloud_row, so members
        // that cloud_row does not know are not lost.
        row.second.append_text(text);
        const std::optional<std::string_view> path = row.second.text(listing::Name::Path);
        out.push_back(text, path ? path->size() : 0);
    }
    // Fresh rows that sort after the last kept row, or the whole set when no row is kept, are
    // added here.
    for (; next != order.end(); ++next) add_fresh(fresh[*next]);
    return out;
}

}  // namespace vesk::priority
