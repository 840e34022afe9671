// The download pass ("ebb"): brings the local folder up to the server's listing for everything the
// server has and the folder lacks or holds in another version.
//
// The pass creates the listing's directories, decides for every listed file whether the local copy
// is already right, is a local edit that the upload pass will send, or must be downloaded; then it
// lands the downloads batch by batch and records what it made true in the anchor store and the
// weave catalog. It never removes a local entry. A body is assembled from local sources first (a
// retained body of a removed file, another local file with the same body), then from the server:
// small files of a batch through one chunk stream held in memory (at most 8 MiB), a file on its own
// straight into its staged file. Every body is checked against its whole digest before it lands;
// a new file lands only where nothing exists, an existing one only through the held-edit store,
// which keeps a previous local edit beside it as a conflict copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "anchor.h"
#include "commands.h"
#include "commands/classify.h"
#include "commands/removals.h"
#include "error.h"
#include "json.h"
#include "listing_store.h"
#include "round_context.h"
#include "settle.h"
#include "transfer.h"
#include "weave.h"

namespace vesk::open_edits {
class Store;
class Guard;
}

namespace vesk::commands {

class UploadScans;

// The staging directory of download bodies, in the state directory.
inline constexpr std::string_view STAGED_DOWNLOADS = "staged-downloads";
// A batch holds at most this many files ...
inline constexpr std::size_t EBB_BATCH_FILES = 64;
// ... whose weave sizes sum to at most this (unless one file alone is larger).
inline constexpr std::uint64_t EBB_BATCH_BYTES = 8388608;
// A listing of this many entries has its catalog read on a thread of its own, and its entries
// read and its vouched files re-checked on one more thread; one more for every as many more, ...
inline constexpr std::size_t EBB_SHARED_CHECK_FILES = 1024;
// ... at most this many, and no more than the processors beside the pass's own.
inline constexpr std::size_t EBB_SHARED_CHECK_THREADS = 7;
// The listed entries a thread takes at a time.
inline constexpr std::size_t EBB_SHARE_SPAN = 256;

inline constexpr std::string_view FOLDER_CHANGED_SINCE_WALK = "同步期间本地条目已变化，已保留本地操作，请重试：{}";
// A weave the server gave under an id that is not its digest.
inline constexpr std::string_view WEAVE_NOT_ITS_ID = "云端返回的正文清单与其编号不符";
inline constexpr std::string_view STAGING_NOT_A_DIRECTORY = "同步暂存目录不是普通文件夹";

// Settles what a download batch left unrecorded when its round was killed between landing files
// and storing their rows: every journalled file whose staged file still stands at its path gets the
// row the batch would have stored (the landed version, so a later edit of it is an edit), and the
// journal is dropped. The number of rows written.
Result<std::size_t> recover_landings(anchor::Anchor& anchor, const SyncRoot& root);

// One file to download.
struct EbbTask {
    // Cloud path.
    std::string path;
    // The version to land.
    weave::Weave weave;
    // The local file at the path as the pass read it; absent when nothing is there.
    std::optional<ObservedFile> observed;
    // The local file holds content the anchor does not know as agreed: when it is replaced it
    // survives as a conflict copy.
    bool keep_original = false;

    // A local file that is exactly the agreed version and a weave of more than one chunk: staged on
    // its own, copying the chunks it shares with the file it replaces.
    bool prior_candidate() const { return observed && !keep_original && weave.drifts.size() > 1; }
};

// The pass's fresh looks at the files that the anchor's rows vouch for, taken ahead of the pass
// while the listing is on its way. A vouched file may be looked at again at any moment after the
// walk (see `run_ebb`): what does not need the listing is done here, over a cursor of the folder
// per thread, and the pass takes a row found so without a second look, checking itself what needs
// the listing and the walk (the listed digest equal to the row's, the walk's stamp equal to the
// row's) and the receipt's whole against the catalog; any other row it looks at itself.
class VouchedLooks {
public:
    VouchedLooks() = default;

    // Looks at the file of every "file" row of `rows` that has a receipt: its no-follow status,
    // reached from the folder without a link or the state directory on the way, a regular file
    // with the row's stamp, and the receipt that version's with any whole after its head, at the
    // round's clock now. The caller must have the walk that the pass compares the rows with made
    // before this, and must hand these looks only to a pass over these very rows (the store they
    // came from still held) under the same names of the folder.
    static VouchedLooks take(const RoundContext& round, const SyncRoot& root, const AnchorByPath& rows);

