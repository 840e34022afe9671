// The stop flags of a round: the job's cancel flag and the worker's hand-over flag.
//
// The bound folder (`commands::SyncRoot`) carries them; the chunk staging and the chunk stream,
// which sit below the passes, see only this part of it and test the flags between two pieces of
// work without touching the disk.
#pragma once

#include <atomic>
#include <memory>

#include "error.h"

namespace vesk {

struct RoundStop {
    // The job's cancel flag; installed by the round after opening.
    std::shared_ptr<std::atomic<bool>> cancel;
    // The worker's stop flag, on copies handed to a receive-only reconcile only.
    std::shared_ptr<std::atomic<bool>> handover;

    // The hand-over flag ("正文传输已结束，转入完整核对"), then the cancel flag (phase "paused" unless
    // on a parallel receive thread; "本轮同步已暂停"), both "interrupted".
    Status check_cancelled() const;
};

}  // namespace vesk
