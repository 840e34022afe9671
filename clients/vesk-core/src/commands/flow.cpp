#include "commands/flow.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <map>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "activity.h"
#include "anchor.h"
#include "commands/catalog.h"
#include "commands/classify.h"
#include "commands/console.h"
#include "commands/leave_to_exit.h"
#include "commands/priority.h"
#include "commands/publisher.h"
#include "commands/removals.h"
#include "commands/verified_files.h"
#include "commands/walk.h"
#include "current.h"
#include "drift.h"
#include "platform/platform.h"
#include "text.h"
#include "weave.h"
#include "listing_flags.h"
#include "transfer/codecs.h"

namespace vesk::commands {

namespace {

using json::text_member;

// Drops a container's contents and its storage.
template <class C>
void release(C& container) {
    C empty;
    std::swap(container, empty);
}

// What the upload pass knows of one chunk digest, as bits: one entry per digest for all of them.
enum ChunkBits : std::uint8_t {
    ASKED = 1,      // asked about (`sound`)
    HOLDING = 2,    // read, its bytes gathered, not yet asked about
    LACKING = 4,    // named by the answer to the question now being settled
    MISSING = 8,    // the server lacks it
    UPLOADED = 16,  // put into a batch
    COUNTED = 32,   // counted among the changed weaves' chunks
};
// The bits of each chunk digest. A digest in the chunker's spelling (64 lower-case hex digits) is
// held as its 32 bytes, which hash and compare without reading text; any other text is held as
// it is. A digest's bits stay where they are while others are added.
class ChunkStates {
public:
    ChunkStates() = default;
    explicit ChunkStates(std::size_t expected) { held_.reserve(expected); }

    // The bits of `digest`, made (none set) when it has none yet.
    std::uint8_t& operator[](std::string_view digest) {
        if (auto key = key_of(digest)) return held_[*key];
        return others_[std::string(digest)];
    }
    // The bits of `digest`, or none.
    std::uint8_t* find(std::string_view digest) {
        if (auto key = key_of(digest)) {
            auto it = held_.find(*key);
            return it == held_.end() ? nullptr : &it->second;
        }
        auto it = others_.find(digest);
        return it == others_.end() ? nullptr : &it->second;
    }
    const std::uint8_t* find(std::string_view digest) const { return const_cast<ChunkStates*>(this)->find(digest); }

private:
    using Key = std::array<std::uint64_t, 4>;
    struct KeyHash {
        // The bytes of a digest are as good as random: its first eight are the hash.
        std::size_t operator()(const Key& key) const noexcept { return static_cast<std::size_t>(key[0]); }
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    static std::optional<Key> key_of(std::string_view digest) {
        std::array<unsigned char, 32> bytes;
        if (digest.size() != 64 || !text::lower_hex_bytes(digest, bytes.data())) return std::nullopt;
        Key key;
        std::memcpy(key.data(), bytes.data(), bytes.size());
        return key;
    }

    std::unordered_map<Key, std::uint8_t, KeyHash> held_;
    std::unordered_map<std::string, std::uint8_t, TextHash, std::equal_to<>> others_;
};

// Missing and not yet put into a batch.
bool to_send(const ChunkStates& states, const std::string& digest) {
    const std::uint8_t* bits = states.find(digest);
    return bits && (*bits & (MISSING | UPLOADED)) == MISSING;
}

// The file's chunks the server still lacks and this pass has not yet put into a batch.
bool needs_upload(const std::vector<drift::DriftRef>& drifts, const ChunkStates& states) {
    return std::any_of(drifts.begin(), drifts.end(),
                       [&](const drift::DriftRef& d) { return to_send(states, d.digest); });
}

// The first entry that lists `path`.
std::optional<std::size_t> first_listed(const listing::ListingView& listing, std::string_view path, bool in_path_order) {
    if (in_path_order) {
        // Every entry has a text path and they rise strictly: at most one entry has `path`.
        std::size_t low = 0;
        std::size_t high = listing.size();
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (*listing.text(mid, listing::Name::Path) < path)
                low = mid + 1;
            else
                high = mid;
        }
        if (low < listing.size() && *listing.text(low, listing::Name::Path) == path) return low;
        return std::nullopt;
    }
    for (std::size_t i = 0; i < listing.size(); ++i)
        if (listing.text(i, listing::Name::Path) == path) return i;
    return std::nullopt;
}

// A changed file once its weave is posted: what the last look and the stored entries need of it.
struct PostedFile {
    const WalkEntry* entry = nullptr;
    std::optional<LocalFileVersion> version;
    PackedDigest whole;
    PackedDigest weave_id;
    bool settled = false;
    // The body is its one chunk `whole`, or has no byte.
    bool one_chunk = false;
};

// Hands the settled readings of small files of one chunk that an attempt made over to the round's
// scan cache (`UploadScans::keep_one_chunk_reading`) when the attempt ends without its commit, so
// that the next attempt takes them in place of reading the files again. While the attempt runs,
// its own records of the changed files (first `changed`, then `reads`) hold the same, and kept
// twice they would add a record of every such file to what the upload holds at its peak.
class ReadingsForLater {
public:
    ReadingsForLater(UploadScans& scans, const std::vector<PackedChanged>& changed, const std::vector<PostedFile>& reads)
        : scans_(scans), changed_(changed), reads_(reads) {}
    ReadingsForLater(const ReadingsForLater&) = delete;
    ReadingsForLater& operator=(const ReadingsForLater&) = delete;
    ~ReadingsForLater() {
        if (committed_) return;
        // Only a repeat of the attempt would take them: without the room for them, it reads again.
        try {
            keep();
        } catch (const std::bad_alloc&) {
        }
    }
    // The attempt made its commit: nothing is kept.
    void committed() { committed_ = true; }

private:
    void keep() {
        std::size_t count = 0;
        std::size_t path_bytes = 0;
        auto each = [&](auto visit) {
            for (const PackedChanged& c : changed_)
                if (UploadScans::one_chunk_reading(c.version, c.settled, c.single)) visit(*c.entry, *c.version, c.whole);
            for (const PostedFile& r : reads_)
                if (UploadScans::one_chunk_reading(r.version, r.settled, r.one_chunk)) visit(*r.entry, *r.version, r.whole);
        };
        each([&](const WalkEntry& entry, const LocalFileVersion&, const PackedDigest&) {
            ++count;
            path_bytes += entry.path.size();
        });
        scans_.bodies.reserve(count, path_bytes);
        each([&](const WalkEntry& entry, const LocalFileVersion& version, const PackedDigest& whole) {
            scans_.keep_one_chunk_reading(entry.path, version, whole);
        });
    }

