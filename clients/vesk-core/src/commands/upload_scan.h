// The upload scan: one changed local file read into a weave, proven to be one version from its
// first byte to its last, and the round's cache of the weaves of large, reliably identified files
// and of the settled readings of smaller ones, so that an attempt that starts again after a recheck
// or a stale listing does not read them a second time; and the readings the scan shares with the
// round's file-operations worker, so that a moved file is read once for the worker's proof and the
// scan. Also the upload path's small helpers: the re-check of the walked tree before a commit, the
// mapping of file errors to a recheck, and the pairing of a chunk with its bytes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands.h"
#include "commands/verified_files.h"
#include "commands/walk.h"
#include "drift.h"
#include "error.h"
#include "weave.h"

namespace vesk::commands {

// One scanned changed file.
struct Changed {
    // Absent when the disk cannot identify files (inode 0).
    std::optional<LocalFileVersion> version;
    // The walked entry the scan read, which the caller keeps while it holds the scan.
    const WalkEntry* entry = nullptr;
    // path = the entry's cloud path; size and whole over every byte read; chunks in file order.
    weave::Weave weave;
    // Empty after the scan; the upload pass sets the id the server gave the weave.
    std::string weave_id;
    // The bytes were read when the version's change time had settled on the folder's volume (it
    // could have had a volume receipt then), so the version alone vouches for them later: a
    // same-size rewrite within the file system's timestamp granularity could otherwise keep every
    // field of the version while the content moved on after the read.
    bool settled = false;
    // The scan read the body (rather than taking a kept weave) and handed each chunk to its sink.
    bool streamed = false;
};

// Readings of the same new files shared by the round's thread and the file-operations worker of
// one round. The upload scan and the worker's search for moved files look at the same new files at
// about the same time: whichever starts first reads the file, the other waits for it and takes
// its reading while the file is still that version. Each user judges from the reading's start
// whether the version had settled, exactly as for a reading of its own, so a young file is still
// read again before a commit. A reading goes to the other side once and is then gone, and neither
// side takes back its own: a young reading that a later check finds stale is never offered again.
// Thread-safe; it holds weaves (chunk records), never file bytes.
class SharedReadings {
public:
    enum class Reader { UploadScan, Worker };

    // One reading of a whole file, proven to belong to `version` from its first byte to its last.
    struct Reading {
        Reader by = Reader::UploadScan;
        LocalFileVersion version;
        std::string whole;
        // The file's weave at its path: its chunk list, when the reader knows one.
        std::optional<weave::Weave> weave;
        // Taken before the first byte was read.
        std::chrono::system_clock::time_point started;
    };

    // The right to read one path while others wait for it; given up when dropped.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : board_(std::exchange(other.board_, nullptr)), path_(std::move(other.path_)) {}
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                Turn dropped(std::move(*this));
                board_ = std::exchange(other.board_, nullptr);
                path_ = std::move(other.path_);
            }
            return *this;
        }
        Turn(const Turn&) = delete;
        ~Turn();
        // Leaves the reading for the others (kept only for files of at least MIN_SIZE bytes, and
        // while the board holds fewer than MAX_FILES readings and MAX_DRIFTS chunk records).
        void publish(Reading reading);
        bool held() const { return board_ != nullptr; }

    private:
        friend class SharedReadings;
        Turn(SharedReadings* board, std::string path) : board_(board), path_(std::move(path)) {}
        SharedReadings* board_ = nullptr;
        std::string path_;
    };

    struct Taken {
        // The reading the other side left for the path, whatever version it is of; taking it
        // removes it.
        std::optional<Reading> reading;
        Turn turn;
    };

    static constexpr std::size_t MAX_FILES = 128;
    static constexpr std::uint64_t MAX_DRIFTS = 32768;
    static constexpr std::uint64_t MIN_SIZE = 1048576;

    // Waits while another thread holds the turn of `path` (each wait ends early when `stopped`
    // says so, and the caller then gets no turn of its own: an empty `Taken`), then takes the turn.
    Taken take(std::string_view path, Reader me, const std::function<bool()>& stopped = {});

private:
    void give_up(const std::string& path);
    void keep(const std::string& path, Reading reading);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string, std::less<>> reading_;
    std::map<std::string, Reading, std::less<>> readings_;
    std::uint64_t drift_count_ = 0;
};

// Receives each chunk of a scanned body as it is read: its record and its bytes. A failure ends
// the scan with it.
using ChunkSink = std::function<Status(const drift::DriftRef&, std::string&&)>;

