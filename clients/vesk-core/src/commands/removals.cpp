/*
 * Takes away local files and directories that the cloud has deleted and keeps the anchor rows in
 * step with what is on disk. remove_following_cloud drives it: it journals the affected paths in
 * the anchor, removes files through a guard, then handles directories, then updates the rows and
 * drops the journal. If an attempt ends partway, the journal stays and recover_cloud_removals uses
 * it to finish the rows. Along the way some file bodies are retained, keyed by size and hash, so
 * that stage can write them into a new file instead of a download. The rest checks for removed
 * names that have reappeared and records for which current id directories were observed.
 */
#include "commands/removals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "commands/catalog.h"
#include "commands/open_edits.h"
#include "platform/dir_handle.h"
#include "platform/platform.h"
#include "text.h"

namespace vesk::commands {

namespace {

// One read, repeated while it is interrupted.
Result<std::size_t> read_some(io::Reader& reader, std::span<char> buf) {
    for (;;) {
        auto n = reader.read(buf);
        if (n || n.error().kind() != ErrorKind::Interrupted) return n;
    }
}

// Splits at the last slash: "a/b/c.txt" gives "a/b" and "c.txt". A path without a slash gets an
// empty parent, which check_recreated_names takes to mean the sync root itself.
std::pair<std::string, std::string> split_parent(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string(), std::string(path)};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

// ---- retained bodies ----

Result<bool> RetainedBody::stage(const SyncRoot& root, const BodyTarget& target,
                                 settle::AtomicStreamWriter& writer) const {
    // A body held as an open file is staged through a duplicate descriptor, so this object keeps
    // its own and can be staged again. Duplicates share one file offset, which is why
    // stage_local_body rewinds before reading. Failing to duplicate returns false, not an error.
    if (const auto* handle = std::get_if<io::FdReader>(&body_)) {
        int copy = ::fcntl(handle->fd(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return false;
        return stage_local_body(root, io::FdReader(copy, true), target, writer);
    }
    const std::string& bytes = std::get<std::string>(body_);
    std::size_t offset = 0;
    while (writer.written() < target.size) {
        VESK_TRY(root.check_cancelled());
        // The bytes ran out before the target size was reached, so this body cannot be the wanted
        // one. False tells the caller that staging did not work, while cancellation and write
        // failures come back as errors.
        if (offset >= bytes.size()) return false;
        std::uint64_t need = target.size - writer.written();
        std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>({need, STAGE_PIECE, bytes.size() - offset}));
        VESK_TRY(writer.write_all(std::string_view(bytes).substr(offset, piece)));
        offset += piece;
    }
    return writer.matches_content(target.size, target.whole);
}

// Copies up to target.size bytes from the handle into the writer and then checks size and
// whole-content hash. A failed seek, a read error or an early end of file yields false, because
// the local source is only a substitute; write errors and cancellation are passed on as errors.
// After false the writer may already hold part of the body.
Result<bool> stage_local_body(const SyncRoot& root, io::FdReader handle, const BodyTarget& target,
                              settle::AtomicStreamWriter& writer) {
    if (::lseek(handle.fd(), 0, SEEK_SET) != 0) return false;
    std::vector<char> buf(STAGE_PIECE);
    while (writer.written() < target.size) {
        VESK_TRY(root.check_cancelled());
        std::uint64_t need = target.size - writer.written();
        // The request is capped at what is still missing, so a source longer than the target does
        // not write past target.size; the final content check decides whether that prefix is the
        // right body.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(need, STAGE_PIECE));
        auto n = read_some(handle, std::span<char>(buf.data(), want));
        if (!n || *n == 0) return false;
        VESK_TRY(writer.write_all(std::string_view(buf.data(), *n)));
    }
    return writer.matches_content(target.size, target.whole);
}

// Three answers: true keeps the bytes in memory, false keeps an open handle, and nullopt means the
// body is not kept at all. Memory is tried first, and a body that no longer fits the memory total
// can still be held open.
std::optional<bool> RetainedTotals::mode_for(std::uint64_t size) const {
    if (bodies >= MAX_RETAINED_BODIES) return std::nullopt;
    if (size <= MAX_IN_MEMORY_BODY && memory_bytes + size <= MAX_IN_MEMORY_TOTAL) return true;
    // The size is compared with the limit on its own before it is added, so a huge size cannot
    // wrap the sum around and appear to fit.
    if (open_bodies < MAX_OPEN_BODIES && size <= MAX_OPEN_TOTAL && open_bytes + size <= MAX_OPEN_TOTAL) return false;
    return std::nullopt;
}

// Call this only once a body has really been kept, with the mode that mode_for returned; otherwise
// failed attempts would use up the budget.
void RetainedTotals::add(std::uint64_t size, bool in_memory) {
    ++bodies;
    if (in_memory) {
        memory_bytes += size;
    } else {
        ++open_bodies;
        open_bytes += size;
    }
}

Result<RetainedBody> retain_removed_body(const SyncRoot& root, std::string_view cloud_path,
                                         const ObservedFile& observation, bool in_memory) {
    VESK_ASSIGN(auto handle, open_local_body(root, cloud_path, observation.version.size));
    VESK_ASSIGN(auto version, LocalFileVersion::from_file(handle.fd()));
    // The version is read from the opened descriptor, not from the path, so the file compared with
    // the observation is the same one that is kept or read below, even if the path is replaced
    // meanwhile.
    if (!(version == observation.version)) return std::unexpected(local_file_changed(cloud_path));
    if (!in_memory) return RetainedBody::open(std::move(handle));
    std::string bytes(static_cast<std::size_t>(observation.version.size), '\0');
    VESK_TRY(io::read_exact(handle, std::span<char>(bytes.data(), bytes.size())));
    return RetainedBody::in_memory(std::move(bytes));
}

std::set<std::uint64_t> wanted_sizes(const listing::ListingView& listing, const LocalEntries& local_files) {
    using listing::Name;
    // Collects the sizes of listed files that have no local entry, which are the ones a retained
    // body could serve. With a.txt (10 bytes) present locally and b.txt (20 bytes) only in the
    // listing, the result is {20}. It is a cheap filter: an equal size does not prove equal
    // content.
    std::set<std::uint64_t> out;
    for (std::size_t i = 0; i < listing.size(); ++i) {
        auto kind = listing.text(i, Name::Kind);
        auto path = listing.text(i, Name::Path);
        if (kind != "file" || !path || local_files.contains(*path)) continue;
        const listing::MemberRef size = listing.member(i, Name::Size);
        // A JSON integer may be stored as signed or unsigned, so both forms are accepted; negative
        // and non-integer sizes are skipped.
        if (size.is_number_unsigned())
            out.insert(size.unsigned_value());
        else if (size.is_number_integer() && size.signed_value() >= 0)
            out.insert(static_cast<std::uint64_t>(size.signed_value()));
    }
    return out;
}

// ---- removed names ----

Status check_recreated_names(const SyncRoot& root, const ignore::Rules& rules, const RemovedNames& removed) {
    if (removed.empty()) return {};
    // Works in two stages to avoid a full walk in the usual case. First only the parent
    // directories of removed names are listed; the folder is walked under the ignore rules only if
    // one of those names is there again.
    std::set<std::string> noted;
    for (const auto& [parent, names] : removed) {
        VESK_TRY(root.check_cancelled());
        VESK_ASSIGN(auto disk, parent.empty() ? Result<std::filesystem::path>(root.root) : root.join(parent));
        auto dir = platform::DirHandle::open(disk);
        if (!dir) {
            auto kind = dir.error().kind();
            // If the parent is gone or is no longer a directory, nothing can have been recreated
            // inside it.
            if (kind == ErrorKind::NotFound || kind == ErrorKind::NotADirectory) continue;
            return std::unexpected(std::move(dir).error());
        }
        VESK_ASSIGN(auto children, dir->entries());
        for (const auto& child : children) {
            std::string cloud = root.logical(disk / child.name);
            // The comparison uses the last part of the logical path, not the raw disk name,
            // because the removed names were recorded as cloud paths.
            auto [_, last] = split_parent(cloud);
            if (names.contains(last)) noted.insert(std::move(cloud));
        }
    }
    if (noted.empty()) return {};
    VESK_ASSIGN(auto walked, walk_folder(root.root, rules, root.names()));
    // Only a name that the walk also reports counts as recreated. One that exists on disk but is
    // left out by the walk does not end the attempt.
    for (const auto& entry : walked)
        if (noted.contains(entry.path.str())) return std::unexpected(local_file_changed(entry.path));
    return {};
}

// ---- directory observation ----

Result<bool> observed_directory_index(anchor::Anchor& anchor) {
    // True only when the stamp left by finish_directory_observation equals the anchor's current
    // id. Once the current id moves on, the old stamp stops counting without having to be cleared.
    VESK_ASSIGN(auto stamp, anchor.meta_get(anchor::DIRECTORY_OBSERVATION_CURRENT));
    if (!stamp) return false;
    VESK_ASSIGN(auto current, anchor.meta_get(anchor::CURRENT_ID));
    return current && *current == *stamp;
}

Status finish_directory_observation(anchor::Anchor& anchor) {
    VESK_ASSIGN(auto current, anchor.meta_get(anchor::CURRENT_ID));
    if (!current) return {};
    VESK_ASSIGN(auto stamp, anchor.meta_get(anchor::DIRECTORY_OBSERVATION_CURRENT));
    // Skips the write when the stamp is already up to date.
    if (stamp && *stamp == *current) return {};
    return anchor.meta_set(anchor::DIRECTORY_OBSERVATION_CURRENT, *current);
}

// Gives no value for a missing path or anything that is not a directory; other failures are
// errors. As lstat does not follow links, a symbolic link to a directory also gives no value.
Result<std::optional<std::int64_t>> observed_directory_mtime(const std::filesystem::path& path) {
    auto meta = platform::lstat(path);
    if (!meta) {
        auto kind = meta.error().kind();
        if (kind == ErrorKind::NotFound || kind == ErrorKind::NotADirectory) return std::optional<std::int64_t>{};
        return std::unexpected(std::move(meta).error());
    }
    if (!meta->is_dir()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(mtime_ns(*meta));
}

Result<std::optional<std::int64_t>> empty_directory_mtime(const std::filesystem::path& path) {
    VESK_ASSIGN(auto mtime, observed_directory_mtime(path));
    if (!mtime) return mtime;
    VESK_ASSIGN(auto dir, platform::DirHandle::open(path));
    VESK_ASSIGN(auto children, dir.entries());
    // A directory with children gives no value, just like a missing one, so a value here means
    // that the directory existed and was listed as empty.
    if (!children.empty()) return std::optional<std::int64_t>{};
    return mtime;
}

// ---- the removal step ----

Status remove_files_following_cloud(const SyncRoot& root, const Classification& classification,
                                    const AnchorByPath& anchor, const Catalog& catalog,
                                    const std::set<std::uint64_t>& wanted, const std::set<std::string>& unchanged,
                                    const RemoveThroughGuard& remove, Removals& out) {
    RetainedTotals totals;
    for (const auto& path : classification.files_following_cloud) {
        const WalkEntry* local = classification.local_files.find(path);
        if (!local) continue;
        const WalkEntry& walked = *local;

        VESK_TRY(root.check());
        VESK_ASSIGN(auto disk, root.join(path));
        VESK_ASSIGN(auto stamp, observed_file_stamp(disk));
        if (!stamp) continue;  // already gone
        // The file must still carry the time and size seen by the walk before it is hashed, so
        // that an edit made since then is not treated as the version the cloud deleted.
        ObservedStamp expected{static_cast<std::uint64_t>(walked.mtime_ns), walked.size};
        VESK_TRY(check_observed_file(disk, path, expected));
        VESK_ASSIGN(auto observation, observe_file(disk, path, expected.modified_ns, expected.size));

        auto a = anchor.find(path);
        auto recorded = common_whole(a == anchor.end() ? nullptr : &*a, catalog);
        // Without a recorded common hash, same is false, and the guard is then asked to keep the
        // original. ASCII case is ignored here, and the hash is lowercased for the key below, so
        // "AB12" and "ab12" count as one content.
        bool same = recorded && text::equal_ignore_ascii_case(*recorded, observation.whole);

        std::uint64_t size = observation.version.size;
        // The body has to be retained before the removal, while the path still leads to it. Only
        // content matching the recorded hash and having a wanted size qualifies.
        if (same && wanted.contains(size) && out.bodies.size() < MAX_RETAINED_BODIES) {
            RetainedKey key{size, text::ascii_lower(observation.whole)};
            // Two removed files with the same content need only one retained body, so the second
            // costs nothing from the totals.
            if (!out.bodies.contains(key)) {
                if (auto in_memory = totals.mode_for(size)) {
                    // A body that cannot be kept is simply downloaded again.
                    auto body = retain_removed_body(root, path, observation, *in_memory);
                    if (body) {
                        out.bodies.emplace(std::move(key), std::move(*body));
                        totals.add(size, *in_memory);
                    }
                }
            }
        }

        // Hashing and reading the body can take a while, so the root is checked and the path
        // resolved again right before the removal.
        VESK_TRY(root.check());
        VESK_ASSIGN(auto target, root.join(path));
        VESK_ASSIGN(bool kept_copy, remove(target, path, observation, !same));
        if (kept_copy) ++out.conflict_copies;
        if (!unchanged.contains(path)) {
            auto [parent, name] = split_parent(path);
            out.removed_names[parent].insert(std::move(name));
        }
    }
    return {};
}

Status remove_directories_following_cloud(const SyncRoot& root, const Classification& classification,
                                          const AnchorByPath& anchor, const std::optional<std::string>& revision_id,
                                          Removals& out) {
    // Each directory is either removed, skipped or retained with an anchor row saying why. A
    // parent can be found empty only after its children are gone, so the order of this list
    // affects what can be removed.
    for (const auto& [walked, confirmed] : classification.directories_following_cloud) {
        VESK_TRY(root.check());
        VESK_ASSIGN(auto disk, root.join(walked.path));
        VESK_ASSIGN(auto meta, platform::lstat(disk));
        auto current_key = disk_directory_key(meta);

        std::optional<std::string_view> retain;
        // Neither the walk nor the disk offers an identity to compare, so nothing shows that this
        // is the walked directory; it is kept as unconfirmed even if it is empty.
        if (!current_key && !walked.directory_key) {
            retain = UNCONFIRMED_DIR;
        } else if (current_key != walked.directory_key) {
            continue;  // not the directory that was walked
        } else if (confirmed) {
            VESK_ASSIGN(auto empty, empty_directory_mtime(disk));
            if (empty) {
                VESK_ASSIGN(auto place, root.open_parent(walked.path));
                // Removal goes through the opened parent and the bare name, so it acts in the
                // directory that open_parent resolved.
                auto removed = platform::remove_dir_at(place.first.fd(), place.second, disk.native());
                if (removed) {
                    out.removed_directories.push_back(walked.path.str());
                    continue;
                }
                // Something may have been created between the emptiness check and the removal.
                // That is not a failure: the directory is retained as retired, like one found
                // non-empty.
                if (removed.error().kind() != ErrorKind::DirectoryNotEmpty) return std::unexpected(std::move(removed).error());
            }
            retain = RETIRED_DIR;
        } else {
            retain = UNCONFIRMED_DIR;
        }

        if (*retain == UNCONFIRMED_DIR) {
            auto a = anchor.find(walked.path);
            // The notice is printed only while the row still has kind "dir". The row written below
            // replaces that kind, so once it is stored later attempts stay quiet about this
            // directory.
            if (a != anchor.end() && a->kind() == "dir") {
                std::string notice = fmt::format(
                    "已保留本地旧目录 {}。若要在其他设备重建，可在该目录添加文件或在网页新建同名目录。\n", walked.path);
                std::fwrite(notice.data(), 1, notice.size(), stderr);
                std::fflush(stderr);
            }
        }
        anchor::Entry entry;
        entry.path = walked.path;
        entry.kind = std::string(*retain);
        entry.mtime_ns = walked.mtime_ns;
        entry.size = 0;
        entry.current_id = revision_id;
        entry.directory_identity = current_key;
        out.retained_directories.push_back(std::move(entry));
    }
    return {};
}

Status update_anchor_after_removals(anchor::Anchor& anchor, const Classification& classification,
                                    const AnchorByPath& anchor_by_path, const CloudEntries& cloud,
                                    const Removals& removals) {
    VESK_TRY(anchor.upsert_many(removals.retained_directories));
    // With no file to follow and no directory removed, the retained rows are the only change, and
    // the sweep of old retained rows below is skipped too.
    if (classification.files_following_cloud.empty() && removals.removed_directories.empty()) return {};
    // Includes files that were already missing locally, since their rows are just as obsolete.
    std::vector<std::string> paths = classification.files_following_cloud;
    for (const anchor::Row& entry : anchor_by_path) {
        const std::string_view path = entry.path();
        if (!retained_directory(entry.kind())) continue;
        // A retained row is dropped once its directory is neither on disk nor in the cloud; while
        // either has it, the row stays.
        if (classification.local_directories.contains(path) || cloud.contains(path)) continue;
        paths.emplace_back(path);
    }
    paths.insert(paths.end(), removals.removed_directories.begin(), removals.removed_directories.end());
    return anchor.remove_many(paths);
}

Result<Removals> remove_following_cloud(const SyncRoot& root, anchor::Anchor& anchor, const RemovalInputs& in) {
    Removals out;
    const Classification& c = in.classification;
    // The catalog, the wanted sizes and the encryption check matter only when a local file is
    // really going to be removed, so a step with directories alone skips them.
    bool any_local = std::any_of(c.files_following_cloud.begin(), c.files_following_cloud.end(),
                                 [&c](const std::string& p) { return c.local_files.contains(p); });
    std::set<std::uint64_t> wanted;
    Catalog catalog;
    if (any_local) {
        wanted = wanted_sizes(in.listing, c.local_files);
        VESK_ASSIGN(catalog, load_catalog(in.state_dir / CATALOG_FILE));
        VESK_TRY(in.settings.refuse_encryption());
    }
    // Journalled before the first removal: what is removed here keeps its row until the end of
    // the step, and a later attempt must not read it, missing, as a local deletion.
    json::Value journal = json::Value::array();
    for (const std::string& path : c.files_following_cloud)
        if (c.local_files.contains(path)) journal.push_back(path);
    for (const auto& [walked, confirmed] : c.directories_following_cloud) journal.push_back(walked.path.view());
    const bool journalled = !journal.empty();
    // Must be stored before any removal below. If the step fails later, this journal is what lets
    // recover_cloud_removals tell its own removals from deletions made by the user.
    if (journalled) VESK_TRY(anchor.meta_set(anchor::CLOUD_REMOVALS, json::dump(journal)));
    if (any_local) {
        open_edits::linked::LinkedFiles linked{in.listing, &in.rules, &in.client, in.state_dir};
        const std::string& device = in.settings.device;
        RemoveThroughGuard remove = [&](const std::filesystem::path& disk, std::string_view cloud_path,
                                        const ObservedFile& observation, bool keep_original) -> Result<bool> {
            // Protection comes first, then the removal, then finish, which consumes the guard. Its
            // result becomes kept_copy and is counted in conflict_copies.
            VESK_ASSIGN(auto guard, in.store.protect(root, disk, cloud_path, observation, std::nullopt, keep_original));
            VESK_TRY(guard.remove_beneath(root, cloud_path));
            return std::move(guard).finish(root, device, &linked);
        };
        VESK_TRY(remove_files_following_cloud(root, c, in.anchor_by_path, catalog, wanted, in.unchanged, remove, out));
    }
    // Runs after the files, because removing them may be what empties a directory.
    VESK_TRY(remove_directories_following_cloud(root, c, in.anchor_by_path, ListingFlags::of(in.listing).revision_id, out));
    VESK_TRY(update_anchor_after_removals(anchor, c, in.anchor_by_path, in.cloud, out));
    // Dropped last, after the rows are updated; an error in any earlier step returns with the
    // journal still in place.
    if (journalled) VESK_TRY(anchor.upsert_many_dropping({}, anchor::CLOUD_REMOVALS));
    return out;
}

// Completes the rows of an interrupted removal step and returns how many journalled paths are
// gone. With "a.txt" and "docs" journalled and docs still on disk, only the row of a.txt is
// removed and the result is 1.
Result<std::size_t> recover_cloud_removals(anchor::Anchor& anchor, const SyncRoot& root) {
    VESK_ASSIGN(std::optional<std::string> text, anchor.meta_get(anchor::CLOUD_REMOVALS));
    if (!text) return 0;
    std::vector<std::string> gone;
    // An unreadable journal recognises nothing; it is dropped all the same.
    if (auto journal = json::parse(*text); journal && journal->is_array()) {
        for (const auto& path : *journal) {
            if (!path.is_string()) continue;
            const std::string& cloud = path.get_ref<const std::string&>();
            auto disk = root.join(cloud);
            if (!disk) continue;
            auto missing = path_is_missing(*disk);
            // A row is given up only when the path is known to be missing. If the path cannot be
            // resolved or examined, its row stays.
            if (missing && *missing) gone.push_back(cloud);
        }
    }
    VESK_TRY(anchor.remove_many(gone));
    // The rows go before the journal, so a failure between the two leaves the journal for another
    // run, which can repeat the same removals.
    VESK_TRY(anchor.upsert_many_dropping({}, anchor::CLOUD_REMOVALS));
    return gone.size();
}

}  // namespace vesk::commands