    UploadScans& scans_;
    const std::vector<PackedChanged>& changed_;
    const std::vector<PostedFile>& reads_;
    bool committed_ = false;
};

// Cloud path -> the receipt of a reading the last look made once the file's change time had settled.
using FreshReceipts = std::unordered_map<std::string_view, std::string>;

// The last look before the listing goes out: the walked tree, names deleted in this commit, the
// empty directories to delete, and every changed file's content. A file that changed is noted in
// the round's scans, so that a file that never stops changing can be held back.
// A changed file read here after its change time had settled, while it was still the version
// its scan read, gets the receipt of that reading in `receipts`, for the entries the commit stores.
Status pre_commit_check(const SyncRoot& root, const ignore::Rules& rules, const std::vector<WalkEntry>& walked,
                        const RemovedNames& deleted, const std::vector<std::string>& empty_directory_deletions,
                        const std::vector<PostedFile>& changed, UploadScans& scans,
                        const std::optional<verified_files::Volume>& volume, FreshReceipts& receipts) {
    VESK_TRY(root.check());
    {
        // Every changed file must still be the version its scan read.
        VersionsByPath versions;
        versions.reserve(changed.size());
        for (const auto& c : changed)
            if (c.version) versions.emplace_back(c.entry->path, &*c.version);
        auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (!std::is_sorted(versions.begin(), versions.end(), by_path))
            std::sort(versions.begin(), versions.end(), by_path);
        std::string moved_on;
        if (auto same = check_upload_snapshot(root.root, walked, &moved_on, &versions); !same) {
            if (!moved_on.empty()) scans.note_restless(moved_on);
            return same;
        }
    }
    if (auto again = check_recreated_names(root, rules, deleted); !again)
        return std::unexpected(upload_source_error(std::move(again).error()));
    for (const auto& path : empty_directory_deletions) {
        VESK_ASSIGN(auto disk, root.join(path));
        auto meta = platform::lstat(disk);
        if (meta) return std::unexpected(priority::recheck());
        if (meta.error().kind() != ErrorKind::NotFound) return std::unexpected(std::move(meta).error());
    }
    receipts.clear();
    for (const auto& c : changed) {
        VESK_TRY(root.check_cancelled());
        // Every directory above the file is a walked one that the snapshot check just found to be
        // still that directory and no link, so the walked path is still the file's.
        const std::filesystem::path disk = c.entry->disk_path(root.root);
        auto same_body = [&]() -> Status {
            // A version whose change time had settled on the folder's volume when the scan read
            // it vouches for those bytes; any other file is read once more.
            if (c.version && c.settled) return {};
            auto opened = open_local_file(disk);
            if (!opened) return std::unexpected(upload_source_error(std::move(opened).error()));
            // Taken before the first byte is read: only a change time settled by then lets this
            // reading vouch for the body later.
            const auto before_read = scans.now();
            std::optional<LocalFileVersion> opened_version;
            if (c.version) {
                if (auto v = LocalFileVersion::from_file(opened->fd())) opened_version = *v;
            }
            VESK_ASSIGN(std::string whole, drift::digest_stream(*opened));
            if (!c.whole.is(whole)) return std::unexpected(priority::recheck());
            if (c.version) {
                if (auto same = check_file_version(disk, c.entry->path, *c.version); !same)
                    return std::unexpected(upload_source_error(std::move(same).error()));
                if (opened_version == c.version) {
                    if (auto receipt = verified_files::Volume::receipt_at(volume, *c.version, whole, before_read))
                        receipts.emplace(c.entry->path, std::move(*receipt));
                }
            }
            return {};
        };
        if (auto same = same_body(); !same) {
            if (priority::is_recheck(same.error())) scans.note_restless(c.entry->path);
            return same;
        }
    }
    return {};
}

}  // namespace

std::string FlowReport::text() const {
    std::string out;
    out += fmt::format("=== flow 完成（channel: {}）===\n", channel);
    out += fmt::format("扫描文件数      : {}\n", scanned_files);
    out += fmt::format("跳过(未变)数    : {}\n", unchanged_files);
    out += fmt::format("变更文件数      : {}\n", changed_files);
    out += fmt::format("drift 总数      : {}\n", drift_total);
    out += fmt::format("需上传 drift 数 : {}\n", uploaded_drifts);
    out += fmt::format("实际上传字节数  : {} B ({:.2f} KiB)\n", uploaded_bytes, static_cast<double>(uploaded_bytes) / 1024.0);
    out += fmt::format("提交 current    : {}\n", current_id);
    out += fmt::format("耗时            : {:.3f} s\n", seconds);
    return out;
}

std::optional<HeldVersion> held_version(std::string_view path, const anchor::Row* row,
                                        const listing::ListingView& listing, bool in_path_order) {
    const std::optional<std::size_t> listed = first_listed(listing, path, in_path_order);
    if (!row && !listed) return HeldVersion{};
    if (!listed || listing.text(*listed, listing::Name::Kind) != "file" || (row && row->kind() != "file"))
        return std::nullopt;
    std::optional<anchor::Entry> agreed;
    if (row) agreed = row->entry();
    const std::optional<std::string_view> digest = listing.text(*listed, listing::Name::WeaveDigest);
    if (row && row->weave_digest() && digest && row->weave_digest() == *digest)
        return HeldVersion{std::move(agreed), std::nullopt};
    std::string text;
    listing.append_text(*listed, text);
    return HeldVersion{std::move(agreed), std::move(text)};
}

Status run_flow(const RoundContext& round, SyncRoot& root, const listing::ListingView& listing,
                bool observed, const std::set<std::string>& kept_local,
                const std::vector<std::string>& empty_directory_deletions, UploadScans& scans,
                const ignore::Rules* attempt_rules, std::optional<KeptWalk> kept_walk) {
    const auto started = std::chrono::steady_clock::now();
    const RoundSettings& settings = round.settings;
    VESK_TRY(settings.require_remote());
    const std::string& server = settings.remote.server;
    const std::string& user = settings.remote.user;
    const std::string& channel = settings.remote.channel;

    VESK_TRY(root.check());
    VESK_ASSIGN(const auto state_dir, meta_dir(root.root, settings));
    transfer::AgentConfig agent_config;
    agent_config.timeout_secs = FLOW_TIMEOUT_SECS;
    transfer::Client client = transfer::Client::with_agent(server, user, round.password, transfer::Agent(agent_config));
    client.stop_on(transfer::StopFlags{root.cancel, root.handover});
    VESK_TRY(settings.refuse_encryption());
    std::optional<ignore::Rules> own_rules;
    if (!attempt_rules) {
        VESK_ASSIGN(own_rules, build_ignore_rules(settings));
    }
    const ignore::Rules& rules = attempt_rules ? *attempt_rules : *own_rules;
    VESK_ASSIGN(anchor::Anchor anchor, open_sync_anchor(state_dir, settings));

    const ListingFlags flags = ListingFlags::of(listing.head());
    const bool attempts = flags.attempts;
    VESK_ASSIGN(auto pending, anchor.meta_get(anchor::CURRENT_ATTEMPT));
    if (pending) return std::unexpected(cli_err(ATTEMPT_PENDING));

    const auto catalog_path = state_dir / std::string(CATALOG_FILE);
    VESK_ASSIGN(Catalog catalog, load_catalog(catalog_path));
    VESK_ASSIGN(const std::optional<std::string> parent, anchor.meta_get(anchor::CURRENT_ID));

    VESK_TRY(root.check());
    VESK_ASSIGN(anchor::Rows rows, anchor.rows());
    AnchorByPath by_path(std::move(rows));
    std::optional<std::vector<WalkEntry>> first;
    if (kept_walk) {
        // Printed where and as this pass's own walk would print it.
        report_walk(root, std::move(kept_walk->report));
        first = std::move(kept_walk->entries);
        kept_walk.reset();
    }
    VESK_ASSIGN(std::vector<WalkEntry> walked,
                walk_with_moved_directories(root, rules, by_path, anchor, listing, std::move(first)));

    // Directories that the server retired and that the user has not confirmed as new: known to
    // this pass as unconfirmed, so that an empty one is neither posted nor removed.
    const bool recreations = flags.recreations;
    const std::optional<std::string>& listing_id = flags.revision_id;
    if (recreations && !observed) {
        std::vector<std::string> fresh;
        for (const auto& w : walked)
            if (w.is_dir && !by_path.contains(w.path)) fresh.push_back(w.path.str());
        VESK_ASSIGN(auto retired, client.retired_directories(channel, listing_id, fresh));
        std::vector<anchor::Entry> unconfirmed;
        for (const auto& w : walked) {
            if (!w.is_dir || !retired.contains(w.path.str())) continue;
            anchor::Entry row;
            row.path = w.path;
            row.kind = "unconfirmed-dir";
            row.mtime_ns = w.mtime_ns;
            row.current_id = listing_id;
            row.directory_identity = w.directory_key;
            unconfirmed.push_back(std::move(row));
        }
        by_path.merge(std::move(unconfirmed));
    }

    // Retained directories that hold nothing to post stay out of the listing and keep their rows.
    std::vector<anchor::Entry> retained;
    {
        auto matches = [&](const WalkEntry& w) {
            if (!w.is_dir) return false;
            auto it = by_path.find(w.path);
            return it != by_path.end() && retains_directory(*it, w);
        };
        std::vector<std::string> others;
        for (const auto& w : walked)
            if (!matches(w)) others.push_back(w.path.str());
        const auto ancestors = parent_paths(others);
        std::vector<WalkEntry> kept;
        kept.reserve(walked.size());
        for (auto& w : walked) {
            if (matches(w) && !ancestors.contains(w.path.str()))
                retained.push_back(by_path.at(w.path).entry());
            else
                kept.push_back(std::move(w));
        }
        walked = std::move(kept);
    }

    const std::optional<verified_files::Volume> volume = verified_files::Volume::for_root(root.root, false);

    std::optional<priority::Worker> worker;
    if (attempts && parent && !by_path.empty() && !scans.worker_repeated &&
        priority::substantial_upload(walked, by_path, kept_local)) {
        VESK_ASSIGN(worker, priority::Worker::start(round, root, listing, rules, scans.shared));
    }

    // Classify: files the anchor row and the catalog vouch for are not opened. A file that kept
    // changing through the earlier attempts of this round stays at its last synced version (or out
    // of the listing when it was never synced), so that everything else is published.
    std::uint64_t scanned = 0;
    std::vector<std::pair<std::string, std::string>> unchanged;
    std::vector<const WalkEntry*> to_scan;
    std::map<std::string, HeldVersion, std::less<>> held;
    std::optional<bool> listing_in_path_order;  // asked once, where a file is held back
    for (const auto& w : walked) {
        VESK_TRY(root.check_cancelled());
        if (w.is_dir) continue;
        ++scanned;
        auto it = by_path.find(w.path);
        const auto agreed_digest = it != by_path.end() ? it->weave_digest() : std::nullopt;
        if (agreed_digest && (kept_local.empty() || !kept_local.contains(w.path.str())) && it->mtime_ns() == w.mtime_ns && it->size() == w.size) {
            auto known = catalog.outline(*agreed_digest);
            if (known && known->path == w.path) {
                unchanged.emplace_back(w.path, agreed_digest->str());
                continue;
            }
        }
        if (scans.held_back(w.path)) {
            if (!listing_in_path_order) listing_in_path_order = listing.in_path_order();
            if (auto keep = held_version(w.path, it != by_path.end() ? &*it : nullptr, listing, *listing_in_path_order)) {
                held.emplace(w.path, std::move(*keep));
                continue;
            }
        }
        to_scan.push_back(&w);
    }
    for (const auto& [path, _] : held)
        print_stdout(
            fmt::format("文件在同步期间持续变化，本轮保留上次同步的版本，下一轮再同步：{}\n", escaped_name(path)));
    // The tree the commit vouches for: the walk without the files held back.
    std::vector<WalkEntry> committed_walk;
    if (!held.empty())
        for (const auto& w : walked)
            if (!held.contains(w.path.view())) committed_walk.push_back(w);
    const std::vector<WalkEntry>& snapshot = held.empty() ? walked : committed_walk;

    // Scan and upload in one reading: the chunks read are kept until about one batch of them has
    // gathered, then the server is asked which of them it lacks and those are sent from memory.
    // Only digests that were asked about count: anything else in an answer would make the pass
    // wait for a chunk that no file holds.
    const std::uint64_t n = to_scan.size();
    activity::progress("upload", 0, n);
    // One entry per digest; an entry's bits stay where they are while others are added.
    ChunkStates chunks(to_scan.size());
    std::uint64_t missing_count = 0;
    std::uint64_t uploaded_count = 0;
    std::uint64_t uploaded_chunks = 0;
    std::uint64_t uploaded_bytes = 0;
    std::uint64_t flushes = 0;

    // The chunks on their way out, framed as the batch body frames them, in one buffer kept from
    // batch to batch: from its start the chunks of the next batch (`batch_bytes` of it, their
    // digests in `batch`), then the chunks read and not yet asked about. The bytes of thousands
    // of small files pass through it without an allocation each among the pass's lasting
    // records, which would leave the heap full of holes once they were sent.
    std::string framed;
    std::vector<std::string> batch;
    std::uint64_t batch_bytes = 0;
    // Adds a chunk read at the buffer's end; the position of its frame.
    auto frame_chunk = [&](std::string_view bytes) {
        // Room for a batch left over and one gathering beside it (a batch's worth and the chunk
        // that filled it, framed), taken at once rather than grown to by copies: only the part
        // written to is ever touched, about one gathering when the files are small.
        if (framed.capacity() < FLOW_BATCH_BYTES)
            framed.reserve(2 * FLOW_BATCH_BYTES + drift::MAX_CHUNK + 65536);
        const std::size_t at = framed.size();
        transfer::append_frame_prefix(framed, static_cast<std::uint32_t>(bytes.size()));
        framed += bytes;
        return at;
    };
    // Sends the batch (none when it is empty).
    auto flush = [&]() -> Status {
        if (batch.empty()) return {};
        auto sent = client.put_framed_drifts(std::string_view(framed).substr(0, batch_bytes), batch);
        if (!sent) return fail(cli_err(fmt::format(fmt::runtime(DRIFT_BATCH_FAILED), sent.error().message())));
        framed.erase(0, batch_bytes);
        batch.clear();
        batch_bytes = 0;
        return {};
    };
    // Puts the chunk framed at `at` (at or after the batch's end) into the batch, sending the
    // batch first when the chunk would take it beyond its bound; `at` follows the move.
    auto send = [&](std::size_t& at, std::size_t length, std::string_view digest, std::uint8_t& bits) -> Status {
        if (!batch.empty() && batch_bytes + 4 + length > FLOW_BATCH_BYTES) {
            const std::size_t sent = batch_bytes;
            VESK_TRY(flush());
            at -= sent;
            ++flushes;
            if (worker && worker->recheck_raised()) {
                scans.worker_repeated = true;
                return fail(priority::recheck());
            }
        }
        if (!(bits & UPLOADED)) {
            bits |= UPLOADED;
            ++uploaded_count;
        }
        ++uploaded_chunks;
        uploaded_bytes += length;
        if (at != batch_bytes) std::memmove(framed.data() + batch_bytes, framed.data() + at, 4 + length);
        batch_bytes += 4 + length;
        batch.emplace_back(digest);
        return {};
    };

    // The chunks read and not yet asked about (each digest once), with their lengths and the
    // file each came from; their frames follow the batch's in `framed`.
    std::vector<std::string> gathered;
    std::vector<std::size_t> gathered_length;
    std::vector<std::uint8_t*> gathered_bits;
    std::vector<std::size_t> gathered_file;
    std::uint64_t gathered_bytes = 0;
    // Files read to their end whose chunks have not all been asked about yet, and whether any
    // chunk of a file was sent.
    std::vector<std::size_t> awaiting;
    std::vector<bool> sent_any(n, false);
    std::uint64_t reported = 0;
    // The phase lines of the files an answer settled, printed together once they are all made.
    std::string phase_lines;
    auto report_file = [&](std::size_t i) {
        ++reported;
        activity::progress("upload", reported, n);
        if (activity::PARALLEL_RECEIVE) return;
        if (sent_any[i])
            phase_lines += phase_line("upload", fmt::format("正在上传本地改动（{}/{}）", reported, n));
        else
            phase_lines += phase_line("upload", fmt::format("本文件复用已有内容，上行 0 B（{}/{}）", reported, n));
    };
    auto settle_gathered = [&]() -> Status {
        if (!gathered.empty()) {
            VESK_ASSIGN(auto lacking, client.sound(gathered));
            for (const auto& d : lacking)
                if (std::uint8_t* bits = chunks.find(d); bits && (*bits & HOLDING)) *bits |= LACKING;
            for (std::size_t k = 0; k < gathered.size(); ++k) {
                std::uint8_t& bits = *gathered_bits[k];
                const bool lacks = bits & LACKING;
                bits = (bits | ASKED) & ~(HOLDING | LACKING);
                if (!lacks) continue;
                if (!(bits & MISSING)) ++missing_count;
                bits |= MISSING;
                sent_any[gathered_file[k]] = true;
            }
            // The frames of those to send move up behind the batch's, in their order; the others
            // are dropped with the rest of the buffer.
            std::size_t at = batch_bytes;
            for (std::size_t k = 0; k < gathered.size(); ++k) {
                std::uint8_t& bits = *gathered_bits[k];
                const std::size_t length = gathered_length[k];
                if ((bits & (MISSING | UPLOADED)) == MISSING) VESK_TRY(send(at, length, gathered[k], bits));
                at += 4 + length;
            }
            framed.resize(batch_bytes);
            gathered.clear();
            gathered_length.clear();
            gathered_bits.clear();
            gathered_file.clear();
            gathered_bytes = 0;
        }
        for (std::size_t i : awaiting) report_file(i);
        awaiting.clear();
        if (!phase_lines.empty()) {
            emit_phase_lines("upload", phase_lines);
            phase_lines.clear();
        }
        return {};
    };

    // Kept packed while the others are read: thousands of small files' weaves add up. Once the
    // weaves are posted, `reads` takes their place.
    std::vector<PackedChanged> changed;
    changed.reserve(to_scan.size());
    std::vector<PostedFile> reads;
    ReadingsForLater for_later(scans, changed, reads);
    // Every distinct chunk digest of the changed weaves counts once.
    std::uint64_t drift_total = 0;
    for (std::size_t i = 0; i < to_scan.size(); ++i) {
        VESK_TRY(root.check_cancelled());
        ChunkSink sink = [&, i](const drift::DriftRef& chunk, std::string&& bytes) -> Status {
            std::uint8_t& bits = chunks[chunk.digest];
            // Every chunk read counts among the changed weaves' chunks.
            if (!(bits & COUNTED)) {
                bits |= COUNTED;
                ++drift_total;
            }
            if (bits & (ASKED | HOLDING)) return {};
            bits |= HOLDING;
            gathered_bytes += bytes.size();
            // The bytes are copied into the buffer, and their own go back at once.
            frame_chunk(bytes);
            gathered.push_back(chunk.digest);
            gathered_length.push_back(bytes.size());
            gathered_bits.push_back(&bits);
            gathered_file.push_back(i);
            if (gathered_bytes >= FLOW_BATCH_BYTES) return settle_gathered();
            return {};
        };
        auto scanned_file = scans.scan(root, *to_scan[i], volume, &sink);
        if (!scanned_file) {
            if (priority::is_recheck(scanned_file.error())) scans.note_restless(to_scan[i]->path);
            return std::unexpected(std::move(scanned_file).error());
        }
        changed.push_back(PackedChanged::of(std::move(*scanned_file)));
        awaiting.push_back(i);
    }
    VESK_TRY(settle_gathered());

    // Files whose kept weave stood in for a reading: their chunks not yet asked about are asked
    // about now and sent from a fresh reading of the file. Every distinct chunk digest of the
    // changed weaves counts once, in order of first occurrence.
    {
        std::vector<std::string> unasked;
        for (const auto& c : changed) {
            if (c.streamed) continue;  // its chunks were counted as they were read
            for (const auto& d : c.drifts()) {
                std::uint8_t& bits = chunks[d.digest];
                if (bits & COUNTED) continue;
                bits |= COUNTED;
                ++drift_total;
                if (!(bits & ASKED)) unasked.push_back(d.digest);
            }
        }
        if (!unasked.empty()) {
            VESK_ASSIGN(auto lacking, client.sound(unasked));
            // Only what was asked about now: a digest asked about before keeps its answer.
            for (const auto& d : unasked) chunks[d] |= LACKING;
            for (const auto& d : lacking)
                if (std::uint8_t* bits = chunks.find(d); bits && (*bits & LACKING)) {
                    if (!(*bits & MISSING)) ++missing_count;
                    *bits |= MISSING;
                }
            for (const auto& d : unasked) chunks[d] = (chunks[d] | ASKED) & ~LACKING;
        }
    }
    for (const PackedChanged& c : changed) {
        if (c.streamed || !needs_upload(c.drifts(), chunks)) continue;
        auto opened = open_local_file(c.entry->disk_path(root.root));
        if (!opened) return std::unexpected(upload_source_error(std::move(opened).error()));
        drift::SplitStream stream = drift::split_stream(std::move(*opened));
        auto stop = [&stream](Error e) {
            static_cast<void>(stream.finish());
            return std::unexpected(std::move(e));
        };
        while (auto chunk = stream.next()) {
            if (auto ok = root.check_cancelled(); !ok) return stop(std::move(ok).error());
            const std::string& digest = chunk->first.digest;
            std::uint8_t* state = chunks.find(digest);
            if (!state || (*state & (MISSING | UPLOADED)) != MISSING) continue;
            const std::uint64_t before = flushes;
            std::size_t at = frame_chunk(chunk->second);
            if (auto sent = send(at, chunk->second.size(), digest, *state); !sent)
                return stop(std::move(sent).error());
            if (flushes != before && c.version) {
                // A batch went out: the bytes read since must still be the scanned version's.
                if (auto same = check_file_version(c.entry->disk_path(root.root), c.entry->path, *c.version); !same) {
                    Error e = upload_source_error(std::move(same).error());
                    if (priority::is_recheck(e)) scans.note_restless(c.entry->path);
                    return stop(std::move(e));
                }
            }
        }
        if (auto read = stream.finish(); !read) return std::unexpected(std::move(read).error());
    }
    VESK_TRY(flush());
    release(framed);
    release(batch);
    if (worker) {
        auto finished = worker->finish();
        worker.reset();
        if (!finished && priority::is_recheck(finished.error())) scans.worker_repeated = true;
        VESK_TRY(finished);
    }
    // A lacking chunk that the files no longer hold: they changed since the scan.
    if (uploaded_count != missing_count) return std::unexpected(priority::recheck());
    // Nothing below asks about chunks: what the upload knew of them goes before the commit.
    release(chunks);
    give_back_freed_memory();

    // Weaves, in changed-list order, as the compact text of their value: the batch and the
    // catalog take the same text. Of a changed file only what the last look and the stored
    // entries ask for is kept beyond this: its walked entry, its version, its whole digest (the
    // pre-commit check, the volume receipt) and, once posted, its weave's id.
    std::vector<std::string> weave_texts;
    weave_texts.reserve(changed.size());
    reads.reserve(changed.size());
    for (auto& c : changed) {
        weave_texts.push_back(c.weave().value_text());
        reads.push_back(PostedFile{c.entry, c.version, std::move(c.whole), {}, c.settled, c.single});
        // Its chunk list goes at once: the texts take the room it held.
        release(c.own_drifts);
    }
    release(changed);
    emit_phase("publish", "正在确认云端目录");
    auto ids = client.post_weave_texts(weave_texts);
    if (!ids) return std::unexpected(cli_err(fmt::format(fmt::runtime(WEAVE_BATCH_FAILED), ids.error().message())));
    if (ids->size() != reads.size()) return std::unexpected(cli_err(WEAVE_ID_COUNT_MISMATCH));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        reads[i].weave_id = PackedDigest::of((*ids)[i]);
        catalog.insert_weave_text(std::move((*ids)[i]), std::move(weave_texts[i]));
    }
    // The catalog holds each weave's text now; the texts and the ids go before the listing.
    release(weave_texts);
    release(*ids);

