// The upload pass ("flow"): makes the server's listing equal to the local folder.
//
// The pass walks the folder, takes as unchanged the files that the anchor store and the weave
// catalog vouch for (without opening them), reads every other file into a weave (the upload scan),
// asks the server which chunks it lacks, reads again only the files that hold one and sends those
// chunks in framed batches of at most 6 MiB, each chunk once, posts the new weaves, and hands the
// new listing and anchor entries to the commit publisher, which stores them only once the server
// confirmed. Right before the listing goes out, the walked tree and every changed file are
// checked once more. A file that changed or vanished on the way ends the pass with
// `priority::Recheck`, and the round starts again from a fresh walk; chunks and weaves already sent
// stay on the server and are found again. The report goes to standard output after the commit.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "anchor.h"
#include "commands.h"
#include "commands/upload_scan.h"
#include "error.h"
#include "json.h"
#include "listing_store.h"
#include "round_context.h"
#include "transfer.h"

namespace vesk::commands {

// Chunk batches stay within this many bytes of body: each chunk counts its length plus 4.
inline constexpr std::uint64_t FLOW_BATCH_BYTES = 6291456;
// The overall time-out of the pass's HTTP agent.
inline constexpr std::uint64_t FLOW_TIMEOUT_SECS = 600;

inline constexpr std::string_view DRIFT_BATCH_FAILED = "批量上传 drift 失败：{}";
inline constexpr std::string_view WEAVE_BATCH_FAILED = "批量提交 weave 失败：{}";
inline constexpr std::string_view WEAVE_ID_COUNT_MISMATCH = "weaves/batch 返回 id 数量不匹配";
inline constexpr std::string_view EXCLUDED_ENTRY_COLLIDES = "本地名称与手机未同步的云端项目冲突，已保留两端文件";

// The upload pass, under the attempt's ignore rules (absent: built from the options). The report
// is printed only on success. `kept_walk`, the attempt's walk of a folder that nothing the attempt
// did since has changed, stands for the pass's own walk.
Status run_flow(const RoundContext& round, SyncRoot& root,
                const listing::ListingView& listing, bool observed, const std::set<std::string>& kept_local,
                const std::vector<std::string>& empty_directory_deletions, UploadScans& scans,
                const ignore::Rules* rules = nullptr, std::optional<KeptWalk> kept_walk = std::nullopt);

// What a file held back by an attempt keeps: the server's entry, when the server lists it,
// posted as it stands (`listed`, its text; none when the agreed row below stands for it), and the
// agreed row, kept in the anchor store. A version the server got from elsewhere since stays on the
// server and the row stays at the version last agreed, so that a quiet round later keeps both
// versions. Nothing of it when neither side has it; no answer when it cannot be held back that way
// (the server removed it, or holds a folder there). The server's entry is the first that lists
// `path`; `in_path_order` is `listing.in_path_order()`, asked once by the caller.
struct HeldVersion {
    std::optional<anchor::Entry> row;
    std::optional<std::string> listed;
};
std::optional<HeldVersion> held_version(std::string_view path, const anchor::Row* row,
                                        const listing::ListingView& listing, bool in_path_order);

// The report lines, as printed after a successful commit (each line ends in a line break).
struct FlowReport {
    std::string channel;
    std::uint64_t scanned_files = 0;
    std::uint64_t unchanged_files = 0;
    std::uint64_t changed_files = 0;
    std::uint64_t drift_total = 0;
    std::uint64_t uploaded_drifts = 0;
    std::uint64_t uploaded_bytes = 0;
    std::string current_id;
    double seconds = 0;

    std::string text() const;
};

}  // namespace vesk::commands
