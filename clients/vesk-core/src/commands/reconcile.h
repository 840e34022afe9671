// The three-way reconcile: one attempt of a sync round.
//
// An attempt brings the local folder, the anchor store (what both sides last agreed on) and the
// server's listing into one picture, in a fixed order: the pending upload attempt is settled, the
// listing read, the aliases installed and the repairs of the local tree run, the folder walked,
// every path classified, what the cloud deleted taken away through the held-edit guards (their
// bodies kept for reuse), the download pass run, and, only when something local must reach the
// server, the upload pass. Any step that fails ends the attempt with its error; what earlier steps
// changed stays, and every step is safe to run again in the next attempt.
//
// A full round fetches the listing itself and may upload; a receive-only attempt (the
// file-operations worker's, during a large upload) applies a listing it was given and never
// uploads.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "commands.h"
#include "commands/upload_scan.h"
#include "error.h"
#include "json.h"
#include "round_context.h"
#include "transfer.h"

namespace vesk::commands {

// A full round: the round's upload-scan cache, kept across its attempts.
struct FullRound {
    UploadScans& scans;
};

// A receive-only attempt: the listing the worker fetched and the worker's client (the attempt works
// on a copy sharing its connection pool).
struct ReceiveOnly {
    json::Value listing;
    const transfer::Client& client;
};

using RoundInput = std::variant<FullRound, ReceiveOnly>;

// One attempt. The folder is the attempt's own copy. `priority::Recheck` comes back when received
// version-control references were repaired and a fresh attempt must look again.
Status reconcile(const RoundContext& round, SyncRoot root, RoundInput input);

// The reconcile of a full round for `activity::run`: one upload-scan cache for the whole round,
// handed to every attempt.
RoundReconcile round_reconcile();

}  // namespace vesk::commands