    // What each walked entry is posted with: an unchanged file's weave digest, or its changed
    // file. Both lists were made in walk order, from the files of the walk that were not held
    // back, so one pass over the walk pairs them up.
    struct Posted {
        std::string_view digest;
        const PostedFile* read = nullptr;
    };
    std::vector<Posted> posted(walked.size());
    {
        std::size_t u = 0;
        std::size_t k = 0;
        for (std::size_t i = 0; i < walked.size(); ++i) {
            const WalkEntry& w = walked[i];
            if (w.is_dir) continue;
            if (u < unchanged.size() && unchanged[u].first == w.path) {
                posted[i].digest = unchanged[u++].second;
            } else if (k < reads.size() && reads[k].entry->path == w.path) {
                posted[i].read = &reads[k++];
            }
        }
    }
    // The weave digest a walked file is posted with, written into `buffer` for a changed one.
    auto posted_digest = [&](std::size_t i, std::array<char, 64>& buffer) -> std::string_view {
        if (const PostedFile* read = posted[i].read) return read->weave_id.text(buffer);
        return posted[i].digest;
    };

    // The new listing, in walk order (path order): each entry's path and whether it is a directory,
    // into `listed`, and its text, into `texts`. The texts are made when the commit sends them, once
    // its record is stored, rather than held beside the record.
    auto walk_listing = [&](transfer::pages::EntryTexts* texts, std::vector<std::pair<std::string_view, bool>>* listed) {
        for (std::size_t i = 0; i < walked.size(); ++i) {
            const WalkEntry& w = walked[i];
            if (auto h = held.find(w.path.view()); h != held.end()) {
                if (h->second.listed) {
                    if (texts) texts->push_back(*h->second.listed, w.path.size());
                } else if (h->second.row) {
                    const anchor::Entry& row = *h->second.row;
                    if (texts) texts->push_entry("file", row.mtime_ns, w.path, row.size, *row.weave_digest);
                } else {
                    continue;
                }
                if (listed) listed->emplace_back(w.path, false);
                continue;
            }
            if (texts) {
                std::array<char, 64> buffer;
                std::optional<std::string_view> digest;
                if (!w.is_dir) digest = posted_digest(i, buffer);
                texts->push_entry(w.is_dir ? "dir" : "file", w.mtime_ns, w.path, w.is_dir ? 0 : w.size, digest);
            }
            if (listed) listed->emplace_back(w.path, w.is_dir);
        }
    };
    std::vector<std::pair<std::string_view, bool>> listed;
    listed.reserve(walked.size());
    walk_listing(nullptr, &listed);
    // Set only where the listing is made now: with entries kept out of the local tree.
    std::optional<transfer::pages::EntryTexts> new_listing;

