// One held entry: filling it while the change is made, deciding what becomes of its body, and
// judging bodies that are hard links of other synced files.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "activity.h"
#include "commands/catalog.h"
#include "commands/open_edits.h"
#include "commands/open_edits_fs.h"
#include "commands/verified_files.h"
#include "commands/walk.h"
#include "drift.h"
#include "held_file_watch.h"
#include "platform/platform.h"
#include "settle.h"
#include "text.h"

namespace vesk::open_edits {

namespace fs = std::filesystem;
using namespace detail;

namespace {

bool hex64(std::string_view s) {
    // The length is exact and both letter cases pass, so digests are compared without regard to
    // case elsewhere.
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The text of a small file, or none when it cannot be read.
std::optional<std::string> read_small(const fs::path& path) {
    // O_NOFOLLOW makes a symbolic link at the last component fail to open, which the caller sees
    // as none.
    auto fd = open_fd(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    std::string text;
    char buf[512];
    // The limit is tested before each read, so the text can run past 4096 by less than one buffer.
    // A longer file comes back cut short rather than as none.
    while (text.size() < 4096) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The identity of whatever is at `path` now, links not followed; none on any failure.
std::optional<std::string> identity_at(const fs::path& path) {
    auto meta = platform::lstat(path);
    if (!meta) return std::nullopt;
    auto version = commands::LocalFileVersion::from_metadata(*meta);
    if (!version) return std::nullopt;
    return file_identity(*version);
}

}  // namespace

// ---- the guard ----

Guard::Guard(fs::path entry, Intent intent, fs::path detached_marker, std::optional<fs::path> external_marker,
             int lock_fd)
    : entry_(std::move(entry)),
      intent_(std::move(intent)),
      detached_marker_(std::move(detached_marker)),
      external_marker_(std::move(external_marker)),
      lock_(lock_fd) {}

// The lock descriptor is exchanged for -1, so destroying the source does not give up the lock the
// new guard now holds.
Guard::Guard(Guard&& other) noexcept
    : entry_(std::move(other.entry_)),
      intent_(std::move(other.intent_)),
      detached_marker_(std::move(other.detached_marker_)),
      external_marker_(std::move(other.external_marker_)),
      lock_(std::exchange(other.lock_, -1)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The lock held so far is closed first; overwriting its number would leave it open with no
        // owner.
        release();
        entry_ = std::move(other.entry_);
        intent_ = std::move(other.intent_);
        detached_marker_ = std::move(other.detached_marker_);
        external_marker_ = std::move(other.external_marker_);
        lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
}

Guard::~Guard() { release(); }

// Can be called early, as complete() and wait_for_editor() do: lock_ becomes -1 and the destructor
// then has nothing to close.
void Guard::release() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

// Syncs both directories touched by a move between the live path and the entry. The entry goes
// first, so the body's name there is synced before the change on the live side.
Status Guard::sync_move(const fs::path& live) const {
    VESK_TRY(sync_dir(entry_));
    fs::path parent = live.parent_path();
    if (parent.empty()) return fail(ErrorKind::Other, "同步文件缺少父级");
    return sync_dir(parent);
}

// The live file is not deleted but moved into the entry as its body. Its content stays available
// until finish() decides whether to keep or drop it.
Status Guard::remove(const fs::path& live) {
    VESK_TRY(settle::move_new_entry(live, entry_ / std::string(BODY_FILE)));
    return sync_move(live);
}

// Does the work of remove() relative to opened directories: the live parent comes from the sync
// root and the entry is opened once, so the move and both syncs act on the same handles.
Status Guard::remove_beneath(const commands::SyncRoot& root, std::string_view cloud) {
    VESK_ASSIGN(auto place, root.open_parent(cloud));
    auto& [parent, name] = place;
    VESK_ASSIGN(platform::DirHandle entry, platform::DirHandle::open(entry_));
    std::string context = fmt::format("{} -> {}", (parent.path() / name).native(), (entry_ / std::string(BODY_FILE)).native());
    VESK_TRY(settle::move_new_entry_at(parent, name, entry, BODY_FILE, context));
    VESK_TRY(entry.sync());
    return parent.sync();
}

// The staged file first takes the body's place, then is exchanged with the live one, so afterwards
// the live path has the new content and the body is the former live file. If work stops between
// the two steps, the body is still the staged file, which finish() recognises by staged_id and
// drops.
Status Guard::replace_beneath(const fs::path& staged, const commands::SyncRoot& root, std::string_view cloud) {
    VESK_TRY(settle::move_new_entry(staged, entry_ / std::string(BODY_FILE)));
    VESK_TRY(sync_dir(entry_));
    VESK_ASSIGN(auto place, root.open_parent(cloud));
    auto& [parent, name] = place;
    VESK_ASSIGN(platform::DirHandle entry, platform::DirHandle::open(entry_));
    std::string context = fmt::format("{} <-> {}", (entry_ / std::string(BODY_FILE)).native(), (parent.path() / name).native());
    // One atomic exchange: there is no moment at which the live path is missing or half-written.
    VESK_TRY(exchange_entries_at(entry, BODY_FILE, parent, name, context));
    VESK_TRY(entry.sync());
    return parent.sync();
}

// The path-based form of replace_beneath(), with the same two steps: staged file to body, then
// body exchanged with live.
Status Guard::replace(const fs::path& staged, const fs::path& live) {
    const fs::path body = entry_ / std::string(BODY_FILE);
    VESK_TRY(settle::move_new_entry(staged, body));
    fs::path parent = body.parent_path();
    if (parent.empty()) return fail(ErrorKind::Other, "恢复目录缺少父级");
    // The staged body's name is synced before the exchange, so the entry is settled before the
    // live path is touched.
    VESK_TRY(sync_dir(parent));
    // One atomic exchange: there is no moment at which the live path is missing or half-written.
    VESK_TRY(exchange_entries(body, live));
    return sync_move(live);
}

// Moves the body back into the synced folder under a conflict name and returns that path. The body
// is no longer in the entry afterwards, so complete() can follow. On failure before the move the
// entry keeps it.
Result<fs::path> Guard::conflict_copy(const commands::SyncRoot& root, std::string_view device) const {
    const std::string& relative = intent_.relative;
    std::size_t slash = relative.rfind('/');
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // A relative path ending in "/" gives an empty name here and is refused, as are the two
    // directory names.
    if (name.empty() || name == "." || name == "..") return fail(ErrorKind::Other, "恢复文件名无效");

    // The nearest directory that still stands on the way to the live path, inside the folder.
    fs::path dir = root.root;
    if (auto live = commands::checked_join(root.root, relative, false)) {
        // Climbs from the live file's parent. For "docs/old/a.txt" with "old" deleted but "docs"
        // standing, the copy goes into "docs". If the path cannot be joined or no such directory
        // is found, the root set above remains.
        for (fs::path p = live->parent_path(); !p.empty() && inside(root.root, p); p = p.parent_path()) {
            auto meta = platform::stat(p);
            if (meta && meta->is_dir()) {
                dir = p;
                break;
            }
            // The parent of a filesystem root is that root itself, so without this stop the loop
            // could go on forever.
            if (p == p.parent_path()) break;
        }
    }
    fs::path copy = settle::eddy_path(dir / name, device);
    // The chosen path is turned back into a relative one and joined through the same check as
    // other paths, so the name built for the copy has to pass it too.
    auto rest = below(root.root, copy);
    if (!rest || rest->empty() || !text::valid_utf8(*rest)) return fail(ErrorKind::Other, "冲突文件路径无效");
    VESK_ASSIGN(fs::path target, commands::checked_join(root.root, *rest, false));
    VESK_TRY(settle::move_new_entry(entry_ / std::string(BODY_FILE), target));
    VESK_TRY(sync_dir(target.parent_path()));
    activity::conflict();
    std::string line = fmt::format("已保留仍在编辑或已修改的文件：{}\n", target.native());
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return target;
}

// Retires the entry once its body has been moved away or unlinked. The body must be gone by then,
// because the directory has to be empty to be removed. The steps are ordered so that an
// interruption leaves either a full entry with its record or a directory named ".done-".
Status Guard::complete() {
    VESK_TRY(unlink_if_present(entry_ / std::string(PROBE_FILE)));
    VESK_TRY(unlink_if_present(entry_ / std::string(CHECKED_FILE)));
    VESK_TRY(sync_dir(entry_));
    fs::path store = entry_.parent_path();
    if (store.empty()) return fail(ErrorKind::Other, "恢复目录缺少父级");
    // An entry set aside unread completes under the held name it had, so that recovery knows
    // what an interruption from here on leaves.
    std::string name = commands::lossy_utf8(entry_.filename().native());
    if (name.starts_with(BROKEN_ENTRY_PREFIX)) name = std::string(ENTRY_PREFIX) + name.substr(BROKEN_ENTRY_PREFIX.size());
    fs::path done = store / (".done-" + name);
    // Renamed before the intent is unlinked; otherwise an interruption could leave an entry under
    // its held name with no record of what it was for.
    VESK_TRY(platform::rename(entry_, done));
    VESK_TRY(platform::unlink(done / std::string(INTENT_FILE)));
    release();  // only now: the record is gone, so nobody who waited finds work left
    auto removed = platform::remove_dir(done);
    // With the lock given up, someone else may have removed the directory already, so "not found"
    // is accepted.
    if (!removed && removed.error().kind() != ErrorKind::NotFound) return removed;
    VESK_TRY(sync_dir(store));
    // The external marker outlives the entry: it goes only after the entry's removal has been
    // synced in the store.
    if (external_marker_) {
        auto gone = platform::unlink(*external_marker_);
        if (!gone) {
            if (gone.error().kind() == ErrorKind::NotFound) return {};
            return gone;
        }
        VESK_TRY(sync_dir(external_marker_->parent_path()));
    }
    return {};
}

// Leaves the body and its record in place for a later attempt. The watch is set up before the lock
// is released, so a failure to observe is returned with the lock still held. False tells the
// caller that no conflict copy was made.
Result<bool> Guard::wait_for_editor(const fs::path& body) {
    VESK_ASSIGN(held_file_watch::HeldFileWatch watch, held_file_watch::HeldFileWatch::observe(body));
    activity::waiting_for_editor(std::move(watch));
    release();
    return false;
}

// Tells whether a body that is still open elsewhere has the content the intent recorded. A full
// read is saved when the checked file has a receipt for this same version and digest.
Result<bool> Guard::unchanged_open_body(const fs::path& body, const commands::SyncRoot& root) const {
    VESK_ASSIGN(commands::LocalFileVersion v1, commands::LocalFileVersion::from_path(body));
    const std::optional<verified_files::Volume> volume = verified_files::Volume::for_root(root.root, false);
    const std::optional<std::string> receipt = verified_files::Volume::receipt(volume, v1, intent_.whole);
    const fs::path checked = entry_ / std::string(CHECKED_FILE);
    // A missing, unreadable or half-written receipt does not compare equal, so it merely leads to
    // reading the body again.
    if (receipt && read_small(checked) == *receipt) {
        activity::editor_check(true);
        return true;
    }
    VESK_TRY(no_nul(body));
    auto opened = io::FdReader::open(body.c_str());
    if (!opened) {
        // An editor that locked everyone else out has not let this reading see its changes either.
        int err = opened.error().raw_os_error().value_or(0);
        if (err == EPERM || err == EACCES) return true;
        return fail(std::move(opened).error());
    }
    VESK_ASSIGN(std::string whole, drift::digest_stream(*opened));
    activity::editor_check(false);
    if (!text::equal_ignore_ascii_case(whole, intent_.whole)) return false;
    VESK_ASSIGN(commands::LocalFileVersion v2, commands::LocalFileVersion::from_path(body));
    // The receipt is stored only if the version was the same before and after the read; otherwise
    // the digest might describe content that has since changed. A failed write is ignored because
    // it costs no more than another read next time.
    if (v2 == v1 && receipt) {
        if (auto fd = open_fd(checked, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600))
            (void)write_all(fd->get(), *receipt, checked);
    }
    return true;
}

// Returns true when a conflict copy was made, and false when the body was absent, dropped or left
// waiting for its editor. The call consumes the guard. Unclear cases lean towards keeping: the
// body is unlinked only if it is the unused staged file, matches the recorded digest while idle,
// or is redundant as a linked file.
Result<bool> Guard::finish(const commands::SyncRoot& root, std::string_view device, linked::LinkedFiles* linked) && {
    // Whatever happens below, the lock goes with this guard.
    Guard self = std::move(*this);
    VESK_TRY(root.check());
    const fs::path body = self.entry_ / std::string(BODY_FILE);
    auto meta = platform::lstat(body);
    if (!meta) {
        if (meta.error().kind() != ErrorKind::NotFound) return fail(std::move(meta).error());
        // No body is left to judge, for example when an earlier run moved it out and stopped
        // before completing, so only the entry is cleared.
        VESK_TRY(self.complete());
        return false;
    }

    // The body is moved out before the entry is completed, so a failed move leaves the entry and
    // its record for another attempt.
    auto copy = [&]() -> Result<bool> {
        VESK_TRY(self.conflict_copy(root, device));
        VESK_TRY(self.complete());
        return true;
    };
    auto drop = [&]() -> Result<bool> {
        VESK_TRY(platform::unlink(body));
        VESK_TRY(self.complete());
        return false;
    };
    // Looks the marker up afresh on each call. It is asked once before the body is read and again
    // after, since it may appear in between.
    auto detached = [&]() { return entry_exists(self.detached_marker_); };

    // The metadata is that of the entry itself, so a symbolic link or directory is kept as a copy
    // without being opened or hashed.
    if (!meta->is_file()) return copy();
    VESK_ASSIGN(commands::LocalFileVersion version, commands::LocalFileVersion::from_metadata(*meta));
    const std::string identity = file_identity(version);
    // The staged body of a replacement that never reached its exchange: the live file is untouched.
    if (self.intent_.staged_id && identity == *self.intent_.staged_id) return drop();
    // A different identity means the body is not the file this change was meant to take, so its
    // content is kept without comparing digests.
    if (identity != self.intent_.expected_id || self.intent_.keep_original) return copy();
    VESK_ASSIGN(bool released, detached());
    if (released) return copy();

    {
        // The probe's handle is closed before anything probes again: it would count as a holder.
        VESK_ASSIGN(std::optional<io::FdReader> idle, idle_file(body));
        if (!idle) {
            // Only failure matters here: the watch is discarded, and wait_for_editor() makes its
            // own. A body that cannot be watched ends the attempt before time is spent on reading
            // it.
            VESK_TRY(held_file_watch::HeldFileWatch::observe(body));
            VESK_ASSIGN(bool unchanged, self.unchanged_open_body(body, root));
            if (unchanged) return self.wait_for_editor(body);
        } else {
            VESK_ASSIGN(std::string whole, drift::digest_stream(*idle));
            // Nobody holds the file and its content is what was recorded, so nothing of an
            // editor's work is lost by dropping it.
            if (text::equal_ignore_ascii_case(whole, self.intent_.whole)) return drop();
        }
    }

    // Changed: kept, unless it is a second name of a synced file whose content the server holds.
    VESK_ASSIGN(released, detached());
    // Without a linked-file index there is no way to show that the changed content exists
    // elsewhere, so it is kept.
    if (released || !linked) return copy();
    VESK_TRY(held_file_watch::HeldFileWatch::observe(body));
    VESK_ASSIGN(linked::LinkedFiles::Status status, linked->status(root, body, self.intent_.expected_id));
    switch (status) {
        case linked::LinkedFiles::Status::NotLinked:
            return copy();
        case linked::LinkedFiles::Status::Wait:
            return self.wait_for_editor(body);
        case linked::LinkedFiles::Status::Redundant:
            // Another synced name still leads to this file and the server has its content, so
            // unlinking the body removes just one extra name.
            return drop();
    }
    // A status outside the listed values falls back to keeping the body.
    return copy();
}

// ---- hard-linked bodies ----

namespace linked {

namespace {

// The lent listing, viewed as it stands now.
std::optional<listing::ListingView> lent_view(const LinkedFiles::Lent& lent) {
    // A null pointer in either pointer form falls through to none, which status() reports as a
    // missing listing.
    if (const auto* value = std::get_if<const json::Value*>(&lent); value && *value)
        return listing::ListingView(**value);
    if (const auto* held = std::get_if<const listing::ServerListing*>(&lent); held && *held)
        return listing::ListingView(**held);
    if (const auto* view = std::get_if<listing::ListingView>(&lent)) return *view;
    return std::nullopt;
}

}  // namespace

// Decides in three stages: whether the body has another synced name, whether it is idle, and
// whether the server's digest for that name matches the body. NotLinked makes finish() keep a
// copy, Wait leaves the entry for later, and Redundant lets the body be unlinked.
Result<LinkedFiles::Status> LinkedFiles::status(const commands::SyncRoot& root, const fs::path& body,
                                                std::string_view expected_id) {
    VESK_ASSIGN(bool probe, entry_exists(body.parent_path() / std::string(PROBE_FILE)));
    VESK_ASSIGN(platform::FileMeta meta, platform::lstat(body));
    // The body's own name counts as one and a probe file beside it as one more. With a probe, 2
    // links mean no other name exists, while 3 mean there is one to look for.
    if (meta.nlink <= 1 + (probe ? 1u : 0u)) return Status::NotLinked;

    // The index is built on first need and reused for later bodies. The flag is set after the walk
    // succeeds, so a failed walk is tried again on the next call.
    if (!indexed) {
        const std::optional<listing::ListingView> view = lent_view(listing);
        if (!view || !view->has_entry_array()) return fail(ErrorKind::Other, "云端目录缺少文件清单");
        std::map<std::string, std::string, std::less<>> digests;
        for (std::size_t i = 0; i < view->size(); ++i) {
            auto [path, kind, digest] = view->texts(i);
            if (kind != "file" || !path || !digest) continue;
            // The digest names a request to the server later: nothing but 64 hexadecimal digits.
            if (!hex64(*digest)) continue;
            // When the listing names a path twice, the later digest replaces the earlier one.
            digests.insert_or_assign(std::string(*path), std::string(*digest));
        }
        ignore::Rules none;
        std::vector<commands::WalkEntry> walked;
        commands::IgnoreReport report;
        VESK_TRY(commands::walk_dir(root.root, root.root, rules ? *rules : none, root.names(), walked, report));
        indexed = true;
        for (const commands::WalkEntry& w : walked) {
            if (w.is_dir) continue;
            auto found = digests.find(w.path);
            if (found == digests.end()) continue;
            auto m = platform::lstat(w.disk_path(root.root));
            // A file with a single link cannot share its identity with a held body, so it is left
            // out of the index.
            if (!m || m->nlink < 2) continue;
            auto version = commands::LocalFileVersion::from_metadata(*m);
            if (!version) continue;
            // Several synced paths may be names of one file, so each identity keeps a list of path
            // and digest pairs.
            index[file_identity(*version)].emplace_back(w.path, found->second);
        }
    }
    auto listed = index.find(expected_id);
    if (listed == index.end() || listed->second.empty()) return Status::NotLinked;

    const std::pair<std::string, std::string>* partner = nullptr;
    fs::path partner_path;
    for (const auto& candidate : listed->second) {
        auto disk = root.join(candidate.first);
        if (!disk) continue;
        // The index may be older than the disk. The candidate is looked up again and counts only
        // if its path still leads to the expected file.
        if (identity_at(*disk) == expected_id) {
            partner = &candidate;
            partner_path = *disk;
            break;
        }
    }
    if (!partner) return Status::NotLinked;

    VESK_ASSIGN(std::optional<io::FdReader> open, idle_file(body));
    // Someone still has the body open and could change it after it was hashed, so no verdict is
    // given yet.
    if (!open) return Status::Wait;
    // The version is taken from the open descriptor, so it describes the very file being hashed
    // even if the path changes meanwhile.
    VESK_ASSIGN(commands::LocalFileVersion v1, commands::LocalFileVersion::from_file(open->fd()));
    VESK_ASSIGN(std::string whole, drift::digest_stream(*open));

    if (!catalog_loaded) {
        auto loaded = commands::load_catalog(state_dir / commands::CATALOG_FILE);
        if (loaded) catalog = std::move(*loaded);
        // Set even when loading failed, so the catalog is not read again for each body; lookups
        // then go on to the client if there is one.
        catalog_loaded = true;
    }
    std::optional<json::Value> weave = catalog.find(partner->second);
    if (!weave && client) {
        auto fetched = client->get_weave(partner->second);
        auto fetched_digest = fetched ? commands::catalog_entry_digest(*fetched) : std::nullopt;
        // A fetched entry is accepted only if the digest computed from it equals the one asked
        // for, so a wrong or damaged answer is treated like no answer.
        if (fetched_digest && text::equal_ignore_ascii_case(*fetched_digest, partner->second)) weave = std::move(*fetched);
    }
    // Not knowing the server's content is no proof either way, so the body waits instead of being
    // dropped or copied.
    if (!weave) return Status::Wait;

    auto server_whole = weave->is_object() ? weave->find("whole") : weave->end();
    bool same = weave->is_object() && server_whole != weave->end() && server_whole->is_string() &&
                text::equal_ignore_ascii_case(server_whole->get_ref<const std::string&>(), whole);
    // The partner is checked once more because hashing and fetching take time. If its path had
    // been replaced meanwhile, the body could be the last name of this content and must not be
    // dropped.
    if (!same || identity_at(partner_path) != expected_id) return Status::Wait;
    VESK_ASSIGN(commands::LocalFileVersion v2, commands::LocalFileVersion::from_file(open->fd()));
    // A version that moved during the checks means the digest may be out of date, so the decision
    // is put off.
    return v2 == v1 ? Status::Redundant : Status::Wait;
}

}  // namespace linked

}  // namespace vesk::open_edits
