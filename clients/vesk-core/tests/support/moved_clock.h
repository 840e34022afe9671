// The system's clocks, moved ahead by hand: a test lets a file's change time settle, or time pass
// for the recorder, without waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "activity.h"
#include "commands.h"
#include "commands/reconcile.h"
#include "round_context.h"

namespace vesk::testing {

class MovedClock final : public activity::Clock {
public:
    void advance(std::chrono::nanoseconds by) { offset_ns_ += by.count(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_ns_.load());
    }
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(offset_ns_.load()));
    }

private:
    std::atomic<std::int64_t> offset_ns_{0};
};

// The reconcile of a full round whose attempts, passes and worker run on `clock`.
inline commands::RoundReconcile round_reconcile_on(std::shared_ptr<const activity::Clock> clock) {
    return [clock = std::move(clock), reconcile = commands::round_reconcile()](const RoundContext& round) {
        RoundContext on_clock = round;
        on_clock.clock = clock;
        return reconcile(on_clock);
    };
}

}  // namespace vesk::testing