    // Entries kept out of the local tree stay on the server as they are.
    std::vector<std::pair<std::string, std::string>> merged;  // (path, entry text)
    if (!root.excluded_entries.empty()) {
        std::unordered_map<std::string, bool> index;
        merged.reserve(listed.size() + root.excluded_entries.size());
        transfer::pages::EntryTexts texts;
        walk_listing(&texts, nullptr);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            index.emplace(std::string(listed[i].first), listed[i].second);
            merged.emplace_back(std::string(listed[i].first), std::string(texts[i]));
        }
        for (const auto& excluded : root.excluded_entries) {
            VESK_ASSIGN(std::string path, string_field(excluded, "path"));
            const bool is_dir = text_member(excluded, "kind") == std::optional<std::string>("dir");
            auto it = index.find(path);
            if (it == index.end()) {
                index.emplace(path, is_dir);
                merged.emplace_back(std::move(path), json::dump(excluded));
            } else if (!(it->second && is_dir)) {
                return std::unexpected(cli_err(EXCLUDED_ENTRY_COLLIDES));
            }
        }
        std::stable_sort(merged.begin(), merged.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        new_listing.emplace();
        listed.clear();
        for (const auto& [path, text] : merged) {
            new_listing->push_back(text, path.size());
            listed.emplace_back(path, false);
        }
    }