    // Whether the row, one of those looked at, was found as above.
    bool found(const anchor::Row& row) const;
    // Whether the looks can stand for the pass's own at `now` on the volume of device `device`:
    // a receipt that may be taken at one moment may be taken at any later one.
    bool stand_for(std::uint64_t device, std::chrono::system_clock::time_point now) const {
        return device_ && *device_ == device && now >= now_;
    }

private:
    // The rows found, by where their path text lies in the rows' store (which is unique to the row
    // and never moves while the store is held), in ascending order.
    std::vector<const char*> found_;
    std::optional<std::uint64_t> device_;
    std::chrono::system_clock::time_point now_{};
};

// What the reconcile driver hands to the pass; all borrowed for the call.
struct EbbContext {
    const transfer::Client& client;
    // The server's listing: "id" (may be missing) and "entries", as one value or held compactly.
    // A view: the listing it is made of must outlive the context (never a temporary).
    listing::ListingView current;
    // The regular files of the driver's walk.
    const LocalEntries& local_files;
    // Paths whose local state the upload pass publishes; the pass leaves them alone.
    const std::set<std::string>& outgoing;
    const AnchorByPath& anchor_entries;
    // Bodies of files the round removed, kept for reuse.
    const RetainedBodies& retained;
    // The round's upload scans, in a full round: a file that changes under the pass is noted there
    // and the attempt repeated (`priority::Recheck`); a file that kept changing through the
    // round's earlier attempts is left alone. Without them such a file ends the pass.
    UploadScans* scans = nullptr;
    // The attempt's ignore rules; absent, the pass builds them from the options.
    const ignore::Rules* rules = nullptr;
    // Looks taken ahead over `anchor_entries` (see `VouchedLooks`), when they stand for the pass.
    const VouchedLooks* looks = nullptr;
};

struct EbbOutcome {
    // Paths whose local file is an edit of a server version that did not change.
    std::set<std::string> kept_local;
    // Replaced local files that survive as conflict copies.
    std::uint64_t conflicts = 0;
    // Whether the pass made a directory or landed a file: the walk it was given then no longer
    // shows the folder.
    bool changed_folder = false;
};

struct RetainedKeyHash {
    std::size_t operator()(const RetainedKey& key) const noexcept {
        return std::hash<std::string>{}(key.second) ^ (std::hash<std::uint64_t>{}(key.first) * 0x9e3779b97f4a7c15ULL);
    }
};

// (size, lowercase whole digest) -> a cloud path believed to hold exactly that body. Only looked up,
// never iterated: a hash map, since a round fills it with one key per file of the folder.
using LocalBodyIndex = std::unordered_map<RetainedKey, std::string, RetainedKeyHash>;

// The counters of one pass, as the summary prints them.
struct EbbCounters {
    std::uint64_t listing_entries = 0;
    std::uint64_t tasks = 0;
    std::uint64_t chunks_downloaded = 0;
    std::uint64_t body_bytes_downloaded = 0;
    std::uint64_t checked_files = 0;
    std::uint64_t checked_bytes = 0;
    std::uint64_t cached_files = 0;
    std::uint64_t cached_bytes = 0;
    std::uint64_t reused_files = 0;
    std::uint64_t landed_files = 0;
    std::uint64_t landed_bytes = 0;
    std::uint64_t conflicts = 0;
};

// The eleven summary lines ("=== ebb 完成（channel: {}）===" ... "耗时            : {:.3} s"), each
// ending in a line break.
std::string ebb_summary(std::string_view channel, const EbbCounters& counters, double seconds);

// The download pass of one reconcile attempt.
Result<EbbOutcome> run_ebb(const RoundContext& round, const SyncRoot& root, const EbbContext& context);

// Creates the staging directory (and missing ancestors); it must then be a directory, not a link
// ("同步暂存目录不是普通文件夹", kind "other").
Status prepare_staged_downloads(const std::filesystem::path& dir);

// Removes the temporary files that a round which ended without cleaning up (killed, power cut)
// left in the staging directory. Only called while the round holds its state directory, so no
// other round writes there; what cannot be removed is left for the next time.
void clear_staged_leftovers(const std::filesystem::path& dir);

// The end of the batch that starts at `start`: the first task always joins; each next one joins
// while the batch holds fewer than 64 tasks, the weave sizes stay within 8 MiB, and neither the
// batch's first task nor this one is a prior candidate.
std::size_t batch_end(std::span<const EbbTask> tasks, std::size_t start);

// The download pass's commit of a new file: the writer's digest must equal `expected_whole`, and
// right before the landing the bound folder's checkpoint runs and the target (the cloud path
// `relative` joined under the folder) must still not exist. With `replace` false the body lands
// with `install_new_file`, which never replaces anything.
Result<settle::Landed> commit_checked(settle::AtomicStreamWriter&& writer, std::string_view expected_whole,
                                      bool replace, const SyncRoot& root, std::string_view relative);

// What replacing an existing local file needs: the folder, the task, the held-edit store, and the
// slot that receives the held-edit guard (the caller finishes it).
struct ReplacementContext {
    const SyncRoot& root;
    const EbbTask& task;
    const open_edits::Store& store;
    std::optional<open_edits::Guard>& guard;
};

// Replaces the task's local file through the held-edit store: the staged body must be exactly
// `expected_size` bytes with digest `expected_whole` ("整文件校验失败，原文件已保留", "invalid data",
// and the local file untouched); the target name must still map to the writer's target (else the
// local-change error); then the live file is protected and exchanged with the staged body.
Result<settle::Landed> commit_replacing(settle::AtomicStreamWriter&& writer, std::uint64_t expected_size,
                                        std::string_view expected_whole, ReplacementContext& context);

}  // namespace vesk::commands
