// The worker's watch on the server's listing: when to ask, and what to do with a listing whose id
// is not the worker's own.
//
// The server is asked at most every 2 seconds (8 after a failed check): with a change-hint call
// when its web drive offers cursor hints, otherwise a revision check that sends the known id; the
// full listing is fetched only when the id changed. A fetched change is followed on the worker's
// thread with a receive-only reconcile when it is small (at most 8 MiB of new small-file content
// and 512 changed or removed entries), when it is one directory renamed on the server, or when
// every large file's content is already on the device. Anything else raises the recheck flag, so
// that the upload stops after its next batch and the round re-checks everything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "anchor.h"
#include "commands.h"
#include "commands/priority/tree.h"
#include "error.h"
#include "ignore.h"
#include "json.h"
#include "transfer.h"

namespace vesk::priority::incoming {

// Messages, byte for byte.
inline constexpr std::string_view ENTRY_WITHOUT_PATH = "云端条目缺少路径";
inline constexpr std::string_view FILE_WITHOUT_SIZE = "云端文件缺少大小";
inline constexpr std::string_view WEAVE_WITHOUT_WHOLE = "文件清单缺少正文摘要";

// Files up to this size count as small; small content up to this total is followed.
inline constexpr std::uint64_t SMALL_LIMIT = 8388608;
// Changed plus removed entries up to this count are followed.
inline constexpr std::uint64_t CHANGE_LIMIT = 512;
// Bytes the local content test may hash.
inline constexpr std::uint64_t HASH_BUDGET = 67108864;

// When the next server check is due.
inline constexpr std::chrono::seconds FIRST_CHECK{1};
inline constexpr std::chrono::seconds CHECK_INTERVAL{2};
inline constexpr std::chrono::seconds FAILED_CHECK_INTERVAL{8};

// Whether the server offers change hints (asked once).
enum class Hints { Unknown, NotSupported, Supported };

// The server-check state.
struct Signals {
    // The last change-hint cursor that a successful check accepted.
    std::optional<std::string> cursor;
    // Monotonic time of the next server check.
    std::chrono::steady_clock::time_point due{};
    Hints hints = Hints::Unknown;
};

// The server calls of a check.
class Probe {
public:
    virtual ~Probe() = default;
    virtual Result<bool> supports_remote_hints() = 0;
    // The immediate change hint's cursor (any retry-after value is ignored).
    virtual Result<std::string> remote_hint() = 0;
    // The current revision, sending `known` as the id the caller has.
    virtual Result<std::string> current_revision(std::string_view known) = 0;
    // The full listing since the anchor's directory head.
    virtual Result<json::Value> fetch_listing() = 0;
};

// The calls over the worker's client and anchor store.
class ClientProbe final : public Probe {
public:
    ClientProbe(const transfer::Client& client, std::string_view channel, anchor::Anchor& anchor)
        : client_(client), channel_(channel), anchor_(anchor) {}
    Result<bool> supports_remote_hints() override;
    Result<std::string> remote_hint() override;
    Result<std::string> current_revision(std::string_view known) override;
    Result<json::Value> fetch_listing() override;

private:
    const transfer::Client& client_;
    std::string channel_;
    anchor::Anchor& anchor_;
};

// One server check at `now` against the worker listing's id `known`: the listing when one was
// fetched. A failed check is neither reported nor counted: it only moves the next check 8 seconds
// on instead of 2, and leaves the cursor as it was.
std::optional<json::Value> server_check(Signals& signals, Probe& probe, std::chrono::steady_clock::time_point now,
                                        std::string_view known);

// A large incoming file: its size and weave digest.
struct LargeFile {
    std::uint64_t size = 0;
    std::string digest;
    bool operator==(const LargeFile&) const = default;
};

// The size of an incoming change against the listing.
struct Measure {
    PathSet new_paths;
    // Entries new or different (not ignored).
    std::uint64_t changed = 0;
    // New content of small files (saturating).
    std::uint64_t small_total = 0;
    std::vector<LargeFile> large;
    // Listing paths (not excluded) that the change no longer has.
    std::uint64_t removed = 0;
};

// Measures the prepared listing (excluded entries already taken out) against `listing`.
Result<Measure> measure(const Listing& listing, const json::Value& prepared, const ignore::Rules& rules);

// How a measured change may be followed.
enum class Decision {
    // Too big: only when it is one directory renamed on the server.
    DirectoryRename,
    // Small, no large file: follow.
    Follow,
    // Large files: only when the device holds their content.
    LocalContent,
};
Decision decide(const Measure& measure);

// Whether the change is exactly one directory renamed on the server, with every file under it
// unchanged but for its path.
bool directory_renamed(const Listing& listing, const json::Value& prepared);

// Fetches weaves by digest (the worker's `transfer::Client::get_weaves`).
using WeaveFetch = std::function<Result<std::vector<json::Value>>(std::span<const std::string> digests)>;

// Whether every large file's content already exists in a local file (proven by a volume receipt
// or by hashing, at most HASH_BUDGET bytes).
Result<bool> local_content_present(const Listing& listing, const commands::SyncRoot& root,
                                   const std::vector<LargeFile>& large, const WeaveFetch& fetch);

// Runs the receive-only reconcile of `fetched` on the bound-folder copy `folder` (whose hand-over
// flag is the worker's stop flag).
using Receive = std::function<Status(commands::SyncRoot& folder, const json::Value& fetched)>;

// What the incoming step works with: the worker's own state.
struct Context {
    Listing& listing;
    commands::SyncRoot& root;
    const ignore::Rules& rules;
    anchor::Anchor& anchor;
    const std::filesystem::path& state_dir;
    const commands::Flag& stop;
    std::atomic<bool>& recheck;
    WeaveFetch fetch_weaves;
    Receive receive;
};

// The incoming step for a fetched listing: true to go on (the caller empties its directory
// changes, sets `dirty` and runs the local step), false to end the check step with false (a
// folder exchange, which is never followed). `incoming` is set when the listing's id is not the
// worker's.
Result<bool> apply(Context& context, const json::Value& fetched, bool& incoming);

}  // namespace vesk::priority::incoming