    // Files this commit deletes, by parent: none of them may reappear before the post.
    RemovedNames deleted;
    {
        // The listing's paths are in path order (the walk's, or sorted with the excluded entries).
        auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (!std::is_sorted(listed.begin(), listed.end(), before)) std::sort(listed.begin(), listed.end(), before);
        auto is_listed = [&](std::string_view path) {
            auto it = std::lower_bound(listed.begin(), listed.end(), path,
                                       [](const auto& item, std::string_view p) { return item.first < p; });
            return it != listed.end() && it->first == path;
        };
        for (const anchor::Row& row : by_path) {
            const std::string_view path = row.path();
            if (row.kind() != "file" || is_listed(path) || rules.excluded(path, false)) continue;
            auto slash = path.rfind('/');
            std::string dir(slash == std::string::npos ? std::string_view() : path.substr(0, slash));
            std::string name(slash == std::string::npos ? path : path.substr(slash + 1));
            deleted[std::move(dir)].insert(std::move(name));
        }
    }
    release(listed);
    release(merged);

    // Directories made again since they were last synced, which the commit names.
    std::vector<std::string> recreated;
    if (recreations) {
        for (const WalkEntry& w : walked) {
            if (!w.is_dir || held.contains(w.path.view())) continue;
            auto old = by_path.find(w.path);
            bool again = old == by_path.end() ? observed
                                              : (old->directory_identity() && w.directory_key &&
                                                 *old->directory_identity() != *w.directory_key);
            if (again) recreated.push_back(w.path.str());
        }
    }

