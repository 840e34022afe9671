// What one sync round runs in: its settings, the app password, the job's cancel flag and its clock.
//
// The entry builds the context once, when the round starts, and hands it down by const reference
// to the attempts, their passes and the file-operations worker; none of them reads the option map
// or the system clock of its own accord. Tests hand in a clock they move by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "activity.h"
#include "round_settings.h"

namespace vesk {

struct RoundContext {
    RoundSettings settings;
    // The app password; never written into the options, a file or a log.
    std::string password;
    // The job's cancel flag, shared with the engine facade; read, never written, by the round.
    std::shared_ptr<std::atomic<bool>> cancel;
    // The round's clock: the recorder's times and the wall clock that the receipts of settled
    // files are judged by.
    std::shared_ptr<const activity::Clock> clock = activity::system_clock();

    // The wall clock of the round, as a function that shares the clock.
    std::function<std::chrono::system_clock::time_point()> wall_clock() const {
        std::shared_ptr<const activity::Clock> shared = clock ? clock : activity::system_clock();
        return [shared] { return shared->wall_now(); };
    }
};

}  // namespace vesk
