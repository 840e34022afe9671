/*
 * Turns either of two shared flags into an interrupted error, hand-over first; a null flag counts
 * as not raised.
 */
#include "round_stop.h"

#include "activity.h"

namespace vesk {

Status RoundStop::check_cancelled() const {
    if (handover && handover->load()) return fail(ErrorKind::Interrupted, "正文传输已结束，转入完整核对");
    if (cancel && cancel->load()) {
        if (!activity::PARALLEL_RECEIVE) activity::phase("paused");
        return fail(ErrorKind::Interrupted, "本轮同步已暂停");
    }
    return {};
}

}  // namespace vesk