    // The anchor entries the commit stores: retained directories, then the walk. They are made
    // when the commit asks for them, from the walk and what the pass learnt of each file, rather
    // than held through the commit beside the record that lists them. A changed file read when
    // its change time had settled gets the receipt of that reading (one moment stands for all of
    // them, so that every making gives the same entries), or the one the last look made, so that
    // the next round need not read it again.
    const auto receipts_at = scans.now();
    FreshReceipts fresh_receipts;
    auto assign = [](std::optional<std::string>& slot, std::string_view text) {
        if (slot)
            slot->assign(text);
        else
            slot.emplace(text);
    };
    // Entry `i` of the walk into `e`, reusing what `e` holds.
    auto walked_entry = [&](std::size_t i, anchor::Entry& e) {
        const WalkEntry& w = walked[i];
        e.path.assign(w.path);
        e.kind.assign(w.is_dir ? "dir" : "file");
        e.mtime_ns = w.mtime_ns;
        e.size = w.is_dir ? 0 : w.size;
        e.current_id.reset();
        if (w.directory_key)
            assign(e.directory_identity, *w.directory_key);
        else
            e.directory_identity.reset();
        e.verified_file.reset();
        if (w.is_dir) {
            e.weave_digest.reset();
            return;
        }
        std::array<char, 64> buffer;
        assign(e.weave_digest, posted_digest(i, buffer));
        if (const PostedFile* read = posted[i].read) {
            if (auto fresh = fresh_receipts.find(w.path); fresh != fresh_receipts.end()) {
                assign(e.verified_file, fresh->second);
            } else if (read->version && read->settled) {
                std::array<char, 64> whole;
                e.verified_file =
                    verified_files::Volume::receipt_at(volume, *read->version, read->whole.text(whole), receipts_at);
            }
        } else if (auto old = by_path.find(w.path); old != by_path.end() && old->weave_digest() == e.weave_digest) {
            if (auto receipt = old->verified_file()) e.verified_file = receipt->str();
        }
    };
    CommitEntries entries;
    entries.each = [&](const std::function<void(const anchor::Entry&)>& visit) {
        for (const anchor::Entry& r : retained) visit(r);
        anchor::Entry e;
        for (std::size_t i = 0; i < walked.size(); ++i) {
            if (auto h = held.find(walked[i].path.view()); h != held.end()) {
                if (h->second.row) visit(*h->second.row);
                continue;
            }
            walked_entry(i, e);
            visit(e);
        }
    };
    // The stored entries are made from `each` as compact rows: what they were made from goes
    // before they are stored.
    entries.let_go = [&] {
        release(retained);
        release(posted);
        release(unchanged);
        release(by_path);
        release(reads);
    };

