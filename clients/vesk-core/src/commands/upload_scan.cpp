#include "commands/upload_scan.h"

#include <algorithm>
#include <span>
#include <utility>

#include "activity.h"
#include "commands/priority.h"
#include "platform/platform.h"
#include "text.h"

namespace vesk::commands {

namespace {

bool settled_at(const LocalFileVersion& version, const std::optional<verified_files::Volume>& volume,
                std::chrono::system_clock::time_point now) {
    return verified_files::Volume::receipt_at(volume, version, "-", now).has_value();
}

// The bound folder's stop flags are up (the hand-over or the job's cancel).
bool stop_raised(const SyncRoot& root) {
    return (root.handover && root.handover->load()) || (root.cancel && root.cancel->load());
}

// The chunk list of a body that is one chunk whose digest is the whole digest: none for an empty
// body. A kept body holds no chunk list of its own when it is this one.
std::vector<drift::DriftRef> single_chunk(const std::string& whole, std::uint64_t size) {
    std::vector<drift::DriftRef> drifts;
    if (size != 0) {
        drift::DriftRef chunk;
        chunk.digest = whole;
        chunk.bytes = size;
        drifts.push_back(std::move(chunk));
    }
    return drifts;
}

// Whether `weave`'s chunk list is `single_chunk(weave.whole, weave.size)`, without making it.
bool is_single_chunk(const weave::Weave& weave) {
    if (weave.size == 0) return weave.drifts.empty();
    if (weave.drifts.size() != 1) return false;
    const drift::DriftRef& d = weave.drifts.front();
    return d.bytes == weave.size && d.digest == weave.whole && !d.nonce && !d.plain_bytes && !d.e2ee && !d.compressed;
}

}  // namespace

// ---- digests ----

namespace {


}  // namespace

PackedDigest PackedDigest::of(std::string_view text) {
    PackedDigest out;
    if (text.size() == 64) {
        if (text::lower_hex_bytes(text, out.bytes_.data())) return out;
        out.bytes_ = {};
    }
    out.other_ = std::make_unique<std::string>(text);
    return out;
}

std::string_view PackedDigest::text(std::array<char, 64>& buffer) const {
    if (other_) return *other_;
    text::lower_hex_digits(bytes_.data(), bytes_.size(), buffer.data());
    return std::string_view(buffer.data(), buffer.size());
}

std::string PackedDigest::text() const {
    std::array<char, 64> buffer;
    return std::string(text(buffer));
}

bool PackedDigest::is(std::string_view text) const {
    std::array<char, 64> buffer;
    return this->text(buffer) == text;
}

// ---- shared readings ----

SharedReadings::Turn::~Turn() {
    if (board_) board_->give_up(path_);
}

void SharedReadings::Turn::publish(Reading reading) {
    if (board_) board_->keep(path_, std::move(reading));
}

SharedReadings::Taken SharedReadings::take(std::string_view path, Reader me, const std::function<bool()>& stopped) {
    std::unique_lock lock(mutex_);
    while (reading_.contains(path)) {
        if (stopped && stopped()) return {};
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    std::string key(path);
    reading_.insert(key);
    std::optional<Reading> last;
    if (auto it = readings_.find(path); it != readings_.end() && it->second.by != me) {
        if (it->second.weave) drift_count_ -= it->second.weave->drifts.size();
        last = std::move(it->second);
        readings_.erase(it);
    }
    return Taken{std::move(last), Turn(this, std::move(key))};
}

void SharedReadings::give_up(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        reading_.erase(path);
    }
    changed_.notify_all();
}

void SharedReadings::keep(const std::string& path, Reading reading) {
    std::lock_guard lock(mutex_);
    if (auto it = readings_.find(path); it != readings_.end()) {
        if (it->second.weave) drift_count_ -= it->second.weave->drifts.size();
        readings_.erase(it);
    }
    const std::uint64_t chunks = reading.weave ? reading.weave->drifts.size() : 0;
    if (reading.version.size < MIN_SIZE || readings_.size() >= MAX_FILES || drift_count_ + chunks > MAX_DRIFTS) return;
    drift_count_ += chunks;
    readings_.emplace(path, std::move(reading));
}

// ---- a changed file kept packed ----

PackedChanged PackedChanged::of(Changed changed) {
    const bool single = is_single_chunk(changed.weave);
    PackedChanged out{changed.version, changed.entry, changed.weave.size, PackedDigest::of(changed.weave.whole),
                      single, {}, changed.settled, changed.streamed};
    if (!single) out.own_drifts = std::move(changed.weave.drifts);
    return out;
}

std::vector<drift::DriftRef> PackedChanged::drifts() const {
    return single ? single_chunk(whole.text(), size) : own_drifts;
}

weave::Weave PackedChanged::weave() const {
    weave::Weave out;
    out.path = entry->path;
    out.size = size;
    out.whole = whole.text();
    out.drifts = drifts();
    return out;
}

// ---- the kept readings of smaller files ----

std::vector<UploadScans::KeptBodies::Kept>::const_iterator UploadScans::KeptBodies::lower_bound(
    std::string_view path) const {
    return std::lower_bound(kept_.begin(), kept_.end(), path,
                            [this](const Kept& k, std::string_view p) { return path_of(k) < p; });
}

const UploadScans::Body* UploadScans::KeptBodies::find(std::string_view path) const {
    auto it = lower_bound(path);
    return it != kept_.end() && !(it->length & GONE) && path_of(*it) == path ? &it->body : nullptr;
}

void UploadScans::KeptBodies::insert_or_assign(std::string_view path, Body body) {
    // A scan goes through the files in path order: a new path mostly comes after every kept one.
    auto it = kept_.empty() || path_of(kept_.back()) < path ? kept_.end() : lower_bound(path);
    if (it != kept_.end() && path_of(*it) == path) {
        Kept& slot = kept_[static_cast<std::size_t>(it - kept_.begin())];
        if (slot.length & GONE) ++live_;
        slot.length &= ~GONE;
        slot.body = std::move(body);
        return;
    }
    Kept kept{paths_.size(), path.size(), std::move(body)};
    paths_ += path;
    kept_.insert(it, std::move(kept));
    ++live_;
}

void UploadScans::KeptBodies::reserve(std::size_t more, std::size_t path_bytes) {
    kept_.reserve(kept_.size() + more);
    paths_.reserve(paths_.size() + path_bytes);
}

void UploadScans::KeptBodies::erase(std::string_view path) {
    // The reading stays in its place, marked gone, so that taking many out costs no moves of the
    // rest; its path's bytes stay in the text.
    auto it = lower_bound(path);
    if (it == kept_.end() || (it->length & GONE) || path_of(*it) != path) return;
    Kept& slot = kept_[static_cast<std::size_t>(it - kept_.begin())];
    slot.length |= GONE;
    slot.body = Body{};
    --live_;
}

void UploadScans::keep_one_chunk_reading(std::string_view path, const LocalFileVersion& version,
                                         const PackedDigest& whole) {
    std::array<char, 64> buffer;
    const std::string_view text = whole.text(buffer);
    if (const Body* kept = bodies.find(path); kept && kept->version == version && kept->whole.is(text)) return;
    bodies.insert_or_assign(path, Body{version, PackedDigest::of(text), {}});
}

// ---- the scan ----

bool UploadScans::reliable(const LocalFileVersion& version, const std::optional<verified_files::Volume>& volume,
                           std::chrono::system_clock::time_point now) {
    return version.size >= MIN_SIZE && settled_at(version, volume, now);
}

std::optional<Changed> UploadScans::kept_version(const WalkEntry& entry, const LocalFileVersion& version,
                                                 bool in_files) const {
    if (in_files) {
        auto it = files.find(entry.path);
        if (it == files.end() || it->second.first != version) return std::nullopt;
        activity::reused_upload_scan_bytes(version.size);
        return Changed{version, &entry, it->second.second, {}, true};
    }
    const Body* kept = bodies.find(entry.path);
    if (!kept || kept->version != version) return std::nullopt;
    const Body& body = *kept;
    weave::Weave weave;
    weave.path = entry.path;
    weave.size = version.size;
    weave.whole = body.whole.text();
    weave.drifts = body.drifts.empty() ? single_chunk(weave.whole, version.size) : body.drifts;
    activity::reused_upload_scan_bytes(version.size);
    return Changed{version, &entry, std::move(weave), {}, true};
}

std::optional<Changed> UploadScans::kept_reading(const std::filesystem::path& disk, const WalkEntry& entry,
                                                 const std::optional<verified_files::Volume>& volume) const {
    auto meta = platform::lstat(disk);
    if (!meta) return std::nullopt;
    auto version = LocalFileVersion::from_metadata(*meta);
    if (!version || version->modified_ns != static_cast<std::uint64_t>(entry.mtime_ns) || version->size != entry.size)
        return std::nullopt;
    const auto at = now();
    const bool keep = reliable(*version, volume, at);
    if (!keep && !settled_at(*version, volume, at)) return std::nullopt;
    return kept_version(entry, *version, keep);
}

Result<Changed> UploadScans::scan(const SyncRoot& root, const WalkEntry& entry,
                                  const std::optional<verified_files::Volume>& volume, const ChunkSink* sink) {
    // The disk path as the file calls take it, made once for the open and the checks.
    const std::filesystem::path disk(entry.disk_path(root.root));
    // A file that an earlier attempt of the round read is looked at by its status first: while it
    // is still the version read then, its kept weave or body stands in and nothing is opened.
    // Anything else (another version, no regular file, a failed look) takes the open below, which
    // decides as before.
    const bool kept_before = files.contains(entry.path) || bodies.contains(entry.path);
    if (kept_before) {
        if (auto kept = kept_reading(disk, entry, volume)) return std::move(*kept);
    }
    auto opened = open_local_file(disk);
    if (!opened) return std::unexpected(upload_source_error(std::move(opened).error()));
    io::FdReader file = std::move(*opened);

    std::optional<LocalFileVersion> version;
    {
        auto meta = platform::fstat(file.fd());
        auto made = meta ? LocalFileVersion::from_metadata(*meta) : Result<LocalFileVersion>(std::unexpected(meta.error()));
        if (made) {
            version = *made;
        } else if (made.error().kind() != ErrorKind::Unsupported) {
            return std::unexpected(std::move(made).error());
        }
    }

    bool settled = false;
    bool keep = false;
    if (version) {
        // The file moved on after the walk: look at the whole tree again.
        if (version->modified_ns != static_cast<std::uint64_t>(entry.mtime_ns) || version->size != entry.size)
            return std::unexpected(priority::recheck());
        const auto at = now();
        settled = settled_at(*version, volume, at);
        keep = reliable(*version, volume, at);
    }

    if (kept_before && (keep || settled)) {
        if (auto kept = kept_version(entry, *version, keep)) return std::move(*kept);
    }

    // Keeps a reading that began once the version's change time had settled, in place of what
    // was kept for the path before.
    auto store = [&](const weave::Weave& weave, bool settled_reading) {
        if (auto it = files.find(entry.path); it != files.end()) {
            drift_count -= it->second.second.drifts.size();
            files.erase(it);
        }
        if (settled_reading && version->size < MIN_SIZE) {
            // A body of one chunk is kept by the caller, once it knows that another attempt may
            // want it; till then the attempt's own record of the file holds the same.
            if (is_single_chunk(weave)) {
                bodies.erase(entry.path);
                return;
            }
            bodies.insert_or_assign(entry.path, Body{*version, PackedDigest::of(weave.whole), weave.drifts});
            return;
        }
        bodies.erase(entry.path);
        if (!settled_reading) return;
        if (files.size() < MAX_FILES && drift_count + weave.drifts.size() <= MAX_DRIFTS) {
            drift_count += weave.drifts.size();
            files.emplace(entry.path, std::make_pair(*version, weave));
        }
    };

    // The file-operations worker may be reading the same file, or have read it, to prove it moved:
    // its reading of this very version, with the weave it proved, stands in for one of our own.
    std::optional<SharedReadings::Taken> taken;
    if (version && shared && version->size >= SharedReadings::MIN_SIZE) {
        taken.emplace(shared->take(entry.path, SharedReadings::Reader::UploadScan, [&root] { return stop_raised(root); }));
        const auto& r = taken->reading;
        if (r && r->version == *version && r->weave && r->weave->size == version->size && r->weave->whole == r->whole) {
            if (auto same = check_file_version(disk, entry.path, *version); !same)
                return std::unexpected(upload_source_error(std::move(same).error()));
            weave::Weave weave = *r->weave;
            weave.path = entry.path;
            const bool from_settled = settled_at(*version, volume, r->started);
            store(weave, from_settled);
            activity::reused_upload_scan_bytes(version->size);
            return Changed{version, &entry, std::move(weave), {}, from_settled};
        }
    }
    // A wait for the worker's reading moved the moment this reading starts.
    const auto started = now();
    if (version && taken) settled = settled_at(*version, volume, started);

    weave::Weave weave;
    weave.path = entry.path;
    // Hands one chunk on: the stop flags, the sink, the chunk list.
    auto take = [&](drift::DriftRef&& chunk, std::string&& bytes) -> Status {
        VESK_TRY(root.check_cancelled());
        weave.size += chunk.bytes;
        if (sink) VESK_TRY((*sink)(chunk, std::move(bytes)));
        weave.drifts.push_back(std::move(chunk));
        return {};
    };
    if (version && version->size <= drift::MIN_CHUNK) {
        // The chunker never cuts a body this short: it is one chunk (none when empty), whose
        // digest is the whole digest. It is read into a buffer of its own size rather than
        // through the chunker's window, up to the version's size: the version check below proves
        // that the file held exactly those bytes. One byte more is asked for, so that a file that
        // grew shows at once.
        const std::size_t want = static_cast<std::size_t>(version->size);
        // Only the bytes read are ever looked at: the buffer is not cleared first.
        std::string bytes;
        text::resize_unfilled(bytes, want + 1);
        std::size_t got = 0;
        while (got < want) {
            auto n = file.read(std::span<char>(bytes.data() + got, bytes.size() - got));
            if (!n) {
                if (n.error().kind() == ErrorKind::Interrupted) continue;
                return std::unexpected(std::move(n).error());
            }
            if (*n == 0) break;
            got += *n;
        }
        if (got > want) return std::unexpected(priority::recheck());
        bytes.resize(got);
        // One hashing context per thread for all short bodies, instead of one per file.
        static thread_local drift::Hasher short_bodies;
        short_bodies.update(bytes);
        drift::DriftRef chunk;
        chunk.digest = short_bodies.finish_hex();
        chunk.bytes = got;
        weave.whole = chunk.digest;
        if (got) VESK_TRY(take(std::move(chunk), std::move(bytes)));
    } else {
        drift::Hasher whole;
        drift::SplitStream stream = drift::split_stream(std::move(file));
        while (auto chunk = stream.next()) {
            whole.update(chunk->second);
            if (auto taken = take(std::move(chunk->first), std::move(chunk->second)); !taken) {
                static_cast<void>(stream.finish());
                return std::unexpected(std::move(taken).error());
            }
        }
        if (auto read = stream.finish(); !read) return std::unexpected(std::move(read).error());
        weave.whole = whole.finish_hex();
    }

    // The bytes read must belong to the version taken before the first of them.
    if (version) {
        if (auto same = check_file_version(disk, entry.path, *version); !same)
            return std::unexpected(upload_source_error(std::move(same).error()));
    }

    store(weave, settled);
    if (taken && taken->turn.held()) taken->turn.publish(
            SharedReadings::Reading{SharedReadings::Reader::UploadScan, *version, weave.whole, weave, started});
    return Changed{version, &entry, std::move(weave), {}, settled, sink != nullptr};
}

Error upload_source_error(Error error) {
    if (error.kind() == ErrorKind::NotFound || error.kind() == ErrorKind::NotADirectory) return priority::recheck();
    if (is_local_file_changed(error)) return priority::recheck();
    return error;
}

Status check_upload_snapshot(const std::filesystem::path& root, const std::vector<WalkEntry>& walked,
                             std::string* changed_path, const VersionsByPath* versions) {
    // The walk and `versions` are both in path order: the next version is almost always the one
    // of the next file.
    std::size_t next = 0;
    auto version_of = [&](std::string_view path) -> const LocalFileVersion* {
        if (!versions) return nullptr;
        const VersionsByPath& v = *versions;
        if (next < v.size() && v[next].first == path) return v[next++].second;
        auto it = std::lower_bound(v.begin(), v.end(), path,
                                   [](const auto& item, std::string_view p) { return item.first < p; });
        if (it == v.end() || it->first != path) return nullptr;
        next = static_cast<std::size_t>(it - v.begin()) + 1;
        return it->second;
    };
    for (const auto& entry : walked) {
        auto changed = [&] {
            if (changed_path) *changed_path = entry.path;
            return std::unexpected(priority::recheck());
        };
        auto meta = platform::lstat(entry.disk_path(root));
        if (!meta) {
            if (meta.error().kind() == ErrorKind::NotFound) return changed();
            return std::unexpected(std::move(meta).error());
        }
        if (meta->is_symlink()) return changed();
        if (entry.is_dir) {
            if (!meta->is_dir() || disk_directory_key(*meta) != entry.directory_key) return changed();
        } else {
            if (!meta->is_file() || meta->size != entry.size || walk_mtime_ns(*meta) != entry.mtime_ns)
                return changed();
            if (const LocalFileVersion* expected = version_of(entry.path)) {
                auto now = LocalFileVersion::from_metadata(*meta);
                if (!now || *now != *expected) return changed();
            }
        }
    }
    return {};
}

}  // namespace vesk::commands