// A digest held for the rest of an upload: in the chunker's spelling (64 lower-case hexadecimal
// digits) as its 32 bytes, any other text as it is. Its text comes back byte for byte.
class PackedDigest {
public:
    PackedDigest() = default;
    static PackedDigest of(std::string_view text);

    // The text, written into `buffer` unless it is held as text.
    std::string_view text(std::array<char, 64>& buffer) const;
    std::string text() const;
    bool is(std::string_view text) const;

private:
    std::array<unsigned char, 32> bytes_{};
    // Set only for a text that is not in the chunker's spelling.
    std::unique_ptr<std::string> other_;
};

// A scanned changed file as the upload pass keeps it while it reads the others: the weave's
// whole digest packed, and no chunk list where the body is the one chunk `whole` (almost every
// small file), its path being the walked entry's. It gives back the scan's weave as it was.
struct PackedChanged {
    std::optional<LocalFileVersion> version;
    const WalkEntry* entry = nullptr;
    std::uint64_t size = 0;
    PackedDigest whole;
    // The body is its one chunk `whole`, or has no byte, and `own_drifts` is left empty.
    bool single = false;
    std::vector<drift::DriftRef> own_drifts;
    bool settled = false;
    bool streamed = false;

    // `changed`'s weave must be at its entry's path.
    static PackedChanged of(Changed changed);
    std::vector<drift::DriftRef> drifts() const;
    weave::Weave weave() const;
};

// The scan cache of one round: made empty when the round starts, handed to every attempt of the
// round and dropped at its end. It holds weaves (chunk records), never file bytes.
class UploadScans {
public:
    // At most this many files ...
    static constexpr std::size_t MAX_FILES = 128;
    // ... and this many chunk records in all.
    static constexpr std::uint64_t MAX_DRIFTS = 32768;
    // Files below this size are never kept in `files` (they go to `bodies`).
    static constexpr std::uint64_t MIN_SIZE = 1048576;

    // Reads the walked file into a weave, or takes the kept weave (or kept body) when the file is
    // still the very version that was read before. A file that changed since the walk or while it
    // was read, or that has gone, fails with `priority::Recheck`; the stop flags end the read with
    // their "interrupted" errors.
    // With a sink, every chunk read goes to it (a kept weave reads nothing and sends nothing).
    // A settled reading of a file below MIN_SIZE whose body is its one chunk (`one_chunk_reading`)
    // is not kept here: the caller hands it to `keep_one_chunk_reading` if its attempt ends
    // without a commit.
    Result<Changed> scan(const SyncRoot& root, const WalkEntry& entry,
                         const std::optional<verified_files::Volume>& volume, const ChunkSink* sink = nullptr);

    // Whether the reading of a scanned file of `version`, read `settled` (`Changed::settled`), whose
    // body is its one chunk or none (`one_chunk`), is one that `scan` leaves to its caller to keep.
    static bool one_chunk_reading(const std::optional<LocalFileVersion>& version, bool settled, bool one_chunk) {
        return version && settled && one_chunk && version->size < MIN_SIZE;
    }
    // Keeps such a reading of the file at `path`, as `scan` would have.
    void keep_one_chunk_reading(std::string_view path, const LocalFileVersion& version, const PackedDigest& whole);

    // Whether a version read at `now` may be kept: a file of at least MIN_SIZE bytes that could
    // have a volume receipt (`verified_files::Volume::receipt_at`) at that moment: on the folder's
    // volume, with a change time whose seconds and nanoseconds are both above 0 and that lies at
    // least one second before `now`.
    static bool reliable(const LocalFileVersion& version, const std::optional<verified_files::Volume>& volume,
                         std::chrono::system_clock::time_point now);

    // A file that kept changing while attempts of this round read it, this many times, is left at
    // its last synced version by the next attempt (`held_back`), so that the rest is published.
    // The recorded round repeats an attempt twice after a recheck: the third and last attempt of
    // a round holds back a file that ended both earlier ones.
    static constexpr unsigned HOLD_BACK_AFTER = 2;

    // Notes that an attempt had to start again because `path` changed while it was being read.
    void note_restless(std::string_view path) { ++restless[std::string(path)]; }
    // `path` changed during HOLD_BACK_AFTER attempts of this round.
    bool held_back(std::string_view path) const {
        auto it = restless.find(path);
        return it != restless.end() && it->second >= HOLD_BACK_AFTER;
    }