    // The commit needs only the listing, what the entries are made from and what its last look
    // reads: the pass's other lists go before the catalog is saved, the catalog once it is.
    const std::uint64_t unchanged_files = unchanged.size();
    const std::uint64_t changed_files = reads.size();
    release(to_scan);
    VESK_TRY(save_catalog(catalog_path, catalog));
    release(catalog);
    give_back_freed_memory();
    VESK_TRY(root.check());

    const Publisher publisher{server, user, channel, client, anchor, attempts, false};
    std::optional<std::string_view> parent_id;
    if (parent) parent_id = *parent;
    VESK_ASSIGN(const std::string id,
                publisher.commit(parent_id,
                                 ListingMaker([&] {
                                     if (new_listing) return std::move(*new_listing);
                                     transfer::pages::EntryTexts texts;
                                     std::size_t path_bytes = 0;
                                     for (const WalkEntry& w : walked) path_bytes += w.path.size();
                                     texts.reserve(walked.size(), path_bytes);
                                     walk_listing(&texts, nullptr);
                                     return texts;
                                 }),
                                 entries, empty_directory_deletions, recreated,
                                 PreCommitCheck([&] {
                                     return pre_commit_check(root, rules, snapshot, deleted,
                                                             empty_directory_deletions, reads, scans, volume,
                                                             fresh_receipts);
                                 })));
    for_later.committed();
    VESK_TRY(finish_directory_observation(anchor));

    FlowReport report;
    report.channel = channel;
    report.scanned_files = scanned;
    report.unchanged_files = unchanged_files;
    report.changed_files = changed_files;
    report.drift_total = drift_total;
    report.uploaded_drifts = uploaded_chunks;
    report.uploaded_bytes = uploaded_bytes;
    report.current_id = id;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_stdout(report.text());
    // The upload ends the round: a process that ends with it leaves these to its exit.
    leave_to_exit(walked);
    leave_to_exit(committed_walk);
    leave_to_exit(held);
    leave_to_exit(deleted);
    return {};
}

}  // namespace vesk::commands
