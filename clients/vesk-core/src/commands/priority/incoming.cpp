/*
 * Finds out cheaply whether the server's listing moved and decides how far the worker can go along
 * with the change. A check hands back a listing only when the revision differs from the known one,
 * and that listing then goes to the incoming step. There the difference is measured and sorted
 * into small enough to follow, acceptable only as one directory rename, or dependent on large
 * content already on disk. A change that passes is received into the folder; one that does not
 * raises the recheck flag, and in both cases the worker's listing is replaced by the new one. The
 * hint cursor and the next due time live on between checks in the signals.
 */
#include "commands/priority/incoming.h"

#include <map>
#include <set>
#include <utility>

#include "commands/catalog.h"
#include "commands/classify.h"
#include "commands/verified_files.h"
#include "text.h"

namespace vesk::priority::incoming {

namespace {

// An unsigned integer member (a non-negative signed one counts too).
std::optional<std::uint64_t> unsigned_of(const json::Value& value, std::string_view name) {
    const json::Value* m = json::member(value, name);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer()) {
        auto s = m->get<std::int64_t>();
        if (s >= 0) return static_cast<std::uint64_t>(s);
    }
    return std::nullopt;
}

// Stops at the maximum instead of wrapping, because a wrapped sum of huge sizes would look small
// and slip under the limits in `decide`.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// ---- the server check ----

Result<bool> ClientProbe::supports_remote_hints() { return client_.supports_remote_hints(); }

Result<std::string> ClientProbe::remote_hint() {
    VESK_ASSIGN(transfer::Client::RemoteHint hint, client_.remote_hint(""));
    return std::move(hint.cursor);
}

Result<std::string> ClientProbe::current_revision(std::string_view known) {
    return client_.current_revision(channel_, known);
}

// The anchor's directory head goes along as the starting point of the request; without a recorded
// head the listing is asked for with no starting point.
Result<json::Value> ClientProbe::fetch_listing() {
    VESK_ASSIGN(std::optional<std::string> head, anchor_.directory_head());
    std::optional<std::string_view> since;
    if (head) since = *head;
    return client_.get_current_since(channel_, since);
}

// None means either that nothing moved or that the check failed; the two differ only in how soon
// `signals.due` comes round again.
std::optional<json::Value> server_check(Signals& signals, Probe& probe, std::chrono::steady_clock::time_point now,
                                        std::string_view known) {
    std::optional<json::Value> fetched;
    // Every failure only makes this check failed: it is released without being reported.
    const bool ok = [&]() -> bool {
        // Asked until one answer arrives and then kept in `signals`. A failure leaves `Unknown`
        // standing, so the next check asks again.
        if (signals.hints == Hints::Unknown) {
            auto offered = probe.supports_remote_hints();
            if (!offered) return false;
            signals.hints = *offered ? Hints::Supported : Hints::NotSupported;
        }
        std::optional<std::string> cursor;
        if (signals.hints == Hints::Supported) {
            auto hint = probe.remote_hint();
            if (!hint) return false;
            // An unchanged cursor ends the check as a success without asking for the revision.
            // This shortcut is why the cursor must not be stored before the rest of the check has
            // succeeded.
            if (signals.cursor && *hint == *signals.cursor) return true;  // nothing moved
            cursor = std::move(*hint);
        }
        auto revision = probe.current_revision(known);
        if (!revision) return false;
        if (*revision != known) {
            auto listing = probe.fetch_listing();
            if (!listing) return false;
            fetched = std::move(*listing);
        }
        // Stored last on purpose: if the revision or listing request failed after the cursor was
        // saved, the next check would find it equal, stop early and miss the change.
        if (cursor) signals.cursor = std::move(cursor);
        return true;
    }();
    // Counted from the `now` passed in, so the time the requests took is part of the interval.
    signals.due = now + (ok ? std::chrono::steady_clock::duration(CHECK_INTERVAL)
                            : std::chrono::steady_clock::duration(FAILED_CHECK_INTERVAL));
    if (!ok) return std::nullopt;
    return fetched;
}

// ---- measuring a change ----

Result<Measure> measure(const Listing& listing, const json::Value& prepared, const ignore::Rules& rules) {
    Measure m;
    const json::Value* rows = json::member(prepared, "entries");
    if (!rows || !rows->is_array()) return std::unexpected(commands::cli_err(LISTING_WITHOUT_ENTRIES));
    for (const auto& e : *rows) {
        const std::string* path = json::string_member(e, "path");
        if (!path) return std::unexpected(commands::cli_err(ENTRY_WITHOUT_PATH));
        // Recorded before the exclusion test, so that an excluded path still present on the server
        // is not counted as removed further down.
        m.new_paths.insert(*path);
        if (rules.excluded(*path, json::text_is(e, "kind", "dir"))) continue;
        const std::optional<Entries::Ref> known = listing.entries.find(*path);
        if (known && *known == e) continue;
        ++m.changed;
        if (!json::text_is(e, "kind", "file")) continue;
        if (known) {
            // A row that differs but keeps its content digest, or has none on either side, counts
            // as a change but adds no bytes, since no content has to be fetched for it.
            const listing::MemberRef before = known->member(listing::Name::WeaveDigest);
            const json::Value* after = json::member(e, "weave_digest");
            if ((before.absent() && !after) || (!before.absent() && after && same_member(before, *after)))
                continue;  // same content
        }
        std::optional<std::uint64_t> size = unsigned_of(e, "size");
        if (!size) return std::unexpected(commands::cli_err(FILE_WITHOUT_SIZE));
        // A file of exactly the limit is still small and only adds to the sum; a bigger one is
        // listed with its digest, so that its content can be looked for on disk.
        if (*size <= SMALL_LIMIT) {
            m.small_total = add_saturating(m.small_total, *size);
        } else {
            VESK_ASSIGN(std::string digest, commands::string_field(e, "weave_digest"));
            m.large.push_back(LargeFile{*size, std::move(digest)});
        }
    }
    for (const auto& [path, row] : listing.entries)
        if (!listing.excluded_paths.contains(path) && !m.new_paths.contains(path)) ++m.removed;
    return m;
}

// The limits come first: a change over either one is accepted only as a rename, even when it also
// has large files. Two small files of the full limit size each already exceed the byte limit
// together, while a sum exactly at a limit still passes.
Decision decide(const Measure& m) {
    if (m.small_total > SMALL_LIMIT || add_saturating(m.removed, m.changed) > CHANGE_LIMIT)
        return Decision::DirectoryRename;
    if (m.large.empty()) return Decision::Follow;
    return Decision::LocalContent;
}

// True only when the whole difference is one directory tree moved to a new path with its content
// unchanged. Whatever cannot be proved from the listing, the anchor and the stored catalog gives
// false, which makes the caller ask for a recheck rather than fail.
bool directory_renamed(const Listing& listing, const json::Value& prepared) {
    const json::Value* rows = json::member(prepared, "entries");
    if (!rows || !rows->is_array()) return false;
    std::map<std::string, const json::Value*, std::less<>> now;
    for (const auto& e : *rows) {
        const std::string* path = json::string_member(e, "path");
        if (!path) return false;
        if (!now.emplace(*path, &e).second) return false;  // a path given twice
    }

    // Removed: agreed rows that the change no longer has; a changed row anywhere is no rename.
    std::vector<Entries::Item> removed;
    for (auto at = listing.entries.begin(); at != listing.entries.end(); ++at) {
        const Entries::Item item = *at;
        if (listing.excluded_paths.contains(item.first)) continue;
        auto it = now.find(item.first);
        if (it == now.end()) {
            removed.push_back(item);
        } else if (!(item.second == *it->second)) {
            return false;
        }
    }
    std::vector<const std::string*> added;
    for (const auto& [path, row] : now)
        if (!listing.entries.contains(path)) added.push_back(&path);
    // Equal counts are required because the loop below starts from the removed rows and would not
    // itself notice an added row without a counterpart.
    if (removed.empty() || added.empty() || removed.size() != added.size()) return false;

    // The one removed root and the one added root.
    const Entries::Item* removed_root = nullptr;
    for (const auto& r : removed) {
        // A removed path whose parent is gone too belongs to a larger removed tree. Only one at
        // the top level, or whose parent still exists in the new rows, is a root, and a second
        // root rules out a single rename.
        const std::string up = parent(r.first);
        if (!up.empty() && !now.contains(up)) continue;
        if (removed_root) return false;
        removed_root = &r;
    }
    if (!removed_root || !removed_root->second.text_is(listing::Name::Kind, "dir")) return false;
    const std::string* added_root = nullptr;
    for (const std::string* a : added) {
        const std::string up = parent(*a);
        // The mirror of the test above: a parent missing from the agreed rows is itself new, so
        // this path is not the top of the added tree.
        if (!up.empty() && !listing.entries.contains(up)) continue;
        if (added_root) return false;
        added_root = a;
    }
    if (!added_root || !json::text_is(*now.at(*added_root), "kind", "dir")) return false;

    const std::string_view from = removed_root->first;
    for (const auto& [path, old] : removed) {
        if (path != from && !text::starts_below(path, from)) return false;
        // Swaps the root prefix and keeps the rest. With "a" renamed to "b", the path "a/x.txt"
        // leaves "/x.txt" after the first character and gives "b/x.txt"; the root itself leaves an
        // empty rest and gives "b".
        const std::string moved_to = *added_root + std::string(path.substr(from.size()));
        auto fresh = now.find(moved_to);
        auto agreed = listing.anchor.find(path);
        if (fresh == now.end() || agreed == listing.anchor.end()) return false;
        const json::Value& row = *fresh->second;
        const listing::MemberRef old_kind = old.member(listing::Name::Kind);
        const json::Value* new_kind = json::member(row, "kind");
        if (old_kind.absent() || !new_kind || !same_member(old_kind, *new_kind)) return false;
        if (!old_kind.is_string() || agreed->second.kind != old_kind.text()) return false;
        const std::string_view kind = old_kind.text();
        if (kind == "file") {
            const anchor::Entry& e = agreed->second;
            if (!listing.acknowledged_file(path, e) || !e.weave_digest) return false;
            std::optional<json::Value> weave = listing.catalog.find(*e.weave_digest);
            if (!weave) return false;
            const std::string* digest = json::string_member(row, "weave_digest");
            if (!digest) return false;
            json::Value moved = std::move(*weave);
            if (!moved.is_object()) return false;
            // The stored catalog entry is given the new path and must then match the digest the
            // server lists. That shows the file is the same apart from its path, without fetching
            // anything.
            moved["path"] = moved_to;
            std::optional<std::uint64_t> size = unsigned_of(row, "size");
            if (!size || *size != e.size) return false;
            if (!commands::catalog_entry_matches(*digest, moved)) return false;
        } else if (kind == "dir") {
            if (!agreed->second.directory_identity) return false;
        } else {
            return false;
        }
    }
    return true;
}

// True when each large content the change needs is already held by some agreed local file. Sizes
// are compared first, so the catalog request is made only if at least one local file could match.
Result<bool> local_content_present(const Listing& listing, const commands::SyncRoot& root,
                                   const std::vector<LargeFile>& large, const WeaveFetch& fetch) {
    std::set<std::uint64_t> sizes;
    for (const auto& f : large) sizes.insert(f.size);
    bool candidate = false;
    for (const auto& [path, e] : listing.anchor)
        if (e.kind == "file" && sizes.contains(e.size)) candidate = true;
    if (!candidate) return false;

    std::vector<std::string> digests;
    digests.reserve(large.size());
    for (const auto& f : large) digests.push_back(f.digest);
    VESK_ASSIGN(std::vector<json::Value> weaves, fetch(digests));
    std::map<std::string, const json::Value*, std::less<>> by_digest;
    // Keyed by the digest of each entry itself, so the order of the reply does not matter.
    for (const auto& w : weaves)
        if (std::optional<std::string> d = commands::catalog_entry_digest(w)) by_digest.emplace(std::move(*d), &w);

    std::set<std::pair<std::uint64_t, std::string>> needed;
    for (const auto& f : large) {
        auto it = by_digest.find(f.digest);
        if (it == by_digest.end() || !commands::catalog_entry_matches(f.digest, *it->second)) return false;
        std::optional<std::uint64_t> size = unsigned_of(*it->second, "size");
        if (!size || *size != f.size) return false;
        const std::string* whole = json::string_member(*it->second, "whole");
        if (!whole) return std::unexpected(commands::cli_err(WEAVE_WITHOUT_WHOLE));
        // A set of size and content: two large files with the same content need only one local
        // source.
        needed.emplace(f.size, *whole);
    }

    const std::optional<verified_files::Volume> volume = verified_files::Volume::for_root(root.root, false);
    std::uint64_t budget = HASH_BUDGET;
    for (const auto& [path, e] : listing.anchor) {
        if (e.kind != "file" || !sizes.contains(e.size)) continue;
        std::optional<std::string> whole = commands::common_whole(&e, listing.catalog);
        if (!whole) continue;
        auto wanted = needed.find(std::pair(e.size, std::string(*whole)));
        if (wanted == needed.end()) continue;
        // Repeated before each file is touched, so a folder cancelled or replaced during the
        // search ends the step with an error.
        VESK_TRY(root.check());
        VESK_ASSIGN(std::filesystem::path disk, root.join(path));
        auto version = commands::LocalFileVersion::from_path(disk);
        if (!version || version->size != e.size) continue;
        std::optional<std::string> receipt =
            verified_files::Volume::receipt_at(volume, *version, *whole, listing.now());
        // A receipt equal to the one in the anchor proves the content without reading the file.
        // Without a receipt, or with a different one, the file has to be hashed within the budget.
        if (receipt && receipt == e.verified_file) {
            needed.erase(wanted);
        } else if (budget >= e.size) {
            auto seen = commands::observe_file(disk, path, version->modified_ns, e.size);
            if (seen && seen->whole == *whole) needed.erase(wanted);
            // Charged even when the file could not be read or its content differed. A file too big
            // for the remainder is skipped but the search goes on: with 100 bytes left, one of 120
            // is passed over and a later one of 60 is read, leaving 40.
            budget -= e.size;
        } else {
            continue;
        }
        if (needed.empty()) return true;
    }
    return false;
}

// ---- the incoming step ----

Result<bool> apply(Context& ctx, const json::Value& fetched, bool& incoming) {
    // False comes back only for a folder exchange. True means the worker's listing now stands for
    // the fetched one, whether or not the change was followed. An error leaves the old listing in
    // place.
    Listing& listing = ctx.listing;
    const std::string* fetched_id = json::string_member(fetched, "id");
    if (!fetched_id || *fetched_id != listing.id) incoming = true;

    // A folder exchange is never followed by the worker.
    if (json::member(fetched, "directoryExchange")) {
        // Tested before the ids are compared, so an exchange raises the recheck flag even when the
        // id is the agreed one.
        ctx.recheck.store(true);
        return false;
    }
    if (fetched_id && *fetched_id == listing.id) return true;

    // What the round keeps out of the local tree (the ignore rules' exclusions and the engine's
    // private names) stays out of the worker's listing too, and on the server.
    json::Value prepared = fetched;
    // Works on the copy; the receive and the name loading below still get the complete fetched
    // listing.
    VESK_ASSIGN(std::vector<json::Value> excluded, commands::separate_mobile_entries(prepared, ctx.rules));
    const json::Value* rows = json::member(prepared, "entries");
    if (!rows || !rows->is_array()) return std::unexpected(commands::cli_err(LISTING_WITHOUT_ENTRIES));

    VESK_ASSIGN(Measure m, measure(listing, prepared, ctx.rules));
    bool follow = false;
    switch (decide(m)) {
        case Decision::DirectoryRename: follow = directory_renamed(listing, prepared); break;
        case Decision::Follow: follow = true; break;
        case Decision::LocalContent: {
            VESK_ASSIGN(follow, local_content_present(listing, ctx.root, m.large, ctx.fetch_weaves));
            break;
        }
    }

    if (follow) {
        VESK_ASSIGN(commands::SyncRoot folder, ctx.root.same_binding());
        // Set on a separate binding of the same folder, so the worker's stop flag reaches the
        // receive while `ctx.root` stays as it was.
        folder.handover = ctx.stop;
        VESK_TRY(ctx.receive(folder, fetched));
    }
    VESK_TRY(ctx.root.load_names(ctx.anchor, fetched));
    // Built completely before the old listing is touched, so a failure here loses nothing.
    VESK_ASSIGN(Listing rebuilt, Listing::create(std::make_shared<const json::Value>(std::move(prepared)), excluded,
                                                 ctx.state_dir, ctx.anchor));
    // The round's clock and the upload's end stay with the listing that replaces this one.
    rebuilt.now = std::move(listing.now);
    // From these moves to the assignment nothing may return early, or the old listing would stay
    // in use without its clock and upload end.
    rebuilt.upload_done = std::move(listing.upload_done);
    listing = std::move(rebuilt);
    // Raised only after the listing has been replaced. The worker then knows the new id, and
    // fetching the same listing again is not taken for another change.
    if (!follow) ctx.recheck.store(true);
    return true;
}

}  // namespace vesk::priority::incoming