    // An attempt of this round ended because its file-operations worker asked for a repeat (it
    // published or saw something). The later attempts of the round upload without a worker: their
    // own commit carries whatever is left, so that operations the worker could have published one
    // attempt at a time never outlast the round's repeats.
    bool worker_repeated = false;

    // A file below MIN_SIZE as it was read while its change time had settled: the version, the
    // whole digest and the chunk list, left empty when the body is the one chunk `whole` (or no
    // chunk at all), which is what almost every small file is.
    struct Body {
        LocalFileVersion version;
        PackedDigest whole;
        std::vector<drift::DriftRef> drifts;
    };

    // Readings of smaller files by cloud path, held flat: the readings in one array in path
    // order, their paths end to end in one text. The readings of thousands of files then cost
    // about their own bytes, and leave no small blocks among what the round frees as it goes.
    class KeptBodies {
    public:
        const Body* find(std::string_view path) const;
        bool contains(std::string_view path) const { return find(path) != nullptr; }
        // Keeps `body` for `path`, in place of what was kept for it.
        void insert_or_assign(std::string_view path, Body body);
        void erase(std::string_view path);
        bool empty() const { return live_ == 0; }
        std::size_t size() const { return live_; }
        // Room for `more` readings more, whose paths have `path_bytes` bytes in all.
        void reserve(std::size_t more, std::size_t path_bytes);

    private:
        // Marks in `Kept::length` a reading taken out.
        static constexpr std::size_t GONE = std::size_t{1} << 63;
        struct Kept {
            std::size_t at = 0;
            std::size_t length = 0;
            Body body;
        };
        std::string_view path_of(const Kept& kept) const {
            return std::string_view(paths_).substr(kept.at, kept.length & ~GONE);
        }
        // The first reading whose path is not before `path`.
        std::vector<Kept>::const_iterator lower_bound(std::string_view path) const;

        std::vector<Kept> kept_;
        std::string paths_;
        // The readings not taken out.
        std::size_t live_ = 0;
    };

    // Cloud path -> (the version that was read, its weave).
    std::map<std::string, std::pair<LocalFileVersion, weave::Weave>, std::less<>> files;
    // Cloud path -> the reading of a smaller file, kept only when it began after the version's
    // change time had settled on the folder's volume (as for `files`), so that any later write
    // shows as another version. Without it, an attempt repeated after the worker published
    // something would read every small changed file of a first upload once more. There is no
    // bound on their number: a kept body costs a small share of what the walk and the attempt's
    // list of changed files already hold for the same file.
    KeptBodies bodies;
    // Cloud path -> the attempts of this round that it ended by changing while it was read.
    std::map<std::string, unsigned, std::less<>> restless;
    // The sum of the chunk-list lengths of the weaves in `files`.
    std::uint64_t drift_count = 0;
    // The wall clock that `reliable` is asked with; tests move it.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // The readings this round's scans share with its file-operations worker.
    std::shared_ptr<SharedReadings> shared = std::make_shared<SharedReadings>();

private:
    // The kept weave (`reliable` says `in_files`) or kept body of the entry's path when it was
    // read from `version`.
    std::optional<Changed> kept_version(const WalkEntry& entry, const LocalFileVersion& version, bool in_files) const;
    // The kept weave or body of the entry's path (one is kept) when the file's status still shows
    // the version read then.
    std::optional<Changed> kept_reading(const std::filesystem::path& disk, const WalkEntry& entry,
                                        const std::optional<verified_files::Volume>& volume) const;
};

// A file error on the upload path: "not found" or "not a directory" (the file or a parent went
// away) and a local-change error become `priority::Recheck`; anything else stays as it is.
Error upload_source_error(Error error);

// Every entry walked in the folder `root` must still be what the walk saw: a directory with the same key, a regular
// file of the same size and modification time; links and vanished entries give
// `priority::Recheck`. Reads statuses only. `changed_path`, when given, receives the path of the
// entry that gave the recheck. A file with an entry in `versions` (by cloud path) must moreover
// still be exactly that version.
// Cloud path -> version, sorted by path with no path twice (the walk's order).
using VersionsByPath = std::vector<std::pair<std::string_view, const LocalFileVersion*>>;
Status check_upload_snapshot(const std::filesystem::path& root, const std::vector<WalkEntry>& walked,
                             std::string* changed_path = nullptr, const VersionsByPath* versions = nullptr);

}  // namespace vesk::commands
